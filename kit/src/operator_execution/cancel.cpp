/*
 * Ends executions, either at once or by asking a running one to stop. A cancellation decides on an
 * unlocked read of the record: an authorized or paused execution is closed directly, and one in
 * another unfinished state gets stop markers and a record update. Direct closing and ordinary
 * finishing meet in finish, which rewrites the record and then, if something was written, removes
 * the stop marker, journals the end and appends a usage observation. Journey and request changes
 * come before the rewrite, journal and ledger writes after it.
 */
#include "operator_execution/cancel.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "diagnostics/journal.hpp"
#include "diagnostics/redact.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/checks.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "subscription/snapshot.hpp"
#include "usage_ledger/ledger.hpp"
#include "workplan/state.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Guards the function returned by cancel_hook; take it around each access. As a local static it is
// built on first use, whatever the initialisation order of other files.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& cancel_hook() {
  static std::function<void()> hook;
  return hook;
}

// Calls a copy once the mutex is released. A hook can then replace or remove itself without
// deadlocking, and a replacement from another thread cannot destroy the function while it runs.
void run_cancel_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = cancel_hook();
  }
  if (hook) hook();
}

// Holds views and owns nothing, so what it is filled with must outlive it; level and code come
// from literals.
struct EndState {
  std::string_view status;
  std::string_view level;
  std::string_view code;
};

// Success wins over the reason; without it the reason's text separates cancelled from failed. The
// cancellation depends on this: kOperatorCancelledReason, "execution annulee", contains the
// searched word, and rewording it without that word would close cancelled executions as failed.
EndState end_state(bool success, std::optional<std::string_view> reason) {
  if (success) return {operator_execution_status::succeeded, "info", "operator_headless_succeeded"};
  // Byte for byte on the reason as received: "Annulee" or an accented e
  // does not count.
  if (reason && reason->find("annulee") != std::string_view::npos) {
    return {operator_execution_status::cancelled, "warning", "operator_headless_cancelled"};
  }
  return {operator_execution_status::failed, "warning", "operator_headless_failed"};
}

// The locked change of a finishing. With `keep_terminal` (the cancellation,
// which decided on an unlocked read) a record that has ended since is left
// as it ended.
Result<OperatorExecutionRewrite> close_locked(const fs::path& home, const std::string& id, const EndState& end,
                                              std::optional<std::string_view> reason, bool keep_terminal) {
  return operator_execution_rewrite(home, id, keep_terminal, [&](OperatorExecution& execution) {
    execution.status = std::string(end.status);
    execution.stage = std::string(end.status);
    if (reason) {
      // What is stored is redacted, whereas end_state has already judged the raw text, so
      // redaction cannot change the outcome.
      execution.reason = diag_redact_text(*reason);
    } else {
      // A finishing without a reason clears an earlier one, so a success does not keep the text of
      // a previous pause or error.
      execution.reason.reset();
    }
    execution.finished_at = unix_now_secs();
    execution.updated_at = unix_now_secs();
  });
}

// Joins in list order without sorting: "a" and "b" give "a+b", and an empty list gives an empty
// string.
std::string join_agents(const std::vector<std::string>& agents) {
  std::string out;
  for (const auto& a : agents) {
    if (!out.empty()) out += '+';
    out += a;
  }
  return out;
}

// Runs on the record as just written, because the finish time, terminal status and gate result are
// taken from it.
void record_usage(const fs::path& home, const OperatorExecution& execution) {
  const ExecutionBuildSummary summary = operator_execution_build_summary(home, execution);
  UsageObservationInput input;
  // Agents that really worked on the build take precedence. The selected ones stand in when there
  // is no plan state or when it names no agent.
  input.agents = summary.plan_present && !summary.actual_agents.empty() ? summary.actual_agents
                                                                        : execution.selected_agents;
  input.arrangement = join_agents(input.agents);
  input.project_id = execution.project_id;
  // Takes the most specific run there is: the build, else the consultation, else the execution
  // itself.
  input.run_id = execution.build_run_id.value_or(execution.consultation_run_id.value_or(execution.execution_id));
  input.execution_id = execution.execution_id;
  input.intent = execution.intent;
  input.task_class = "hard";
  input.started_at = execution.started_at;
  input.finished_at = execution.finished_at;
  input.turns_total = summary.turns_total;
  input.gate_runs = summary.gate_runs;
  // The first launch is not a retry, and the test for 0 keeps the unsigned subtraction from
  // wrapping. Three launches plus 2 task retries give 4. The sum is made in 64 bits so that the
  // clamp below sees the true total.
  const std::uint64_t retries =
      std::uint64_t{execution.launch_attempts > 0 ? execution.launch_attempts - 1 : 0} + summary.retries;
  input.retries = static_cast<std::uint32_t>(std::min<std::uint64_t>(retries, std::numeric_limits<std::uint32_t>::max()));
  input.failovers = summary.failovers;
  input.human_interventions = 1;
  input.terminal_status = execution.status;
  // Follows from the final status alone; the gate run count plays no part.
  input.gate_success = execution.status == operator_execution_status::succeeded;
  input.monthly_cost_status = operator_execution_monthly_cost_status(home, input.agents);
  input.token_kind = "unknown";
  input.surface = "operator";
  (void)usage_append_observation(home, input,
                                 UsageComparisonContext{execution.task_sha256, execution.project_contract_sha256});
}

// Steps after a written finishing; none of them can turn it into a failure.
void after_close(const fs::path& home, const std::string& id, const OperatorExecution& execution,
                 const EndState& end, std::optional<std::string_view> reason) {
  // The error code overload keeps a failed removal from throwing, and a marker that was never
  // written is no error either.
  std::error_code ignored;
  // The file of the trimmed identifier, the one the record was written under.
  fs::remove(operator_execution_stop_path(home, id), ignored);
  // A given reason is the message even for a success; the fixed texts serve only when there is
  // none.
  const std::string_view message =
      reason ? *reason : (end.status == operator_execution_status::succeeded ? kOperatorSucceededMessage : kOperatorUnsuccessfulMessage);
  operator_execution_journal(home, execution, end.level, end.code, execution.status, message, true, false);
  record_usage(home, execution);
}

// Common end of finishing and cancelling. The outcome is settled from the raw reason before the
// record is touched, and an invalid identifier returns before any write.
Result<OperatorExecution> finish(const fs::path& home, std::string_view execution_id, bool success,
                                 std::optional<std::string_view> reason, bool keep_terminal) {
  const EndState end = end_state(success, reason);
  auto id = operator_execution_validate_identifier(execution_id, "execution");
  if (!id) return std::unexpected(id.error());
  auto closed = close_locked(home, *id, end, reason, keep_terminal);
  if (!closed) return std::unexpected(closed.error());
  // Nothing is written when keep_terminal met a record that had already ended. If an execution
  // succeeds between the cancellation's read and this rewrite, the caller gets the succeeded
  // record back, and no second journal event or usage observation is produced.
  if (closed->written) after_close(home, *id, closed->record, end, reason);
  return std::move(closed->record);
}

// The marker may be the first file in its folder, so the missing folders below home are made
// first.
Result<void> write_marker_into(const fs::path& home, const fs::path& path) {
  if (auto made = ensure_dirs_below(home, path.parent_path()); !made) return std::unexpected(made.error().display());
  return operator_execution_write_stop_marker(path);
}

}  // namespace

Result<void> operator_execution_write_stop_marker(const fs::path& path) {
  // In place, never through a link: the executor's folder is writable by
  // others than us. No flush: the executor polls the file, not the disk.
  if (auto written = write_file_in_place(path, kOperatorStopMarker, 0600, false); !written) {
    return std::unexpected(written.error().display());
  }
  return {};
}

std::vector<std::string> operator_execution_cloud_agents(const std::vector<std::string>& agents) {
  std::vector<std::string> cloud;
  for (const auto& a : agents) {
    if (usage_is_cloud_agent(a)) cloud.push_back(a);
  }
  return cloud;
}

// The least certain agent decides for the whole list: one unknown cost makes it "unknown",
// otherwise one range makes it "range". An exact and a range cost give "range"; adding an agent
// absent from the snapshot gives "unknown".
std::string operator_execution_monthly_cost_status(const fs::path& home, const std::vector<std::string>& agents) {
  const auto cloud = operator_execution_cloud_agents(agents);
  // Without a cloud agent the answer needs no subscription data, so an unreadable snapshot does
  // not matter here.
  if (cloud.empty()) return "not_applicable";
  auto snapshot = subscription_read_snapshot(home);
  if (!snapshot) return "unknown";
  const SubscriptionSnapshot costed = subscription_monthly_cost(home, std::move(*snapshot));
  bool range = false;
  for (const auto& agent : cloud) {
    auto hit = std::find_if(costed.observations.begin(), costed.observations.end(),
                            [&](const SubscriptionObservation& o) { return o.agent_id == agent; });
    if (hit == costed.observations.end()) return "unknown";
    switch (hit->monthly_cost.status) {
      case MonthlyCostStatus::Unknown:
        return "unknown";
      case MonthlyCostStatus::RangeCatalog:
        // Noted without returning, since a later agent may still turn the answer into "unknown".
        range = true;
        break;
      case MonthlyCostStatus::ExactCatalog:
      case MonthlyCostStatus::UserDeclared:
      case MonthlyCostStatus::Free:
        break;
    }
  }
  return range ? "range" : "known";
}

void operator_execution_journal(const fs::path& home, const OperatorExecution& execution, std::string_view level,
                                std::string_view code, std::string_view state, std::string_view message,
                                bool terminal, bool retryable) {
  (void)diag_record_run_event(home, {kOperatorExecutorComponent, level, code, state, message, execution.execution_id,
                                     execution.project_id, terminal, retryable, execution.expires_at});
}

Result<OperatorExecution> operator_execution_finish(const fs::path& home, std::string_view execution_id,
                                                    bool success, std::optional<std::string_view> reason) {
  // Passing false lets this rewrite a record that has already ended, and the steps after closing
  // then run again.
  return finish(home, execution_id, success, reason, false);
}

Result<OperatorExecution> operator_execution_cancel(const fs::path& home, std::string_view execution_id) {
  auto loaded = operator_execution_load(home, execution_id);
  // Whatever made the load fail, the caller receives the one not-found message.
  if (!loaded) return std::unexpected(std::string(kOperatorExecutionNotFound));
  const OperatorExecution& e = *loaded;
  if (operator_execution_is_terminal(e)) return std::move(*loaded);
  run_cancel_hook();
  using namespace operator_execution_status;
  // Here the request is declined before the record is closed. The result of declining is ignored,
  // so a request that can no longer be declined does not keep the execution open.
  if (e.status == authorized) {
    (void)operator_request_decline(home, e.request_id, e.request_sha256, kOperatorDeclineReason);
    return finish(home, e.execution_id, false, kOperatorCancelledReason, true);
  }
  // The journey is involved only when both a consultation and a build exist; a paused execution
  // lacking either is simply closed.
  if (e.status == paused) {
    if (e.consultation_id && e.build_run_id) {
      // If the plan state cannot be read the counters are all zero with no failed task, and the
      // cancellation still goes ahead.
      const ExecutionBuildCounters counters = operator_execution_build_counters(home, *e.build_run_id);
      std::optional<std::string_view> failed;
      // This view borrows from counters, which must stay alive until journey_cancel_build returns.
      if (counters.failed_task) failed = *counters.failed_task;
      // The journey goes first. If the closing after it fails, the record is still paused, so a
      // repeated cancel comes back through this branch and relies on the check below to get past a
      // journey that is already cancelled.
      auto journey = journey_cancel_build(home, *e.consultation_id, *e.build_run_id, counters.completed_tasks,
                                          counters.total_tasks, counters.gate_runs, failed);
      if (!journey) {
        // An earlier cancel whose finishing failed left the journey
        // cancelled for this very build: close the execution now.
        if (!journey_load_cancelled_build(home, *e.consultation_id, *e.build_run_id))
          return std::unexpected(journey.error());
      }
    }
    return finish(home, e.execution_id, false, kOperatorCancelledReason, true);
  }
  // In the remaining states the execution is asked to stop instead of being closed here. The
  // marker is written before the record is updated, so a failed write returns with the record
  // unchanged.
  if (auto written = write_marker_into(home, operator_execution_stop_path(home, e.execution_id)); !written) {
    return std::unexpected(written.error());
  }
  // The build watches a stop file of its own, so it needs a second marker, also before the record
  // changes.
  if (e.build_run_id) {
    auto plan_stop = plan_stop_path(home, *e.build_run_id);
    if (!plan_stop) return std::unexpected(plan_stop.error());
    if (auto written = write_marker_into(home, *plan_stop); !written) return std::unexpected(written.error());
  }
  // Re-reads under the locks and leaves an execution that ended meanwhile.
  return operator_execution_update(home, execution_id);
}

void operator_execution_cancel_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  cancel_hook() = std::move(hook);
}

}  // namespace corvane
