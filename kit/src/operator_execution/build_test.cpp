/*
 * Checks how a plan state becomes progress rows, a summary and cancellation counters. Most tests
 * build the state in memory with the task and plan helpers and pass a fixed clock value, so each
 * expected age or duration is plain arithmetic on the helpers' times. The last test saves a state
 * under a temporary home and reads it back by build run id, which also covers refused and absent
 * ids.
 */
#include "operator_execution/build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator_execution/test_support.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_execution;

// Fields other than id and status keep what plan_task_status_new gives them; a test sets just the
// ones it is about.
PlanTaskStatus task(std::string id, PlanTaskState status) {
  PlanTaskStatus t = plan_task_status_new(std::move(id));
  t.status = status;
  return t;
}

// The plan starts at 1000 and was last updated at 1500. The elapsed and activity figures expected
// below are computed from these two values, so changing them breaks those tests.
PlanState plan(std::vector<PlanTaskStatus> tasks, bool completed = false) {
  PlanState s;
  s.run_id = "build-1";
  s.plan_digest = "fnv1a64:0000000000000000";
  s.project = "projet-demo";
  s.project_digest = "fnv1a64:0000000000000000";
  s.tasks = std::move(tasks);
  s.started_at = 1000;
  s.updated_at = 1500;
  s.completed = completed;
  return s;
}

TEST(ExecutionBuildProgress, PercentActiveTaskAndDeadline) {
  using S = PlanTaskState;
  // One success out of three tasks is 33.3 percent, cut to 33. The failed task does not count as
  // progress.
  EXPECT_EQ(operator_execution_task_rows(plan({task("a", S::Succeeded), task("b", S::Pending), task("c", S::Failed)}), 2000)
                .progress_percent,
            33);

  // With no task the percentage must be 0 instead of a division by zero, while the plan's own
  // times are still reported: 2000 - 1000 elapsed and 2000 - 1500 since the last activity.
  auto empty = operator_execution_task_rows(plan({}), 2000);
  EXPECT_EQ(empty.progress_percent, 0);
  EXPECT_TRUE(empty.task_progress.empty());
  EXPECT_FALSE(empty.active_task);
  EXPECT_EQ(empty.deadline_state, "none");
  EXPECT_EQ(empty.plan_elapsed_secs, 1000u);
  EXPECT_EQ(empty.last_activity_age_secs, 500u);
  EXPECT_EQ(empty.plan_started_at, 1000u);
  EXPECT_TRUE(empty.plan_present);

  struct Case {
    std::optional<std::uint64_t> deadline;
    std::uint64_t now;
    std::string state;
    std::optional<std::uint64_t> remaining;
  };
  // A deadline equal to the clock is still active with 0 seconds left; one second later it is
  // overdue, and the remainder stays at 0 instead of wrapping below zero.
  const Case cases[] = {
      {2000, 2000, "active", 0},
      {2000, 2001, "overdue", 0},
      {2500, 2000, "active", 500},
      {std::nullopt, 2000, "none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto first = task("first", S::Running);
    first.deadline_at = c.deadline;
    auto second = task("second", S::Running);
    // This deadline is long past, so the expected states hold only if the active task is the first
    // running one in plan order and the plan's deadline is taken from it.
    second.deadline_at = 1;
    const auto p = operator_execution_task_rows(plan({task("done", S::Succeeded), first, second}), c.now);
    ASSERT_TRUE(p.active_task);
    EXPECT_EQ(p.active_task->task_id, "first");
    EXPECT_EQ(p.deadline_state, c.state) << c.now;
    EXPECT_EQ(p.deadline_remaining_secs, c.remaining) << c.now;
    EXPECT_EQ(p.active_task->overdue, c.state == "overdue");
  }
}

TEST(ExecutionBuildProgress, RowsTimesAndRedaction) {
  using S = PlanTaskState;
  auto failed = task("f", S::Failed);
  failed.deadline_at = 10;  // passed, but a failed task is never overdue
  failed.started_at = 500;
  failed.finished_at = 400;  // before its start
  failed.updated_at = 600;
  failed.reason = "token=abc123 dans /home/moi/projet";
  const auto p = operator_execution_task_rows(plan({failed}), 2000);
  const auto& row = p.task_progress.at(0);
  EXPECT_FALSE(row.overdue);
  // Finishing at 400 after a start at 500 must give 0, not an unsigned wrap to a huge duration.
  EXPECT_EQ(row.elapsed_secs, 0u);
  // Idle time runs from updated_at, 2000 - 600, even though the task has finished.
  EXPECT_EQ(row.idle_secs, 1400u);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.reason.find("abc123"), std::string::npos);
  EXPECT_EQ(row.reason.find("/home"), std::string::npos);

  // Comparing the iterated keys with a vector fixes their order as well as their names, so
  // reordering the JSON output fails here.
  const Json j = execution_task_progress_to_json(row);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "agent", "status", "phase", "reason", "attempts", "turns",
                                            "gate_runs", "started_at", "updated_at", "deadline_at", "finished_at",
                                            "elapsed_secs", "idle_secs", "overdue"}));
  EXPECT_TRUE(j["deadline_at"] == 10);
  EXPECT_TRUE(j["finished_at"] == 400);
  EXPECT_TRUE(execution_task_progress_to_json(operator_execution_task_row(task("p", PlanTaskState::Pending), 1))["started_at"].is_null());
}

// Elapsed time freezes at the latest finish once the plan is over, and otherwise follows the
// clock. Over means flagged completed, or holding a failure with no task running; a pending task
// beside a success keeps the clock going.
TEST(ExecutionBuildProgress, PlanElapsedStopsOnlyWhenThePlanIsOver) {
  using S = PlanTaskState;
  auto done = [](std::string id, S s, std::uint64_t finished) {
    auto t = task(std::move(id), s);
    t.finished_at = finished;
    return t;
  };
  struct Case {
    const char* name;
    PlanState state;
    std::uint64_t elapsed;
  };
  auto running = task("r", S::Running);
  // All plans start at 1000 and are read at 5000, so a live one shows 4000. In the second case the
  // finishes are 1200 and then 1100, and 200 shows that the latest time counts, not the last task
  // in the list. The final case shows the completed flag winning over a running task.
  const Case cases[] = {
      {"completed", plan({done("a", S::Succeeded, 1200), done("b", S::Succeeded, 1300)}, true), 300},
      {"failed, none running", plan({done("a", S::Succeeded, 1200), done("b", S::Failed, 1100)}), 200},
      {"pending and succeeded", plan({done("a", S::Succeeded, 1200), task("b", S::Pending)}), 4000},
      {"failed but one running", plan({done("a", S::Failed, 1200), running}), 4000},
      {"completed with one running", plan({done("a", S::Succeeded, 1200), running}, true), 200},
  };
  for (const auto& c : cases) EXPECT_EQ(operator_execution_task_rows(c.state, 5000).plan_elapsed_secs, c.elapsed) << c.name;
}

TEST(ExecutionBuildSummary, AgentsAndCounts) {
  using S = PlanTaskState;
  auto t1 = task("t1", S::Succeeded);
  t1.attempts = 3;
  t1.agents_tried = {"a", "b", "a"};
  t1.turns = 4;
  t1.gate_runs = 2;
  // No agents_tried here, so the summary has to fall back on the agent field of a task that was
  // attempted.
  auto t2 = task("t2", S::Failed);
  t2.attempts = 2;
  t2.agent = "x";
  t2.gate_runs = 1;
  auto t3 = task("t3", S::Pending);
  t3.agent = "ignored";  // never started
  auto t4 = task("t4", S::Failed);
  t4.agents_tried = {"Zed"};
  t4.attempts = 1;
  const auto s = operator_execution_build_summary_of(plan({t1, t2, t3, t4}, false));
  EXPECT_TRUE(s.plan_present);
  // Agents come out without repeats and in byte order, which puts the capital of "Zed" before the
  // lower-case names.
  EXPECT_EQ(s.actual_agents, (std::vector<std::string>{"Zed", "a", "b", "x"}));
  EXPECT_EQ(s.retries, 3u);    // 2 + 1 + 0 + 0
  EXPECT_EQ(s.failovers, 2u);  // a, b, a
  EXPECT_EQ(s.turns_total, 4u);
  EXPECT_EQ(s.gate_runs, 3u);
  EXPECT_EQ(s.completed_tasks, 1u);
  EXPECT_EQ(s.total_tasks, 4u);
  // Both t2 and t4 failed; the first in plan order is reported.
  EXPECT_EQ(s.failed_task, "t2");

  // The two totals overflow differently: the summary's turns stop at the 32-bit maximum, while the
  // counters' gate runs wrap, so twice 0xFFFFFFFF leaves 0xFFFFFFFE.
  auto huge = task("h", S::Running);
  huge.turns = 0xFFFFFFFFu;
  EXPECT_EQ(operator_execution_build_summary_of(plan({huge, huge})).turns_total, 0xFFFFFFFFu);
  auto wrap = task("w", S::Succeeded);
  wrap.gate_runs = 0xFFFFFFFFu;
  EXPECT_EQ(operator_execution_build_counters_of(plan({wrap, wrap})).gate_runs, 0xFFFFFFFEu);
}

TEST(ExecutionBuildSummary, ReadsTheBuildRunsPlanState) {
  testing::TempDir home;
  using S = PlanTaskState;
  auto e = sample_execution();
  // Nothing has been saved in this home yet. Here, with an id that climbs out of the folder, and
  // with a valid id that has no file, the result is the same default summary and not an error.
  EXPECT_EQ(operator_execution_build_summary(home.path(), e), ExecutionBuildSummary{});
  e.build_run_id = "../evil";
  EXPECT_EQ(operator_execution_build_summary(home.path(), e), ExecutionBuildSummary{});
  e.build_run_id = "build-1";
  EXPECT_EQ(operator_execution_build_summary(home.path(), e), ExecutionBuildSummary{});

  // Two failures, b before d, so the counters below must name b, next to 1 success out of 4 tasks
  // and the 2 gate runs of a.
  PlanState state = plan({task("a", S::Succeeded), task("b", S::Failed), task("c", S::Pending), task("d", S::Failed)});
  state.tasks[0].gate_runs = 2;
  ASSERT_TRUE(plan_state_save(home.path(), state));
  const auto s = operator_execution_build_summary(home.path(), e);
  EXPECT_TRUE(s.plan_present);
  EXPECT_EQ(s.total_tasks, 4u);
  EXPECT_EQ(operator_execution_build_counters(home.path(), "build-1"),
            (ExecutionBuildCounters{1, 4, 2, std::string("b")}));
  EXPECT_EQ(operator_execution_build_counters(home.path(), "absent"), ExecutionBuildCounters{});

  // An empty plan differs from an absent one: the counts are zero in both, but plan_present is
  // true here.
  const auto empty = operator_execution_build_summary_of(plan({}));
  EXPECT_TRUE(empty.plan_present);
  EXPECT_EQ(empty.total_tasks, 0u);
  EXPECT_TRUE(empty.actual_agents.empty());
  EXPECT_FALSE(empty.failed_task);
}

}  // namespace
}  // namespace corvane
