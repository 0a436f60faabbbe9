/*
 * Reads the saved state of a build plan and turns it into what an execution reports: live progress
 * per task, a closing summary and the counters handed to the journey. The loader yields nothing
 * when the state cannot be read, and the wrappers that take a home directory then answer with
 * default values. The functions ending in `_of` and the row builders work on a state already in
 * memory, with the current time passed in where ages matter. The summary stops its counters at the
 * 32-bit maximum, while the journey counters wrap.
 */
#include "operator_execution/build.hpp"

#include <algorithm>
#include <limits>

#include "diagnostics/redact.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/saturating.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamping `b` first keeps the 64-bit sum from wrapping. With `a` at 4294967290 and `b` at 10 the
// sum is 4294967300, above the limit, so the result is 4294967295.
std::uint32_t add_saturating(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = std::uint64_t{a} + std::min<std::uint64_t>(b, kU32Max);
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

}  // namespace

// An unusable plan identifier and a state that fails to load give the same empty answer, so
// callers cannot tell the two apart.
std::optional<PlanState> operator_execution_plan_state(const fs::path& home, std::string_view plan_id) {
  auto path = plan_state_path(home, plan_id);
  if (!path) return std::nullopt;
  auto state = plan_state_load(*path);
  if (!state) return std::nullopt;
  return std::move(*state);
}

ExecutionTaskProgress operator_execution_task_row(const PlanTaskStatus& task, std::uint64_t now) {
  ExecutionTaskProgress row;
  row.task_id = task.task_id;
  row.agent = task.agent;
  row.status = std::string(plan_task_state_name(task.status));
  row.phase = task.phase;
  // The reason is redacted here, before the row is copied into progress or written as JSON.
  row.reason = diag_redact_text(task.reason);
  row.attempts = task.attempts;
  row.turns = task.turns;
  row.gate_runs = task.gate_runs;
  row.started_at = task.started_at;
  row.updated_at = task.updated_at;
  row.deadline_at = task.deadline_at;
  row.finished_at = task.finished_at;
  // A finished task stops its clock: started at 100 and finished at 160, it shows 60 however late
  // it is read. A task still open is measured up to `now`, and one never started keeps the
  // default.
  if (task.started_at) row.elapsed_secs = saturating_sub_u64(task.finished_at.value_or(now), *task.started_at);
  if (task.updated_at) row.idle_secs = saturating_sub_u64(now, *task.updated_at);
  // Only a running task can be overdue, and only once its deadline is strictly past; at the
  // deadline second itself it is not.
  row.overdue = task.status == PlanTaskState::Running && task.deadline_at && *task.deadline_at < now;
  return row;
}

ExecutionBuildProgress operator_execution_task_rows(const PlanState& state, std::uint64_t now) {
  ExecutionBuildProgress progress;
  progress.task_progress.reserve(state.tasks.size());
  std::uint64_t succeeded = 0;
  bool any_failed = false;
  for (const auto& task : state.tasks) {
    progress.task_progress.push_back(operator_execution_task_row(task, now));
    if (task.status == PlanTaskState::Succeeded) ++succeeded;
    if (task.status == PlanTaskState::Failed) any_failed = true;
  }
  if (!state.tasks.empty()) {
    // Only succeeded tasks count, and the division rounds down: 2 of 3 gives 200 / 3 = 66. An
    // empty plan skips this, which avoids dividing by zero.
    const std::uint64_t scaled = saturating_mul_u64(succeeded, 100);
    progress.progress_percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / state.tasks.size(), 100));
  }
  // The first running row in plan order becomes the active task, copied so that it stands apart
  // from the list. The match is on the status text, so it depends on the name given to the running
  // state.
  auto running = std::find_if(progress.task_progress.begin(), progress.task_progress.end(),
                              [](const ExecutionTaskProgress& r) { return r.status == "running"; });
  if (running != progress.task_progress.end()) progress.active_task = *running;
  if (progress.active_task && progress.active_task->deadline_at) {
    const std::uint64_t deadline = *progress.active_task->deadline_at;
    // At the deadline second the state is still "active", with zero seconds remaining.
    progress.deadline_state = deadline < now ? "overdue" : "active";
    progress.deadline_remaining_secs = saturating_sub_u64(deadline, now);
  }
  // A failed task ends the plan's clock only when no other task is running; while one runs, only
  // the completed flag does.
  const bool over = progress.active_task ? state.completed : (state.completed || any_failed);
  std::optional<std::uint64_t> last_finish;
  for (const auto& row : progress.task_progress) {
    if (row.finished_at) last_finish = std::max(last_finish.value_or(0), *row.finished_at);
  }
  // For a plan started at 1000 whose last task finished at 1300, a reading at 5000 gives 300 if
  // the plan is over and 4000 if not. Without any finish time, `now` is used even when it is over.
  const std::uint64_t end = over && last_finish ? *last_finish : now;
  progress.plan_elapsed_secs = saturating_sub_u64(end, state.started_at);
  progress.last_activity_age_secs = saturating_sub_u64(now, state.updated_at);
  progress.plan_started_at = state.started_at;
  progress.plan_updated_at = state.updated_at;
  progress.plan_present = true;
  return progress;
}

ExecutionBuildSummary operator_execution_build_summary_of(const PlanState& state) {
  ExecutionBuildSummary summary;
  summary.plan_present = true;
  summary.plan_completed = state.completed;
  summary.total_tasks = state.tasks.size();
  for (const auto& task : state.tasks) {
    // The list of agents tried takes precedence. Without it, the assigned agent counts only if the
    // task was attempted, so an agent that was merely planned is left out.
    if (!task.agents_tried.empty()) {
      summary.actual_agents.insert(summary.actual_agents.end(), task.agents_tried.begin(), task.agents_tried.end());
    } else if (task.attempts > 0 && !task.agent.empty()) {
      summary.actual_agents.push_back(task.agent);
    }
    if (task.status == PlanTaskState::Succeeded) ++summary.completed_tasks;
    // Keeps the first failure in plan order; later ones do not replace it.
    if (task.status == PlanTaskState::Failed && !summary.failed_task) summary.failed_task = task.task_id;
    // A counter that cannot grow further stays at its largest value rather
    // than wrapping to a small one.
    summary.turns_total = add_saturating(summary.turns_total, task.turns);
    summary.gate_runs = add_saturating(summary.gate_runs, task.gate_runs);
    // The first attempt is not a retry: three attempts count as two. The test for zero keeps an
    // unattempted task from wrapping the subtraction.
    summary.retries = add_saturating(summary.retries, task.attempts > 0 ? task.attempts - 1 : 0);
    summary.failovers =
        add_saturating(summary.failovers, task.agents_tried.empty() ? 0 : task.agents_tried.size() - 1);
  }
  // `std::unique` removes only neighbouring duplicates, so the sort must come first. The order in
  // which agents were tried is lost.
  std::stable_sort(summary.actual_agents.begin(), summary.actual_agents.end());
  summary.actual_agents.erase(std::unique(summary.actual_agents.begin(), summary.actual_agents.end()),
                              summary.actual_agents.end());
  return summary;
}

// An execution without a build run and one whose plan state cannot be read both give a default
// summary, without reporting an error.
ExecutionBuildSummary operator_execution_build_summary(const fs::path& home, const OperatorExecution& execution) {
  if (!execution.build_run_id) return {};
  auto state = operator_execution_plan_state(home, *execution.build_run_id);
  if (!state) return {};
  return operator_execution_build_summary_of(*state);
}

ExecutionBuildCounters operator_execution_build_counters_of(const PlanState& state) {
  ExecutionBuildCounters counters;
  counters.total_tasks = state.tasks.size();
  for (const auto& task : state.tasks) {
    if (task.status == PlanTaskState::Succeeded) ++counters.completed_tasks;
    if (task.status == PlanTaskState::Failed && !counters.failed_task) counters.failed_task = task.task_id;
    counters.gate_runs += task.gate_runs;  // wraps, as the journey expects
  }
  return counters;
}

ExecutionBuildCounters operator_execution_build_counters(const fs::path& home, std::string_view build_run_id) {
  auto state = operator_execution_plan_state(home, build_run_id);
  if (!state) return {};
  return operator_execution_build_counters_of(*state);
}

namespace {

constexpr RecordField kTaskProgressFields[] = {
    CORVANE_RECORD_FIELDS(ExecutionTaskProgress, task_id, agent, status, phase, reason, attempts, turns, gate_runs,
                          started_at, updated_at, deadline_at, finished_at, elapsed_secs, idle_secs, overdue)};
constexpr RecordTable<ExecutionTaskProgress> kTaskProgress{
    {.fields = kTaskProgressFields, .name = "ExecutionTaskProgress"}};

}  // namespace

Json execution_task_progress_to_json(const ExecutionTaskProgress& row) {
  return record_to_json(kTaskProgress, row);
}

}  // namespace corvane
