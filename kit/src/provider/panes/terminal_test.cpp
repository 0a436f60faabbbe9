/*
 * Exercises the team check and the pane checks against scripted clients running in a private tmux,
 * with the program's home folder moved to a temporary one. The fixture starts clients, builds
 * strict options and writes quota pauses. The tests wait for a known text on the screen before
 * they probe, because the outcome depends on how far the client has started.
 */
#include "provider/panes/terminal.hpp"

#include <gtest/gtest.h>

#include "interactive_testing.hpp"
#include "official_cli/testing_doubles.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

class TeamTargets : public ::testing::Test {
 protected:
  std::string start(const std::string& client, const std::string& session, const std::string& script = "") {
    tmux_.script(client, script);
    return tmux_.start_client(session, client, tmux_.make_folder(session), {"--model", "m"});
  }
  // Options with strict set and an existing project folder, so a refusal comes from the bindings
  // or the agents' state unless a test changes more.
  ConsultationOptions strict(std::map<std::string, std::string> bindings) const {
    ConsultationOptions o;
    o.strict = true;
    o.project_dir = project_.path();
    o.target_bindings = std::move(bindings);
    return o;
  }
  // Writes an end time one hour (3600 seconds) ahead, far enough that the pause cannot run out
  // during the test.
  void pause(const std::string& agent) const {
    corvane::testing::write_text(home_ / "cli-quota" / (agent + ".until"), std::to_string(unix_now_secs() + 3600));
  }
  PrivateTmux tmux_;
  TempDir home_;
  TempDir project_;
  // Declared after home_ because members are built in declaration order and this one reads home_'s
  // path.
  ScopedEnv state_{"CORVANE_HOME", home_.path().string()};
};

TEST_F(TeamTargets, RefusalsInTheirOrderAndWording) {
  const auto ready = start("claude", "fable");
  // The prompt sign must be visible first: cases below expect fable to be accepted, and a client
  // still starting would be refused as WouldBlock.
  tmux_.wait_for(ready, "❯");

  struct Case {
    std::string name;
    std::vector<std::string> team;
    ConsultationOptions options;
    std::optional<std::pair<ErrorKind, std::string>> refusal;
  };
  ConsultationOptions loose;  // strict clear: only the catalog counts
  // Valid except for its folder, so the binding and the client pass and the folder rule is the one
  // that answers.
  ConsultationOptions no_folder = strict({{"codex", "official-cli:codex"}});
  no_folder.project_dir = project_.path() / "absent";
  // Each team places the agent at fault last where it has several, which shows that the earlier
  // ones passed. With one pane for two agents, fable claims it and passes, then kimi is refused
  // before its own pane is probed.
  const std::vector<Case> cases = {
      {"local models need no target", {"qwen", "phi", "cuda"}, strict({}), std::nullopt},
      {"unknown agent even without strict", {"fable", "Fable"}, loose,
       std::make_pair(ErrorKind::InvalidInput, "agent inconnu : Fable")},
      {"without strict nothing else is checked", {"fable", "grok"}, loose, std::nullopt},
      {"cloud agent without a pane", {"qwen", "grok"}, strict({}),
       std::make_pair(ErrorKind::NotConnected,
                      "grok n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la")},
      {"one pane for two agents", {"fable", "kimi"}, strict({{"fable", ready}, {"kimi", ready}}),
       std::make_pair(ErrorKind::InvalidInput, "un même panneau tmux ne peut pas représenter deux agents")},
      {"official binding of another agent", {"codex"}, strict({{"codex", "official-cli:grok"}}),
       std::make_pair(ErrorKind::InvalidInput, "la cible CLI ne correspond pas a l'agent selectionne")},
      {"official client without a project folder", {"codex"}, no_folder,
       std::make_pair(ErrorKind::NotFound, "dossier projet de consultation CLI indisponible")},
      {"official client ready", {"codex", "fable"}, strict({{"codex", "official-cli:codex"}, {"fable", ready}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = provider_resolve_team_targets(c.team, c.options);
    if (!c.refusal) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().category, c.refusal->first) << c.name;
    EXPECT_EQ(got.error().message, c.refusal->second) << c.name;
  }

  // Must follow the table, which needs codex available. The same team and binding alone would be
  // accepted; the pause is what turns it into NotConnected.
  pause("codex");
  auto paused = provider_resolve_team_targets({"codex"}, strict({{"codex", "official-cli:codex"}}));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().category, ErrorKind::NotConnected);
  EXPECT_EQ(paused.error().message, "codex : CLI indisponible ou quota bloque ; aucune substitution");
}

TEST_F(TeamTargets, PanesMustBeAliveAndReadyForAQuestion) {
  // A start-up of 60000 ms keeps the client on its loading screen for the whole test.
  const auto starting = start("claude", "fable", "set boot_ms 60000\n");
  tmux_.wait_for(starting, "loading");
  auto busy_refused = provider_resolve_team_targets({"fable"}, strict({{"fable", starting}}));
  ASSERT_FALSE(busy_refused);
  EXPECT_EQ(busy_refused.error().category, ErrorKind::WouldBlock);
  // Only the fixed prefix is compared, since the rest is the probe's own detail.
  EXPECT_TRUE(busy_refused.error().message.starts_with("session fable non injectable au dernier préflight : "))
      << busy_refused.error().message;

  auto dead = provider_resolve_team_targets({"fable"}, strict({{"fable", "%404"}}));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().category, ErrorKind::Other);
  // Compared with the liveness check's own error, proving that the team check passes the text on
  // unchanged.
  EXPECT_EQ(dead.error().message, provider_terminal_check_alive({"fable", "%404"}).error());

  auto invalid = provider_resolve_team_targets({"fable"}, strict({{"fable", "pas une cible;"}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().category, ErrorKind::Other);
}

TEST_F(TeamTargets, ReadinessFollowsTheProbe) {
  const auto starting = start("claude", "fable", "set boot_ms 60000\n");
  tmux_.wait_for(starting, "loading");
  auto boot = provider_terminal_check_ready({"fable", starting}, false);
  ASSERT_TRUE(boot) << boot.error().message;
  // A client still loading is in none of the named states, so it maps to Failed rather than Busy.
  EXPECT_EQ(boot->status, OfficialCliErrorKind::Failed);
  EXPECT_FALSE(boot->consultation_ready);

  const auto ready = start("codex", "codex");
  tmux_.wait_for(ready, "›");
  // Passes true for build where the call above passes false; panes ignore it.
  auto fine = provider_terminal_check_ready({"codex", ready}, true);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(fine->status, OfficialCliErrorKind::Ready);
  EXPECT_TRUE(fine->consultation_ready);

  auto live = provider_terminal_check_alive({"codex", ready});
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->agent, "codex");
  EXPECT_TRUE(live->pane.last_screen.empty());
  EXPECT_FALSE(live->pending_run_nonce);
}

}  // namespace
}  // namespace corvane
