// The recovery view over real continuity records, plan states and a managed
// worker of the codex double on a private tmux server.
#include "orchestration/recovery.hpp"

#include <gtest/gtest.h>

#include "autonomy/operations.hpp"
#include "continuity/operations.hpp"
#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// `next` and `reason` only reach the record for WaitingResources; with another status they are
// ignored. The default `next` of 100 lies before the 1000 the tests pass as the current time, so a
// waiting state is due unless a case gives a later date such as 5000.
ContinuityState state(ContinuityStatus status, std::uint32_t retries = 0, std::string reason = "quota_exhausted",
                      std::uint64_t next = 100) {
  // The two agents are what the view later splits into ready and waiting. The digest of 64 `a` has
  // to equal the grant's `policy_sha256` further down, or the automatic resume expected there
  // would have no matching consent.
  ContinuityState s = continuity_new_state("b1", "j1", "atelier", "generated-plans/b1.toml", {"codex", "grok"},
                                           std::string(64, 'a'), 50)
                          .value();
  s.status = status;
  s.retry_count = retries;
  if (status == ContinuityStatus::WaitingResources) {
    s.next_retry_at = next;
    s.last_reason = std::move(reason);
  }
  return s;
}

// The mode stays unset here, so a test that wants one sets `mode_id` itself.
ExecutionProfile profile(std::string agent, QuotaState quota, std::optional<std::string> model = std::nullopt) {
  ExecutionProfile p;
  p.agent_id = std::move(agent);
  p.model_id = std::move(model);
  p.quota_state = quota;
  return p;
}

TEST(RecoveryLabels, QuotaRanksLabelsAndTheMostSevereProfile) {
  // Healthy and Unlimited share rank 0, and Unknown sits below Low: an unread quota counts as less
  // severe than one known to be short.
  const std::pair<QuotaState, unsigned> ranks[] = {{QuotaState::Healthy, 0}, {QuotaState::Unlimited, 0},
                                                   {QuotaState::Unknown, 1}, {QuotaState::Low, 2},
                                                   {QuotaState::Critical, 3}, {QuotaState::Exhausted, 4}};
  for (const auto& [state, rank] : ranks) EXPECT_EQ(quota_rank(state), rank);
  // The two labels cover both fallbacks: first a model without a mode, then a mode without a
  // model.
  auto p = profile("codex", QuotaState::Low, "gpt-5");
  EXPECT_EQ(profile_display_label(p), "codex · gpt-5 · mode défaut · quota low");
  p.model_id.reset();
  p.mode_id = "full-auto";
  EXPECT_EQ(profile_display_label(p), "codex · modèle inconnu · mode full-auto · quota low");

  const std::vector<ExecutionProfile> profiles = {
      profile("codex", QuotaState::Low), profile("grok", QuotaState::Exhausted), profile("fable", QuotaState::Healthy),
      profile("kimi", QuotaState::Exhausted), profile("qwen", QuotaState::Critical)};
  // grok and kimi tie at the highest rank, 4, and kimi, the later in the list, is expected. A
  // search that keeps the first maximum would answer grok and fail here.
  EXPECT_EQ(recovery_constrained_profile(profiles)->agent_id, "kimi");
  // An Unknown quota alone, rank 1, does not count as a constraint. The list is a temporary, which
  // is fine because the returned pointer is only compared with null.
  EXPECT_EQ(recovery_constrained_profile({profile("fable", QuotaState::Unknown)}), nullptr);
}

// GoogleTest builds a new fixture for each test, so no test sees the home directory or engine
// records of another.
struct Recovery : ::testing::Test {
  testing::TempDir home;
  ScopedEngineRecordsForTests records;
};

TEST_F(Recovery, ViewsWithoutSessions) {
  auto idle = orch_recovery_snapshot(home.path(), std::nullopt, 1000).value();
  // Comparing the whole dump pins the key order as well as the choice between null, empty text and
  // empty list for an idle view.
  EXPECT_EQ(recovery_status_json(idle).dump(),
            R"({"available":false,"runId":null,"journeyId":null,"projectId":null,"status":"idle","retryCount":0,)"
            R"("maxRetries":0,"nextRetryAt":0,"lastReason":"","completedTasks":0,"totalTasks":0,"failedTask":null,)"
            R"("readyAgents":[],"readyProfiles":[],"waitingAgents":[],"canAutoResume":false,"canManualResume":false,)"
            R"("continuation":null,"message":"Aucune construction en attente"})");

  // The plan file gives the total while no plan state exists.
  testing::write_text(home.path() / "generated-plans" / "b1.toml",
                      "version = \"0.2\"\n[[tasks]]\nid = \"a\"\n[[tasks]]\nid = \"b\"\n[[tasks]]\nid = \"c\"\n");
  auto building = orch_recovery_snapshot(home.path(), state(ContinuityStatus::Building), 1000).value();
  EXPECT_TRUE(building.available);
  EXPECT_EQ(building.status, "building");
  EXPECT_EQ(building.message, "Construction en cours ou interrompue à réconcilier");
  EXPECT_EQ(building.waiting_agents, (std::vector<std::string>{"codex", "grok"}));
  EXPECT_FALSE(building.can_manual_resume);
  EXPECT_FALSE(building.can_auto_resume);
  // Three `[[tasks]]` tables in the plan file written above give the 3.
  EXPECT_EQ(building.total_tasks, 3u);

  auto cancelled = orch_recovery_snapshot(home.path(), state(ContinuityStatus::Cancelled), 1000).value();
  EXPECT_EQ(cancelled.message, "État de continuité borné");

  // A waiting run reads the project: none is configured.
  auto orphan = orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources), 1000);
  // ASSERT stops the test here, since `error()` may only be read when the result holds no value.
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "projet de reprise introuvable");
}

TEST_F(Recovery, WaitingRunsWithAReadyWorker) {
  testing::PrivateTmux tmux;
  const fs::path project = tmux.make_folder("atelier");
  // Saved before any snapshot: a waiting run whose project cannot be found answers with an error
  // instead of a view, as the previous test shows.
  ASSERT_TRUE(project_save(home.path(), testing::app_profile("atelier", "Atelier", project)));
  auto pane = tmux_open_worker_session_default("corvane-codex-worker", "codex", (tmux.bin() / "codex").string(),
                                               project.string());
  ASSERT_TRUE(pane) << pane.error();
  // The session exists before its program has drawn its prompt. Without this wait the snapshot
  // could look at a pane that is not ready yet.
  tmux.wait_for(pane->target, "? for shortcuts");

  auto due = orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources), 1000).value();
  EXPECT_EQ(due.ready_agents, std::vector<std::string>{"codex"});
  EXPECT_EQ(due.waiting_agents, std::vector<std::string>{"grok"});
  EXPECT_EQ(due.ready_profiles.size(), 1u);
  EXPECT_TRUE(due.can_manual_resume);
  EXPECT_FALSE(due.can_auto_resume);  // no autonomy grant
  EXPECT_EQ(due.message, "Worker compatible retrouvé ; reprise autorisée");

  // A grant that allows resuming but not retrying: retry 0 resumes by itself,
  // a later retry does not.
  AutonomyGrantRequest g;
  // The grant has to fit the state on project, policy digest and agent. Issued at 900 for 3600
  // seconds, it runs to 4500 and so covers the looks made at 1000.
  g.project_id = "atelier";
  g.policy_sha256 = std::string(64, 'a');
  g.allowed_agents = {"codex"};
  g.now = 900;
  g.duration_secs = 3600;
  g.max_retries = 8;
  g.max_transitions = 16;
  g.permissions.auto_resume = true;
  ASSERT_TRUE(autonomy_store_grant(home.path(), autonomy_create_grant(g).value()));
  EXPECT_TRUE(orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources), 1000)->can_auto_resume);
  EXPECT_FALSE(
      orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources, 1), 1000)->can_auto_resume);

  struct Case {
    ContinuityState s;
    std::uint64_t now;
    std::string message;
  };
  // Each row keeps the ready worker and the grant, so only its own obstacle holds the resume back.
  // The first is also not due (5000 against 1000), which shows that the spent budget wins over the
  // planned date. The second is due, with its default date of 100.
  const std::vector<Case> cases = {
      {state(ContinuityStatus::WaitingResources, kContinuityDefaultMaxRetries, "quota_exhausted", 5000), 1000,
       "Budget de reprises atteint ; intervention humaine requise, mission conservée"},
      {state(ContinuityStatus::WaitingResources, 0, "execution_policy_changed"), 1000,
       "Politique modèle/mode modifiée depuis le GO ; validation humaine requise"},
      {state(ContinuityStatus::WaitingResources, 0, "quota_exhausted", 5000), 1000,
       "Construction conservée ; prochain contrôle planifié"},
  };
  for (const auto& c : cases) {
    auto view = orch_recovery_snapshot(home.path(), c.s, c.now).value();
    EXPECT_EQ(view.message, c.message);
    EXPECT_FALSE(view.can_auto_resume) << c.message;
  }

  // Another plan holds the engine, then a poisoned lock: the run waits for it.
  ASSERT_TRUE(plan_run_start_guard("autre", home.path() / "autre.stop"));
  // The slot is judged by run id: its holder still finds the engine free, any other run finds it
  // busy.
  EXPECT_TRUE(engine_free_for_run("autre"));
  EXPECT_FALSE(engine_free_for_run("b1"));
  auto busy = orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources), 1000).value();
  EXPECT_EQ(busy.message, "Construction conservée ; moteur occupé");
  EXPECT_FALSE(busy.can_manual_resume);
  plan_run_slot_clear("autre");
  for (int which = 0; which < 3; ++which) {
    // Scoped to one round, so each pass poisons a single record and proves that this one alone is
    // enough to block the resume.
    ScopedEngineRecordsForTests fresh;
    if (which == 0) plan_run_state().poison();
    if (which == 1) pilot_run_state().poison();
    if (which == 2) orch_mission_state().poison();
    auto poisoned = orch_recovery_snapshot(home.path(), state(ContinuityStatus::WaitingResources), 1000).value();
    EXPECT_EQ(poisoned.message, "Construction conservée ; moteur occupé") << which;
    EXPECT_FALSE(poisoned.can_manual_resume);
    EXPECT_FALSE(poisoned.can_auto_resume);
  }
}

// A polled look captures the panes the last one found in the run that lists
// the panes, and keeps those captures only for exactly the panes listed.
TEST_F(Recovery, LooksCaptureTheLastPanesWithTheListing) {
  testing::PrivateTmux tmux;
  const fs::path project = tmux.make_folder("atelier");
  ASSERT_TRUE(project_save(home.path(), testing::app_profile("atelier", "Atelier", project)));
  tmux.start("shell", tmux.make_folder("shell"), {"sh"});  // keeps the server up
  const auto s = state(ContinuityStatus::WaitingResources);
  const auto open = [&](const std::string& session) {
    auto pane = tmux_open_worker_session_default(session, "codex", (tmux.bin() / "codex").string(), project.string());
    // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return without a value, which a lambda
    // returning the target cannot do.
    EXPECT_TRUE(pane) << pane.error();
    tmux.wait_for(pane->target, "? for shortcuts");
    return pane->target;
  };
  // The found panes' targets; `runs` the tmux runs of the look, unchecked
  // when 0 (an earlier look of this process may have left its panes).
  const auto look = [&](std::uint64_t runs) {
    // Read right before the look, so that tmux runs made by the test to open or kill sessions stay
    // out of the difference.
    const auto before = process_spawn_count();
    auto sessions = resume_ready_sessions(home.path(), s).value();
    if (runs != 0) {
      EXPECT_EQ(process_spawn_count() - before, runs);
    }
    std::vector<std::string> targets;
    for (const auto& session : sessions) targets.push_back(session.target);
    return targets;
  };

  const auto first = open("corvane-codex-worker");
  EXPECT_EQ(look(0), std::vector{first});
  // One run is enough now: the pane is known from the look before, so listing and capture go
  // together.
  EXPECT_EQ(look(1), std::vector{first});
  // Replaced by another pane: the listing shows it, and it is captured after.
  const auto second = open("corvane-codex-relief");
  tmux.tmux({"kill-session", "-t", "corvane-codex-worker"});
  // Two runs: the first lists the panes and captures the old target, whose result no longer fits
  // the listing; the second captures the new pane. The next look knows that pane and is back to
  // one.
  EXPECT_EQ(look(2), std::vector{second});
  EXPECT_EQ(look(1), std::vector{second});
  // Gone: nothing found, then nothing asked.
  tmux.tmux({"kill-session", "-t", "corvane-codex-relief"});
  // The listing itself is the one run. The shell session still keeps the server up, so it answers,
  // and with no worker pane listed no second run follows.
  EXPECT_EQ(look(1), std::vector<std::string>{});
  EXPECT_EQ(look(1), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane
