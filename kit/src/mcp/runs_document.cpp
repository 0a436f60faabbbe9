/*
 * Collects what the state home knows about runs into one document: diagnostic summaries, pilot
 * receipts, plan states, journeys and work plans. The first four arrive as lists already read and
 * are turned into rows; work plans are found here by scanning the run folders. The row builders
 * reduce identifiers and redact or bound free text before it enters the document. `maximum`
 * applies to each list separately, so the document can hold several times that many rows.
 */
#include "mcp/runs_document.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "diagnostics/redact.hpp"
#include "diagnostics_views/summaries.hpp"
#include "journey/queries.hpp"
#include "mcp/conventions.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

std::uint64_t unix_secs(fs::file_time_type time) {
  const auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A time before 1970 becomes 0. Cast directly, a negative value would wrap to a huge number and
  // sort as the newest file.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

Json task_row(const PlanTaskStatus& task) {
  Json row = Json::object();
  row["agent"] = mcp_identifier(task.agent);
  row["attempts"] = task.attempts;
  row["execution_profile_id"] = mcp_identifier(task.vendor);
  row["gate_runs"] = task.gate_runs;
  row["id"] = mcp_identifier(task.task_id);
  // The reason is free text, so it is redacted, whereas the fields with identifiers are reduced to
  // identifier form.
  row["reason"] = diag_redact_text(task.reason);
  row["status"] = plan_task_state_name(task.status);
  row["turns"] = task.turns;
  return row;
}

}  // namespace

Json mcp_receipt_row(PilotReceipt receipt) {
  Json row = Json::object();
  row["agent"] = mcp_identifier(receipt.agent);
  row["finished_at"] = receipt.finished_at;
  row["gate_runs"] = receipt.gate_runs;
  row["project"] = mcp_bounded_text(receipt.project, 100);
  row["reason"] = mcp_identifier(receipt.reason);
  row["run_id"] = mcp_identifier(receipt.run_id);
  row["success"] = receipt.success;
  row["turns"] = receipt.turns;
  return row;
}

Json mcp_plan_state_row(PlanState state) {
  Json tasks = Json::array();
  for (const auto& task : state.tasks) tasks.push_back(task_row(task));
  Json row = Json::object();
  row["completed"] = state.completed;
  // `state` is this function's own copy, so moving the digest out leaves the caller's plan state
  // intact.
  row["execution_policy_sha256"] = std::move(state.execution_policy_sha256);
  row["project"] = mcp_bounded_text(state.project, 100);
  row["run_id"] = mcp_identifier(state.run_id);
  row["started_at"] = state.started_at;
  row["tasks"] = std::move(tasks);
  row["updated_at"] = state.updated_at;
  return row;
}

Json mcp_journey_row(JourneyState journey) { return mcp_journey_row_at(std::move(journey), unix_now_secs()); }

Json mcp_journey_row_at(JourneyState journey, std::uint64_t now) {
  Json row = Json::object();
  row["schema"] = journey.schema;
  row["journey_id"] = mcp_identifier(journey.journey_id);
  row["project_id"] = mcp_identifier(journey.project_id);
  row["consultation_run_id"] = mcp_identifier(journey.consultation_run_id);
  row["status"] = mcp_identifier(journey.status);
  row["build_run_id"] = mcp_optional_identifier(journey.build_run_id);
  row["failed_task"] = mcp_optional_identifier(journey.failed_task);
  row["created_at"] = journey.created_at;
  row["updated_at"] = journey.updated_at;
  row["expires_at"] = journey.expires_at;
  // Only a journey still in "consulted" can expire, and a `now` of 0 turns the check off. The
  // limit itself is still valid: with `expires_at` 1000, the row says false at 1000 and true at
  // 1001.
  row["expired"] = journey.status == "consulted" && now != 0 && now > journey.expires_at;
  row["completed_tasks"] = journey.completed_tasks;
  row["total_tasks"] = journey.total_tasks;
  row["gate_runs"] = journey.gate_runs;
  // Null marks a journey without a reason, as distinct from one whose reason is empty.
  row["reason"] = journey.reason ? Json(diag_redact_text(*journey.reason)) : Json(nullptr);
  row["digests"] = {{"spec_sha256", journey.spec_sha256},
                    {"task_sha256", journey.task_sha256},
                    {"team_sha256", journey.team_sha256}};
  row["raw_content_included"] = false;
  row["personal_paths_included"] = false;
  row["tmux_targets_included"] = false;
  return json_sorted_keys(row);
}

// Lists work plan files by name, type, size and time without opening them. Errors are handled
// where they occur: without a readable "runs" folder the list is empty, a bad run folder or file
// is skipped, and a walk that breaks off keeps what it has found.
std::vector<WorkPlanCandidate> mcp_work_plan_candidates(const fs::path& home) {
  std::vector<WorkPlanCandidate> candidates;
  std::error_code ec;
  fs::directory_iterator runs(home / "runs", ec);
  if (ec) return candidates;
  for (; runs != fs::directory_iterator(); runs.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // Looks at the entry itself instead of following it, so a link to a folder is not entered and
    // the scan stays inside the home.
    const auto kind = runs->symlink_status(kind_ec);
    if (kind_ec || !fs::is_directory(kind)) continue;
    // The reduced name is just for display and may differ from the folder's. The candidate also
    // carries the full path, which is what finds the file again.
    std::string run_id = mcp_identifier(text_utf8_lossy(runs->path().filename().native()));
    if (run_id.empty()) continue;
    std::error_code list_ec;
    fs::directory_iterator files(runs->path(), list_ec);
    if (list_ec) continue;
    for (; files != fs::directory_iterator(); files.increment(list_ec)) {
      if (list_ec) break;
      const std::string name = text_utf8_lossy(files->path().filename().native());
      if (!name.starts_with("work-plan-") || !name.ends_with(".json")) continue;
      std::error_code meta_ec;
      const auto status = files->symlink_status(meta_ec);
      // Links are refused here too, before the size and time are read, because those two calls
      // would follow them.
      if (meta_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
      const auto size = files->file_size(meta_ec);
      // A file of exactly the maximum size is still accepted.
      if (meta_ec || size > kMcpWorkPlanMaxBytes) continue;
      const auto modified = files->last_write_time(meta_ec);
      if (meta_ec) continue;
      candidates.push_back({run_id, unix_secs(modified), files->path()});
    }
  }
  // Times are whole seconds, so ties are likely; the stable sort leaves tied files in the order
  // the walk met them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WorkPlanCandidate& a, const WorkPlanCandidate& b) { return a.modified_at > b.modified_at; });
  return candidates;
}

Json mcp_runs_document(const fs::path& home, std::size_t maximum) {
  return mcp_runs_document_from(home, maximum, diag_run_summaries(home, maximum), pilot_list_receipts(home, maximum),
                                plan_state_list_files(home, maximum), journey_list_states(home, maximum));
}

Json mcp_runs_document_from(const fs::path& home, std::size_t maximum, const std::vector<RunSummary>& summaries,
                            std::span<const PilotReceipt> receipts, std::span<const PlanState> plan_states,
                            std::span<const JourneyState> journeys) {
  // Takes the start of a span without copying its elements. The list's own size is part of the
  // minimum because first() must not be asked for more than there is: 3 receipts with a maximum of
  // 20 give 3.
  const auto first = [maximum](auto list, std::size_t cap = SIZE_MAX) {
    return list.first(std::min({list.size(), maximum, cap}));
  };
  Json diagnostic_runs = Json::array();
  // Summaries are not cut here, so a caller that supplies its own list must bound it beforehand.
  for (const auto& summary : summaries) diagnostic_runs.push_back(diag_run_summary_to_json(summary));
  Json receipt_rows = Json::array();
  for (const auto& receipt : first(receipts)) receipt_rows.push_back(mcp_receipt_row(receipt));
  Json plans = Json::array();
  for (const auto& state : first(plan_states)) plans.push_back(mcp_plan_state_row(state));
  Json journey_rows = Json::array();
  for (const auto& journey : first(journeys, kJourneyListMax)) journey_rows.push_back(mcp_journey_row(journey));
  // Newest first, and a file is only opened while rows are still wanted.
  Json work_plans = Json::array();
  // The limit below is tested after a row is added, so a maximum of 0 has to be stopped here or
  // one row would get in.
  if (maximum > 0) {
    for (auto& candidate : mcp_work_plan_candidates(home)) {
      // A file that yields no identity does not use up a place: with a maximum of 2 and an
      // unusable newest file, the second and third are taken.
      if (auto row = mcp_work_plan_identity(std::move(candidate))) work_plans.push_back(std::move(*row));
      if (work_plans.size() >= maximum) break;
    }
  }
  Json doc = Json::object();
  doc["schema"] = kMcpRunsSchema;
  doc["diagnostic_runs"] = std::move(diagnostic_runs);
  doc["pilot_receipts"] = std::move(receipt_rows);
  doc["plan_states"] = std::move(plans);
  doc["journeys"] = std::move(journey_rows);
  doc["work_plans"] = std::move(work_plans);
  doc["raw_prompts_included"] = false;
  doc["raw_outputs_included"] = false;
  doc["gate_outputs_included"] = false;
  return json_sorted_keys(doc);
}

}  // namespace corvane
