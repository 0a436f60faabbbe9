// Recovery with real workers: managed workers of the client doubles on a
// private tmux server, a committed Git project with its gate, and the tick
// that prepares the relief worker and resumes the build by itself.
#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>
#include <thread>

#include "diagnostics/journal.hpp"
#include "execution_profile/policy.hpp"
#include "interactive_testing.hpp"
#include "orchestration/build_lease.hpp"
#include "orchestration/recovery_tick.hpp"
#include "orchestration/relief.hpp"
#include "orchestration/resume.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/dead_leases.hpp"
#include "test_support/waiting_builds.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::RecoveryHome;
using CS = ContinuityStatus;

// The login PATH the bridge's `which` searches, for the scope.
struct LoginPath {
  // The destructor clears the override instead of restoring an earlier one, so two scopes must
  // follow each other and not nest: the end of an inner one would also remove the outer path.
  explicit LoginPath(std::string path) { wsl_override_login_path(std::move(path)); }
  ~LoginPath() { wsl_override_login_path(std::nullopt); }
  // Copying is forbidden because the copy's destructor would clear the path while the original is
  // still in scope.
  LoginPath(const LoginPath&) = delete;
  LoginPath& operator=(const LoginPath&) = delete;
};

// Returns an empty target on failure, since a fatal assertion cannot be used in a function that
// returns a value. The wait for the client's prompt keeps callers from acting on a pane that is
// still starting.
std::string open_codex(testing::PrivateTmux& tmux, const fs::path& folder) {
  auto pane = tmux_open_worker_session_default("corvane-codex-worker", "codex", (tmux.bin() / "codex").string(),
                                               folder.string());
  EXPECT_TRUE(pane) << pane.error();
  if (!pane) return "";
  tmux.wait_for(pane->target, "? for shortcuts");
  return pane->target;
}

// Counts within the 200 events requested. The message is that of the last match in reading order,
// and is left untouched when nothing matches.
std::size_t journal_count(const fs::path& home, std::string_view code, std::string* message = nullptr) {
  std::size_t n = 0;
  for (const auto& e : diag_read_events(home, 200)) {
    if (e.component != "continuity" || e.code != code) continue;
    if (message != nullptr) *message = e.message;
    ++n;
  }
  return n;
}

std::vector<std::string> relief_sessions(const testing::PrivateTmux& tmux) {
  std::vector<std::string> out;
  const std::string listed = tmux.tmux({"list-sessions", "-F", "#{session_name}"}).stdout_bytes;
  std::size_t from = 0;
  while (from < listed.size()) {
    const auto end = listed.find('\n', from);
    // For a last line without a newline, end is npos and substr stops at the end of the text. With
    // "a\nb" the first pass yields "a" and moves to 2, the second yields "b" and breaks.
    std::string name = listed.substr(from, end - from);
    // The prefix leaves out the worker that open_codex starts, whose name begins with
    // corvane-codex-worker.
    if (name.starts_with("corvane-codex-profile-")) out.push_back(std::move(name));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

TEST(ReliefNames, SessionNameAndPermissions) {
  ExecutionProfile target;
  target.agent_id = "codex";
  target.provider_id = "openai";
  target.client_id = "codex-cli";
  target.model_id = "gpt-5.1-codex-mini";
  const std::string name = relief_session_name("demo site/alpha", target);
  // The space and the slash vanish from the project part, and ten hexadecimal digits follow it.
  EXPECT_TRUE(std::regex_match(name, std::regex("corvane-codex-profile-demositealpha-[0-9a-f]{10}"))) << name;
  // The 30 characters of this project id are cut to 24, from a to x, before the digits are added.
  const std::string cut = relief_session_name("abcdefghijklmnopqrstuvwxyz0123", target);
  EXPECT_TRUE(cut.starts_with("corvane-codex-profile-abcdefghijklmnopqrstuvwx-")) << cut;
  // Only the mode changes, so a different name shows that the digits depend on the profile and not
  // just on the project.
  target.mode_id = "high";
  EXPECT_NE(relief_session_name("demo site/alpha", target), name) << "the profile names the session";

  using A = ProfileTransitionAction;
  using P = AutonomyPermissionKind;
  EXPECT_EQ(permission_for_action(A::LowerEffort), P::auto_mode_switch);
  EXPECT_EQ(permission_for_action(A::SwitchModel), P::auto_model_switch);
  EXPECT_EQ(permission_for_action(A::SwitchAgent), P::auto_agent_failover);
  EXPECT_EQ(permission_for_action(A::SwitchLocal), P::auto_local_fallback);
  for (const auto none : {A::Keep, A::WaitForReset})
    EXPECT_EQ(permission_for_action(none).error(), "aucune transition de profil à préparer");
}

// A codex worker short of quota; the policy, in adapter mode, prefers a
// lighter codex model that the user's consent lets the tick switch to.
TEST(RecoveryRelief, OpensTheReliefOnceAndSpendsNothingOnAWorkerThatCannotOpen) {
  RecoveryHome h;
  testing::PrivateTmux tmux;
  const fs::path project = tmux.make_folder("atelier");
  h.save_project(project);
  const std::string worker = open_codex(tmux, project);
  tmux.control("codex", "say ready weekly usage 20% left\ngoto ready\n");
  // The probe reads the screen, so the quota text has to be visible before it runs.
  tmux.wait_for(worker, "20% left");
  const auto shown = pilot_probe_pane(worker, "codex").value();
  // Fatal, because without a low quota on a ready, managed worker there would be no relief to test
  // below.
  ASSERT_EQ(shown.execution_profile.quota_state, QuotaState::Low);
  ASSERT_TRUE(shown.write_ready && shown.managed_worker);

  ContinuationPolicy policy = execution_policy_default();
  policy.mode_change = std::string(kModeAdapterConfirmed);
  ProfilePreference lighter;
  lighter.agent_id = "codex";
  // Provider and client are taken from the probed worker, so that the preferred profile differs
  // from it in model and mode but belongs to the same client.
  lighter.provider_id = shown.execution_profile.provider_id;
  lighter.client_id = shown.execution_profile.client_id;
  lighter.model_id = "gpt-5.1-codex-mini";
  lighter.mode_id = "high";
  lighter.effort = EffortLevel::High;
  lighter.priority = 1;
  policy.profiles = {lighter};
  ASSERT_TRUE(execution_policy_save(h.home(), policy));
  // The waiting build and the grant both carry this hash, tying the consent to the policy that was
  // just saved.
  const std::string sha = execution_policy_sha256(policy).value();
  h.add({"b1", CS::WaitingResources, 0, 0, "quota_exhausted", sha});
  // Switching the model is allowed but resuming is not. This lets the test see a relief worker
  // being opened while the build itself keeps waiting.
  AutonomyPermissions model_switch_only;
  model_switch_only.auto_model_switch = true;
  h.grant(sha, model_switch_only);

  // The policy's default mode prepares nothing.
  {
    ContinuationPolicy quiet = policy;
    quiet.mode_change = std::string(kModeRecommendOnly);
    ASSERT_TRUE(execution_policy_save(h.home(), quiet));
    // Compared with a plain false, so an error would fail the check too: recommending only is a
    // normal outcome.
    EXPECT_EQ(relief_profile_prepare(h.home(), h.continuity("b1")), false);
    // Puts back the policy whose hash the build and the grant carry, before the ticks run.
    ASSERT_TRUE(execution_policy_save(h.home(), policy));
  }

  // The client found on the PATH cannot be launched: the failure is
  // journalled, the tick still answers, and no transition is spent.
  const fs::path odd = tmux.make_folder("bin+odd");
  // The link lets the lookup find a codex client, but through a folder with a plus sign in its
  // name, and the launch is then refused because of that path.
  fs::create_symlink(testing::interactive_double_program(), odd / "codex");
  // Read before either override, so that both extend the same login path.
  const std::string path = wsl_login_path();
  {
    // The odd folder comes first in the path, so its codex is found ahead of any other.
    const LoginPath odd_path(odd.string() + ":" + path);
    auto tick = orch_recovery_tick();
    ASSERT_TRUE(tick) << tick.error();
    EXPECT_EQ(tick->recovery.status, "waiting_resources");
    std::string message;
    EXPECT_EQ(journal_count(h.home(), "autonomous_profile_failed", &message), 1u);
    EXPECT_EQ(message, "chemin du client incompatible avec le lanceur borné");
    // A relief that never opened must not use up the transitions the user consented to.
    EXPECT_EQ(h.transitions_used(), 0u);
    EXPECT_TRUE(relief_sessions(tmux).empty());
  }

  // Two ticks at once: one relief session, one transition.
  const LoginPath doubles_path(tmux.bin().string() + ":" + path);
  Result<RecoveryTickResult> ticks[2];
  {
    // Each thread writes its own slot, and both join at the closing brace, so the results are read
    // only after the two ticks have ended.
    std::jthread a([&] { ticks[0] = orch_recovery_tick(); });
    std::jthread b([&] { ticks[1] = orch_recovery_tick(); });
  }
  // Both ticks have to succeed: the one that does not open the session must not report an error.
  for (const auto& t : ticks) ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(h.transitions_used(), 1u);
  const auto sessions = relief_sessions(tmux);
  // Fatal because the next check indexes the first session.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(std::regex_match(sessions[0], std::regex("corvane-codex-profile-atelier-[0-9a-f]{10}"))) << sessions[0];
  EXPECT_EQ(journal_count(h.home(), "autonomous_profile_confirmed"), 1u);

  // A later tick finds the session by name: confirmed again, nothing spent.
  auto later = orch_recovery_tick();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(h.transitions_used(), 1u);
  EXPECT_EQ(relief_sessions(tmux).size(), 1u);
  // A single entry is expected even with several codex panes in the project, since one session is
  // kept per required agent.
  EXPECT_EQ(later->recovery.ready_agents, std::vector<std::string>{"codex"});
  EXPECT_FALSE(later->resumed) << "the consent does not allow resuming";
  EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
}

// A build stopped by the quota at its one task, waiting with its plan state
// and the lease its killed process left; a worker that sets the value is
// ready again.
TEST(RecoveryResume, TheTickResumesTheBuildToItsEnd) {
  RecoveryHome h;
  testing::PrivateTmux tmux;
  const fs::path project = tmux.make_folder("atelier");
  testing::write_gated_project(project);
  h.save_project(project);
  h.add({"b1", CS::WaitingResources, 0, 0, "quota_exhausted", testing::default_policy_sha(), 1});
  h.save_quota_stop("b1", testing::codex_plan(1), project);
  // Leaves a lease under the id of a process that is already dead. That id is kept to check at the
  // end that the lease is gone.
  const pid_t killed = testing::dead_build_holder(h.home(), {"b1"});

  // The scripted turn stays busy for 300 ms and then writes the value, which is the change the
  // build is expected to deliver. The script is in place before the client opens.
  tmux.script("codex", "set busy_ms 300\nrun busy printf '42\\n' > src/value.txt\n");
  open_codex(tmux, project);
  AutonomyPermissions resume_only;
  // Enough here because this is the first attempt. A build that had already been retried would
  // need auto_retry instead.
  resume_only.auto_resume = true;
  h.grant(testing::default_policy_sha(), resume_only);

  auto tick = orch_recovery_tick();
  ASSERT_TRUE(tick) << tick.error();
  EXPECT_TRUE(tick->resumed);
  // Fatal, because the result is optional and is dereferenced by the checks that follow.
  ASSERT_TRUE(tick->result);
  EXPECT_TRUE(tick->result->success) << tick->result->reason.value_or("");
  EXPECT_EQ(tick->result->continuity_status, "succeeded");
  EXPECT_EQ(tick->result->journey_id, "j-b1");
  EXPECT_EQ(tick->result->journey_status, "succeeded");
  // The status in the same answer is taken after the resume, so the finished build is no longer a
  // candidate.
  EXPECT_EQ(tick->recovery.status, "idle") << "nothing left to recover";
  EXPECT_EQ(testing::read_text(project / "src" / "value.txt"), "42\n");
  EXPECT_EQ(h.continuity("b1").status, CS::Succeeded);
  // The resume itself counts as an attempt, so the counter goes from 0 to 1 although the build
  // succeeded.
  EXPECT_EQ(h.continuity("b1").retry_count, 1u);
  EXPECT_EQ(h.journey("b1").status, "succeeded");
  EXPECT_EQ(h.transitions_used(), 1u);
  EXPECT_TRUE(testing::continuity_leases_of(h.home(), killed).empty());
  EXPECT_FALSE(build_run_live(h.home(), "b1"));

  // A finished build is refused by name of its state, so a late request cannot run it again.
  EXPECT_EQ(orch_resume_waiting_build("b1").error(), "construction non reprenable depuis succeeded");
}

// One process resumes the build with a real worker; while its plan runs, a
// second process on the same home runs the recovery tick, or starts `corvane
// serve`: the live build is left alone, and it ends succeeded.
TEST(RecoveryResume, ASecondProcessLeavesALiveBuildAlone) {
  // Each round builds its own home, tmux server and project, so nothing the first one leaves can
  // influence the second.
  for (const bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "serve" : "tick");
    RecoveryHome h;
    testing::PrivateTmux tmux;
    const fs::path project = tmux.make_folder("atelier");
    testing::write_gated_project(project);
    h.save_project(project);
    h.add({"b1", CS::WaitingResources, 0, 0, "quota_exhausted", testing::default_policy_sha(), 1});
    h.save_quota_stop("b1", testing::codex_plan(1), project);
    // The worker holds its turn until the test lets it go.
    const fs::path go = tmux.make_folder("signal") / "go";
    // The worker looks for the file every 0.05 seconds and writes the value only once it exists,
    // which keeps the plan running for as long as the test needs.
    tmux.script("codex", "run busy while [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done; printf '42\\n' > src/value.txt\n");
    const std::string worker = open_codex(tmux, project);

    auto a = testing::start_cli(h.home(), "orch_build_resume", R"({"runId":"b1"})");
    // The worker shows this text during a turn, so the build is really under way before the second
    // process starts.
    tmux.wait_for(worker, "esc to interrupt");
    ASSERT_EQ(h.continuity("b1").status, CS::Building);
    EXPECT_TRUE(build_run_live(h.home(), "b1"));

    if (serve) {
      testing::serve_until_started(h.home());
    } else {
      auto tick = testing::invoke_cli(h.home(), "orch_recovery_tick");
      EXPECT_EQ(tick.status, 0u) << tick.answer;
      EXPECT_EQ(json_parse_strict(tick.answer).value().at("resumed"), false);
    }
    // Checked before the worker is released: a change seen here could only come from outside the
    // build's normal end.
    EXPECT_EQ(h.continuity("b1").status, CS::Building);
    EXPECT_EQ(h.journey("b1").status, "building");

    // The file is empty because the worker tests only that it exists.
    testing::write_text(go, "");
    // Waits for the first process to finish. Its answer must report success, which shows that the
    // second process did not disturb the build.
    const auto answer = a.finish();
    ASSERT_EQ(answer.status, 0u) << answer.answer;
    const Json result = json_parse_strict(answer.answer).value();
    EXPECT_EQ(result.at("success"), true) << answer.answer;
    EXPECT_EQ(result.at("continuityStatus"), "succeeded");
    EXPECT_EQ(h.continuity("b1").status, CS::Succeeded);
    EXPECT_EQ(h.journey("b1").status, "succeeded");
    EXPECT_FALSE(build_run_live(h.home(), "b1"));
    // Asked from a new process, so "idle" reflects what was stored on the home and not the memory
    // of the one that built.
    auto status = testing::invoke_cli(h.home(), "orch_recovery_status");
    ASSERT_EQ(status.status, 0u) << status.answer;
    EXPECT_EQ(json_parse_strict(status.answer).value().at("status"), "idle");
  }
}

}  // namespace
}  // namespace corvane
