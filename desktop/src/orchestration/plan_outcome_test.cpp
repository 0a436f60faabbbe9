/*
 * Checks the settling of a build's plan run, from the text classifiers up to the records on disk.
 * The fixture prepares a journey and a continuity record as they stand while a build runs; the
 * tests then hand plan_build_outcome an answer, with or without a saved plan state, and compare
 * its result with what the records hold. The last two tests also take the plan slot, and the final
 * one settles on a second thread to look between the two writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "continuity/operations.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "orchestration/plan_outcome.hpp"
#include "platform/clock.hpp"
#include "pilot/worktree/worktree.hpp"
#include "run_state/plan_state.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(PlanOutcomeClassification, CancelWordsAndWaitingNeedlesInOrder) {
  struct Case {
    const char* reason;
    bool cancel;
    std::optional<std::string> waiting;  // none: blocked
  };
  // The near misses count as much as the hits: "cancelled later" is not the whole code, and "model
  // gpt-x not found" lacks the second word its needle needs.
  const Case cases[] = {
      {"CanCeLLed", true, std::nullopt},
      {"human_cancelled", true, std::nullopt},
      {"quota épuisé, arrêt demandé par l'utilisateur", true, std::nullopt},
      {"arret demande", true, std::nullopt},
      {"cancelled later", false, std::nullopt},
      {"quota_exhausted", false, "quota_exhausted"},
      {"durée totale du plan dépassée (3600 s)", false, "duration_exceeded"},
      {"Total Timeout", false, "duration_exceeded"},
      {"aucun agent autorisé pour la tâche", false, "resources_unavailable"},
      {"Session Codex introuvable", false, "session_unavailable"},
      {"session pas prete", false, "session_unavailable"},
      {"session fermée", false, std::nullopt},
      {"panneau tmux introuvable : %3", false, "session_unavailable"},
      {"Rate Limit reached", false, "quota_exhausted"},
      {"model gpt-x unavailable", false, "model_unavailable"},
      {"model gpt-x not found", false, std::nullopt},
      {"un plan est déjà actif : run-9", false, "engine_busy"},
      {"une mission Ruvezidoz est déjà active : run-9", false, std::nullopt},
      {"thread orchestre interrompu : panique", false, "process_interrupted"},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_reason_is_cancel(c.reason), c.cancel) << c.reason;
    // The waiting reason is asked only for texts that are no cancel, as the settling does.
    if (!c.cancel) {
      EXPECT_EQ(plan_waiting_reason(std::nullopt, c.reason), c.waiting) << c.reason;
    }
  }
  // The task's own resumable reason wins over the answer's text.
  EXPECT_EQ(plan_waiting_reason("engine_busy", "quota"), "engine_busy");
  // "gate red" is no resumable code, so the merged text decides and its quota needle gives the
  // code.
  EXPECT_EQ(plan_waiting_reason("gate red", "quota"), "quota_exhausted");
}

// A build in its journey and continuity record, as a GO leaves it.
struct BuildHome {
  // Each test block builds its own home, because a settling that finishes the journey cannot be
  // repeated on it.
  testing::TempDir home;
  testing::TempDir project;
  std::string run = "build-1";

  // Takes the journey through its steps in order, consulted, GO consumed, build started, before it
  // creates the continuity record. The times go from now - 10 to now - 4, so each step is later
  // than the last. The checks are EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  BuildHome() {
    const std::uint64_t now = unix_now_secs();
    const std::string sha(64, 'a');
    auto consulted = journey_new_consulted("consult-1", "atelier", "cons-run", sha, sha, sha, now - 10, now + 3600);
    EXPECT_TRUE(consulted);
    EXPECT_TRUE(journey_create(home.path(), *consulted));
    EXPECT_TRUE(journey_consume_go(home.path(), "consult-1", run, now - 5));
    EXPECT_TRUE(journey_start_build(home.path(), "consult-1", run, now - 4));
    auto state = continuity_new_state(run, "consult-1", "atelier", "generated-plans/" + run + ".toml", {"codex"},
                                      sha, now - 4);
    EXPECT_TRUE(state);
    EXPECT_TRUE(continuity_create(home.path(), *state));
  }

  // The expected size matters when no plan state is saved: it then raises a smaller total in the
  // answer.
  Result<PlanRunResult> settle(const Result<PlanRunResult>& answer, std::uint64_t expected = 2) {
    return plan_build_outcome(home.path(), project.path(), "consult-1", run, expected, answer);
  }
  // Loads the record again on each call, so a test sees what was written and not what the result
  // claims.
  ContinuityState continuity() const { return continuity_load(home.path(), run).value(); }

  // Names the tasks t1, t2 and so on in list order and gives each 2 gate runs, so three tasks add
  // up to 6.
  void save_progress(std::initializer_list<std::pair<PlanTaskState, const char*>> tasks) {
    PlanState s;
    s.run_id = run;
    s.plan_digest = "fnv1a64:0000000000000000";
    s.project = project.path().string();
    s.project_digest = plan_project_digest(s.project);
    int n = 0;
    for (const auto& [status, reason] : tasks) {
      PlanTaskStatus t = plan_task_status_new("t" + std::to_string(++n));
      t.status = status;
      t.reason = reason;
      t.gate_runs = 2;
      s.tasks.push_back(t);
    }
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(plan_state_save(home.path(), s));
  }
};

// Starts with the continuity status "not_applicable", so any other value in a settled result was
// set by the settling.
PlanRunResult answered(bool success, std::optional<std::string> reason, std::uint64_t done, std::uint64_t total) {
  PlanRunResult r;
  r.run_id = "build-1";
  r.success = success;
  r.completed_tasks = done;
  r.total_tasks = total;
  r.reason = std::move(reason);
  r.state_file = "pilot/plans/build-1.state";
  r.continuity_status = "not_applicable";
  return r;
}

TEST(PlanBuildOutcome, SuccessFinishesJourneyThenContinuity) {
  BuildHome b;
  auto r = b.settle(answered(true, std::nullopt, 2, 2));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->continuity_status, "succeeded");
  EXPECT_FALSE(r->recoverable);
  EXPECT_EQ(r->journey_id, "consult-1");
  EXPECT_EQ(r->journey_status, "succeeded");
  EXPECT_EQ(b.continuity().status, ContinuityStatus::Succeeded);
  const Json j = plan_run_result_json(*r);
  // Compares the whole text, which fixes key order, camelCase names and null for absent values.
  // Adding or moving a field means changing this string.
  EXPECT_EQ(j.dump(),
            R"({"runId":"build-1","success":true,"completedTasks":2,"totalTasks":2,"failedTask":null,"reason":null,)"
            R"("stateFile":"pilot/plans/build-1.state","worktreeChanges":[],"journeyId":"consult-1",)"
            R"("journeyStatus":"succeeded","recoverable":false,"continuityStatus":"succeeded"})");
}

TEST(PlanBuildOutcome, CancelBeatsQuotaAndBlockedKeepsTheReason) {
  {
    BuildHome b;
    // The text holds both a quota needle and a stop asked for; the stop must win, and the wording
    // becomes the one code.
    auto r = b.settle(answered(false, "quota bas ; Arrêt demandé", 1, 2));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->reason, "human_cancelled");
    EXPECT_EQ(r->continuity_status, "cancelled");
    EXPECT_EQ(r->journey_status, "cancelled");
    EXPECT_EQ(b.continuity().status, ContinuityStatus::Cancelled);
  }
  {
    BuildHome b;
    auto r = b.settle(answered(false, "model gpt-x not found", 0, 2));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->continuity_status, "blocked");
    EXPECT_FALSE(r->recoverable);
    EXPECT_EQ(r->reason, "model gpt-x not found");
    // The two records name this ending differently: failed in the journey, blocked in the
    // continuity record.
    EXPECT_EQ(r->journey_status, "failed");
    EXPECT_EQ(b.continuity().status, ContinuityStatus::Blocked);
  }
}

TEST(PlanBuildOutcome, LostWorkerWaitsWithTheDefaultsAndTheChangedPaths) {
  BuildHome b;
  ASSERT_TRUE(run_git(b.project.path(), {"init", "-q"}));
  testing::write_text(b.project.path() / "base.txt", "x");
  ASSERT_TRUE(run_git(b.project.path(), {"add", "base.txt"}));
  // Passes the identity on the command line, so the commit does not depend on the machine's git
  // settings. With base.txt committed, only the file written next counts as a change.
  ASSERT_TRUE(run_git(b.project.path(), {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "base"}));
  testing::write_text(b.project.path() / "nouveau.txt", "x");
  // An error in place of an answer and no saved state: the total comes from the expected 4, the
  // completed count is 0 and the reason starts as the error's text.
  auto r = b.settle(std::unexpected(std::string("thread orchestre interrompu : panique")), 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->run_id, "build-1");
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->total_tasks, 4u);
  EXPECT_EQ(r->completed_tasks, 0u);
  EXPECT_EQ(r->state_file, "continuity/build-1.json");
  EXPECT_EQ(r->worktree_changes, (std::vector<std::string>{"nouveau.txt"}));
  EXPECT_EQ(r->reason, "process_interrupted");
  EXPECT_TRUE(r->recoverable);
  EXPECT_EQ(r->continuity_status, "waiting_resources");
  EXPECT_EQ(r->journey_status, "paused");
  EXPECT_EQ(b.continuity().status, ContinuityStatus::WaitingResources);
  EXPECT_EQ(b.continuity().last_reason, "process_interrupted");
}

TEST(PlanBuildOutcome, ProgressReplacesTheAnswersTaskAndReason) {
  BuildHome b;
  // The spaces around the reason check the trimming, without which it would not equal the code.
  // The pending t3 is not reported, since t2 comes first.
  b.save_progress({{PlanTaskState::Succeeded, ""}, {PlanTaskState::Failed, " quota_exhausted "},
                   {PlanTaskState::Pending, ""}});
  auto answer = answered(false, "échec de la porte", 0, 0);
  // A task name the saved state must replace with t2.
  answer.failed_task = "autre";
  auto r = b.settle(answer);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->failed_task, "t2");
  EXPECT_EQ(r->reason, "quota_exhausted");
  EXPECT_EQ(r->completed_tasks, 1u);
  EXPECT_EQ(r->total_tasks, 3u);
  EXPECT_EQ(r->continuity_status, "waiting_resources");
  auto progress = plan_run_progress(b.home.path(), "build-1").value();
  EXPECT_EQ(progress.gate_runs, 6u);
  // A run id without a saved state answers nothing, not a progress of zeros.
  EXPECT_FALSE(plan_run_progress(b.home.path(), "build-2"));
}

// A gate that could not run: blocked on its reason, shown with its own text,
// whatever words that text holds.
TEST(PlanBuildOutcome, BlockedKeepsTheRefusalsOwnText) {
  struct Case {
    const char* answer;
    const char* reason;
  };
  // The first two texts start with the saved reason and " : ", so they are shown in full. The
  // second also holds words that would mean waiting, which must not count. "autre : texte" lacks
  // the prefix and gives way to the plain code.
  const std::vector<Case> cases = {
      {"gate_error : DELIVERY-BASELINE: verifier un original intact", "gate_error : DELIVERY-BASELINE: verifier un original intact"},
      {"gate_error : session quota indisponible", "gate_error : session quota indisponible"},
      {"gate_error", "gate_error"},
      {"autre : texte", "gate_error"},
  };
  for (const auto& c : cases) {
    BuildHome b;
    b.save_progress({{PlanTaskState::Failed, "gate_error"}, {PlanTaskState::Pending, ""}});
    auto r = b.settle(answered(false, c.answer, 0, 2));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->reason, c.reason) << c.answer;
    EXPECT_FALSE(r->recoverable) << c.answer;
    EXPECT_EQ(r->continuity_status, "blocked") << c.answer;
    EXPECT_EQ(b.continuity().status, ContinuityStatus::Blocked) << c.answer;
  }
}

TEST(PlanBuildOutcome, ClearsTheSlotAndAnswersAJourneyFailure) {
  BuildHome b;
  const fs::path stop = b.home.path() / "stop";
  // Takes the slot as a running plan does, so the later check that nothing is active proves the
  // settling freed it.
  ASSERT_TRUE(plan_run_start_guard(b.run, stop));
  // Without progress, a total of 0 becomes the plan's size.
  auto answer = answered(false, "échec inconnu", 0, 0);
  auto first = b.settle(answer, 4);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->total_tasks, 4u);
  EXPECT_EQ(plan_run_status().value()["active"], false);
  // The journey is finished now: settling again fails with its text.
  auto again = b.settle(answer);
  EXPECT_FALSE(again);
}

// Between the journey write and the continuity write the run is still this
// process's: a recovery looking then leaves it to its settling.
TEST(PlanBuildOutcome, HoldsTheSlotUntilBothRecordsAreWritten) {
  BuildHome b;
  ASSERT_TRUE(plan_run_start_guard(b.run, b.home.path() / "stop"));
  std::optional<Result<PlanRunResult>> settled;
  std::thread settle;
  // Holding the continuity lock stops the second thread between its two writes: the journey write
  // goes through and the continuity write waits.
  auto held = continuity_run_locked_for_tests([&] {
    settle = std::thread([&] { settled = b.settle(answered(true, std::nullopt, 2, 2)); });
    // The continuity write waits for the lock held here.
    for (;;) {
      const auto journey = journey_load(b.home.path(), "consult-1");
      // The succeeded journey shows that the first write is done, so the checks after the loop
      // fall inside the gap.
      if (journey && journey->status == journey_status::succeeded) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(b.continuity().status, ContinuityStatus::Building);
    EXPECT_EQ(plan_run_status().value()["runId"], b.run);
  });
  // Joined only after the lock is released: a join inside the callback would wait for a thread
  // that itself waits for the lock. After the join, settled can be read without a lock of its own.
  settle.join();
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(settled && *settled) << (settled ? settled->error() : "");
  EXPECT_EQ((*settled)->continuity_status, "succeeded");
  EXPECT_EQ(b.continuity().status, ContinuityStatus::Succeeded);
  EXPECT_EQ(plan_run_status().value()["active"], false);
}

}  // namespace
}  // namespace corvane
