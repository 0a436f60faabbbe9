/*
 * Checks the probe at three levels: attest_launch_profile on plain values, the key functions on
 * input they refuse before running tmux, and the whole polling loop against a private tmux with
 * scripted clients. The live tests start a client, call the probe, and for the most part then
 * count what the client logged, so the keys typed into the pane are tested as well as the returned
 * profile. That counting goes through settled_count, because log entries arrive late.
 */
#include "pilot/panes/fable_probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::PrivateTmux;
using Opt = std::optional<std::string>;

// Builds a profile as if read from the screen: the source is "client_ui", so a result with
// "managed_client" shows that attestation rewrote it.
ExecutionProfile shown(Opt model, Opt mode) {
  ExecutionProfile p;
  p.agent_id = "fable";
  p.provider_id = "anthropic";
  p.client_id = "claude-code";
  p.source = "client_ui";
  p.model_id = std::move(model);
  p.mode_id = std::move(mode);
  return p;
}

// Covers the three ways a launch value and a shown profile can meet: both name a value, only the
// launch value does, or the launch value leaves it to the client with "default".
TEST(FableAttestation, LaunchValueAgainstTheShownProfile) {
  auto both = attest_launch_profile(shown("opus", "high"), "opus:high");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->effort, EffortLevel::High);
  EXPECT_EQ(both->source, "managed_client");

  auto filled = attest_launch_profile(shown({}, {}), "opus:xhigh");
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->model_id, "opus");
  EXPECT_EQ(filled->mode_id, "xhigh");
  // The effort is derived from the mode word that was filled in, as the shown profile had none.
  EXPECT_EQ(filled->effort, EffortLevel::Ultra);

  auto defaults = attest_launch_profile(shown("sonnet", {}), "default:default");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->model_id, "sonnet");
  EXPECT_EQ(defaults->mode_id, "default");
  EXPECT_EQ(defaults->effort, EffortLevel::Unknown);

  // "opus" has no colon at all, while "opus:" has one and fails on its empty mode part. "a b:c d"
  // fails on the blank in its model part. "Opus" passes the part checks, since both parts are
  // "default", and is refused by the final validation of the whole profile.
  const std::tuple<ExecutionProfile, const char*, const char*> bad[] = {
      {shown({}, {}), "default:default", "le client n'affiche aucun modèle attestable"},
      {shown("opus", {}), "opus", "reçu de lancement du profil invalide"},
      {shown("opus", {}), "a b:c d", "profil de lancement de profil invalide"},
      {shown("opus", {}), "opus:", "profil de lancement de profil invalide"},
      {shown("sonnet", "high"), "opus:high", "le modèle affiché diffère du profil de lancement Corvane"},
      {shown("opus", "low"), "opus:high", "le mode affiché diffère du profil de lancement Corvane"},
      {shown("Opus", {}), "default:default", "modèle ou mode d'exécution invalide"},
  };
  for (const auto& [profile, launch, error] : bad) {
    auto r = attest_launch_profile(profile, launch);
    ASSERT_FALSE(r) << launch;
    EXPECT_EQ(r.error(), error) << launch;
  }
}

// The first case has both a bad target and a bad key, and the target error wins, which fixes the
// order of the checks. Key names are compared exactly, so "escape" is refused.
TEST(FableProbeKeys, OnlyEscapeAndEnter) {
  EXPECT_EQ(send_probe_key("bad target", "Tab").error(), "cible tmux invalide");
  EXPECT_EQ(send_probe_key("%1", "Tab").error(), "touche tmux non autorisée");
  EXPECT_EQ(send_probe_key("%1", "escape").error(), "touche tmux non autorisée");
  EXPECT_EQ(open_fable_status("a;b").error(), "cible tmux invalide");
}

int count(const std::vector<Json>& log, const std::string& event, const std::string& field,
          const std::string& value) {
  int n = 0;
  // value(field, "") gives an empty text for an entry without that field, so entries of other
  // shapes can stay in the log without stopping the count.
  for (const auto& e : log) n += e["event"] == event && e.value(field, "") == value;
  return n;
}

// The double logs a key a moment after tmux delivers it: wait for the count.
int settled_count(const PrivateTmux& tmux, const std::string& event, const std::string& field,
                  const std::string& value, int want) {
  int n = 0;
  // Waits up to 100 times 20 ms, about 2 s, for the wanted count. With want 0 the loop ends at its
  // first look, and the pause below is then the time in which a stray key could still show up.
  for (int i = 0; i < 100; ++i) {
    n = count(tmux.log("claude"), event, field, value);
    if (n >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and no more arrive
  return count(tmux.log("claude"), event, field, value);
}

// Holds one private tmux per test, since gtest builds a new fixture object for each. open_worker
// returns only after waiting for the client's shortcut line, so a probe starts from a drawn
// screen.
class FableProbeLive : public ::testing::Test {
 protected:
  TmuxPane open_worker(Opt model, Opt mode) {
    auto pane = tmux_open_worker_session("corvane-fable-w1", "fable", (tmux.bin() / "claude").string(),
                                         tmux.make_folder("proj").string(), model, mode);
    EXPECT_TRUE(pane) << pane.error();
    tmux.wait_for(pane->target, "? for shortcuts");
    return *pane;
  }
  PrivateTmux tmux;
};

// The source "managed_client" proves that the profile came through attestation in the status view.
// One /status and one Escape mean that the view was opened and closed exactly once.
TEST_F(FableProbeLive, ManagedWorkerConfirmedInItsStatusView) {
  const auto pane = open_worker("opus", "high");
  auto probe = pilot_probe_fable_profile(pane.target, "fable", "opus", "high", 20s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->state, "ready");
  EXPECT_TRUE(probe->managed_worker);
  EXPECT_EQ(probe->execution_profile.model_id, "opus");
  EXPECT_EQ(probe->execution_profile.mode_id, "high");
  EXPECT_EQ(probe->execution_profile.effort, EffortLevel::High);
  EXPECT_EQ(probe->execution_profile.source, "managed_client");
  EXPECT_EQ(settled_count(tmux, "submit", "text", "/status", 1), 1);
  EXPECT_EQ(settled_count(tmux, "key", "key", "escape", 1), 1);
  EXPECT_NE(tmux.capture(pane.target).find("? for shortcuts"), std::string::npos);  // view closed
}

TEST_F(FableProbeLive, ProfileAlreadyOnScreenTypesNothing) {
  // This ready screen carries model and effort in its footer, so the first matching pass returns
  // before the step that opens the view. The source therefore stays "client_ui".
  tmux.script("claude", "screen ready\n❯ {input}\n  Opus 4.1 (high) · auto mode on · ? for shortcuts\nend\n");
  const auto pane = open_worker({}, {});
  tmux.wait_for(pane.target, "Opus 4.1");
  auto probe = pilot_probe_fable_profile(pane.target, "fable", "opus-4.1", "high", 20s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->execution_profile.model_id, "opus-4.1");
  EXPECT_EQ(probe->execution_profile.source, "client_ui");
  EXPECT_EQ(settled_count(tmux, "submit", "text", "/status", 0), 0);
  EXPECT_EQ(settled_count(tmux, "key", "key", "escape", 0), 0);
}

// The 1 ms limit works because the loop tests for a ready, matching screen before it looks at the
// deadline, and with nothing requested any profile matches.
TEST_F(FableProbeLive, NothingRequestedReturnsAtTheFirstReadyPass) {
  const auto codex = tmux.start_client("c", "codex", tmux.make_folder("c"), {"-x"});
  tmux.wait_for(codex, "? for shortcuts");
  auto probe = pilot_probe_fable_profile(codex, "codex", {}, {}, 1ms);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->state, "ready");
}

// The client is started directly and not as a worker session, so managed_worker stays false. The
// loop then has no way to see the model and runs into its limit of 1 s.
TEST_F(FableProbeLive, UnmanagedPaneNeverGetsTheStatusView) {
  const auto pane = tmux.start_client("plain", "claude", tmux.make_folder("p"), {"--model", "opus"});
  tmux.wait_for(pane, "? for shortcuts");
  auto probe = pilot_probe_fable_profile(pane, "fable", "opus", {}, 1s);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "le client n'a pas confirmé le modèle et le mode demandés");
  EXPECT_EQ(settled_count(tmux, "submit", "text", "/status", 0), 0);
}

// Attestation turns the missing effort into the mode "default", which never equals the requested
// "high". The view is thus still open when the 1500 ms run out, and the deadline branch has to
// close it.
TEST_F(FableProbeLive, DeadlineWithTheViewOpenSendsEscapeOnce) {
  const auto pane = open_worker("opus", {});  // sealed "opus:default", status shows no effort
  auto probe = pilot_probe_fable_profile(pane.target, "fable", "opus", "high", 1500ms);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "le client n'a pas confirmé le modèle et le mode demandés");
  EXPECT_EQ(settled_count(tmux, "submit", "text", "/status", 1), 1);
  EXPECT_EQ(settled_count(tmux, "key", "key", "escape", 1), 1);
}

// The scripted view names sonnet while the pane was launched with opus. The failure comes from
// attestation, well before the 20 s limit, and still sends Escape.
TEST_F(FableProbeLive, ShownModelOtherThanTheSealedOne) {
  tmux.script("claude", "screen status\n  Model: sonnet with high effort\n  Esc to exit\nend\n");
  const auto pane = open_worker("opus", "high");
  auto probe = pilot_probe_fable_profile(pane.target, "fable", "opus", "high", 20s);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "le modèle affiché diffère du profil de lancement Corvane");
  EXPECT_EQ(settled_count(tmux, "key", "key", "escape", 1), 1);
}

TEST_F(FableProbeLive, LaunchValueWithoutColon) {
  const auto pane = open_worker("opus", "high");
  // Overwrites the option after the session was opened, so the probe reads a launch value in which
  // no colon can be found.
  tmux.tmux({"set-option", "-p", "-t", pane.target, "@corvane_execution_profile", "opus"});
  auto probe = pilot_probe_fable_profile(pane.target, "fable", "opus", "high", 20s);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "reçu de lancement du profil invalide");
}

}  // namespace
}  // namespace corvane
