/*
 * Builds the terminal receipts of a run: proof of how and when its Operator execution ended. The
 * main function lists the stored executions and drops each one that fails a check, going from
 * tests on the record itself to a reload, the journal events and, for a success, the journey. A
 * single doubt means no receipt, so callers must take an absent entry as "not proven" and not as
 * "still running".
 */
#include "diagnostics_views/receipts.hpp"

#include "journey/queries.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"

namespace corvane {

namespace {

constexpr RecordField kReceiptFields[] = {
    CORVANE_RECORD_FIELDS(DiagnosticTerminalReceipt, execution_id, request_id, status, finished_at)};
constexpr RecordTable<DiagnosticTerminalReceipt> kTerminalReceipt{
    {.fields = kReceiptFields, .name = "DiagnosticTerminalReceipt"}};

}  // namespace

Json diag_terminal_receipt_to_json(const DiagnosticTerminalReceipt& receipt) {
  return record_to_json(kTerminalReceipt, receipt);
}

namespace {

// Also used on the stage, through the equality test in the caller: a status of "failed" with a
// stage of "done" is refused.
bool is_end_status(std::string_view status) {
  return status == "failed" || status == "succeeded" || status == "cancelled";
}

// The run's events agree with the execution: its project, and nothing at
// or after the end that speaks of an error or another ending.
bool events_agree(const OperatorExecution& e, const std::vector<DiagnosticEvent>& events) {
  // Stays false when no event of the run names a project, so an empty window confirms nothing.
  bool own_project = false;
  for (const auto& event : events) {
    if (event.run_id != e.request_id) continue;
    if (event.project_id) {
      if (*event.project_id != e.project_id) return false;
      own_project = true;
    }
    // The bound is inclusive: an error in the same second as the end counts against it. The caller
    // must have checked that finished_at is set.
    if (event.timestamp >= *e.finished_at) {
      if (event.level == "error") return false;
      if (event.state && (*event.state == "revoked" || *event.state == "declined" || *event.state == "cancelled" ||
                          *event.state == "failed")) {
        return false;
      }
    }
  }
  return own_project;
}

bool journey_confirms_success(const std::filesystem::path& home, const OperatorExecution& e) {
  if (!e.consultation_id) return false;
  auto journey = journey_load(home, *e.consultation_id);
  if (!journey) return false;
  const JourneyState& j = *journey;
  if (j.journey_id != *e.consultation_id || j.project_id != e.project_id) return false;
  if (j.operator_request_id != e.request_id || j.operator_request_sha256 != e.request_sha256) return false;
  if (j.task_sha256 != e.task_sha256) return false;
  if (!e.consultation_run_id || *e.consultation_run_id != j.consultation_run_id) return false;
  // The journey may not have changed after the execution ended; equal times pass.
  if (*e.finished_at < j.updated_at) return false;
  if (e.intent == "consult_only") return j.status == "consulted" && !e.build_run_id;
  // Requiring total_tasks above zero keeps an empty plan, 0 of 0, from counting as complete.
  return j.status == "succeeded" && e.build_run_id == j.build_run_id && j.total_tasks > 0 &&
         j.total_tasks == j.completed_tasks && j.gate_runs > 0 && !j.failed_task;
}

}  // namespace

TerminalReceiptMap diag_terminal_receipts(const std::filesystem::path& home,
                                          const std::vector<DiagnosticEvent>& events) {
  TerminalReceiptMap receipts;
  const auto executions = operator_execution_list(home, kOperatorExecutionListMax);
  // A full page may hide older executions of the same requests: no receipt
  // can be proven unique then.
  if (executions.size() >= kOperatorExecutionListMax) return receipts;
  std::map<std::string, std::size_t, std::less<>> per_request;
  // Counted before any filtering, so even an unfinished second execution makes the request
  // ambiguous.
  for (const auto& e : executions) ++per_request[e.request_id];
  const std::uint64_t now = unix_now_secs();
  for (const auto& e : executions) {
    if (!e.finished_at) continue;
    if (!is_end_status(e.status) || e.stage != e.status) continue;
    if (per_request[e.request_id] != 1) continue;
    if (!(e.created_at <= *e.finished_at && *e.finished_at <= e.updated_at && e.updated_at <= now)) continue;
    // A record that changed between the listing and this second read no longer equals e and is
    // skipped.
    auto reloaded = operator_execution_load(home, e.execution_id);
    if (!reloaded || !(*reloaded == e)) continue;
    if (!events_agree(e, events)) continue;
    if (e.status == "succeeded" && !journey_confirms_success(home, e)) continue;
    receipts[e.request_id] = DiagnosticTerminalReceipt{e.execution_id, e.request_id, e.status, *e.finished_at};
  }
  return receipts;
}

}  // namespace corvane
