/*
 * Folds the newest journal events into one row per run and a few counters, then turns both into
 * JSON. The entry points that take a home directory read one window and hand it to the pure
 * functions, which also accept a ready window and a given time. The window must come newest first:
 * runs are folded from its back to its front, and the statistics take the latest times from its
 * front. Receipts are applied after the folding and before staleness and order are settled,
 * because they can change both.
 */
#include "diagnostics_views/summaries.hpp"

#include <algorithm>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

bool counts_as_terminal(const DiagnosticEvent& event) {
  // A settled contribution ends the agent's part, not the run.
  return event.terminal && event.code != "agent_settled";
}


}  // namespace

std::vector<RunSummary> diag_summarize_runs(const std::vector<DiagnosticEvent>& window,
                                            const TerminalReceiptMap& receipts, std::uint64_t now,
                                            std::size_t limit) {
  std::vector<RunSummary> runs;
  // The keys are views into the run ids held by window, which stays unchanged here. The values are
  // positions and not pointers, since push_back may move the rows.
  std::unordered_map<std::string_view, std::size_t> index;
  for (auto it = window.rbegin(); it != window.rend(); ++it) {
    const DiagnosticEvent& event = *it;
    if (!event.run_id) continue;
    auto [slot, created] = index.try_emplace(*event.run_id, runs.size());
    if (created) {
      RunSummary s;
      s.run_id = *event.run_id;
      s.project_id = event.project_id;
      s.component = event.component;
      s.state = event.state;
      s.last_code = event.code;
      s.last_message = event.message;
      s.started_at = s.updated_at = event.timestamp;
      s.deadline_at = event.deadline_at;
      // The first event's error is counted here and later ones in the else branch, so no event
      // counts twice.
      s.error_count = event.level == "error" ? 1 : 0;
      s.terminal = counts_as_terminal(event);
      runs.push_back(std::move(s));
    } else if (event.level == "error") {
      ++runs[slot->second].error_count;
    }
    RunSummary& s = runs[slot->second];
    s.started_at = std::min(s.started_at, event.timestamp);
    if (event.deadline_at) s.deadline_at = std::max(s.deadline_at.value_or(0), *event.deadline_at);
    // With equal timestamps the event nearer the front of the window wins. state is replaced even
    // by an absent one, while project_id keeps its last known value.
    if (event.timestamp >= s.updated_at) {
      s.updated_at = event.timestamp;
      s.component = event.component;
      s.last_code = event.code;
      s.last_message = event.message;
      s.state = event.state;
      s.terminal = counts_as_terminal(event);
      if (event.project_id) s.project_id = event.project_id;
    }
  }

  for (RunSummary& s : runs) {
    if (auto r = receipts.find(s.run_id); r != receipts.end()) {
      s.state = r->second.status;
      s.updated_at = std::max(s.updated_at, r->second.finished_at);
      s.terminal = true;
      s.terminal_receipt = r->second;
    }
    // Needs the terminal flag set by the receipt first, so a run closed by a receipt is not stale.
    // A deadline equal to now has not passed yet.
    s.stale = !s.terminal && s.deadline_at && *s.deadline_at < now;
  }

  std::stable_sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.run_id < b.run_id;
  });
  // A limit of 0 gives one row and 100 gives 50; the min with the size keeps resize from adding
  // blank rows when there are fewer runs.
  runs.resize(std::min(runs.size(), std::clamp<std::size_t>(limit, 1, kDiagSummaryMax)));
  return runs;
}

DiagnosticStats diag_compute_stats(const std::vector<DiagnosticEvent>& window, std::uint64_t bounded_files) {
  DiagnosticStats stats;
  stats.events_in_window = window.size();
  for (const DiagnosticEvent& event : window) {
    if (event.level == "error") {
      ++stats.error_events;
      // The first error met is the newest, so later ones must not overwrite it.
      if (!stats.latest_error_at) stats.latest_error_at = event.timestamp;
    } else if (event.level == "warning") {
      ++stats.warning_events;
    }
  }
  if (!window.empty()) stats.latest_at = window.front().timestamp;
  stats.bounded_files = bounded_files;
  return stats;
}

std::vector<RunSummary> diag_run_summaries(const fs::path& home, std::size_t limit) {
  const auto window = diag_read_events(home, kDiagReadMax);
  return diag_summarize_runs(window, diag_terminal_receipts(home, window), unix_now_secs(), limit);
}

std::uint64_t diag_bounded_files(const fs::path& home) {
  std::uint64_t files = 0;
  for (const fs::path& file : {diag_current_file(home), diag_older_file(home)}) {
    // The error_code overload makes a file that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) ++files;
  }
  return files;
}

DiagnosticStats diag_stats(const fs::path& home) {
  return diag_compute_stats(diag_read_events(home, kDiagReadMax), diag_bounded_files(home));
}

namespace {

// A field missing from this list is not written to the JSON.
constexpr RecordField kSummaryFields[] = {
    CORVANE_RECORD_FIELDS(RunSummary, run_id, project_id, component, state, last_code, last_message, started_at,
                          updated_at, deadline_at, stale, terminal, error_count),
    // Only when the run has its receipt.
    record_field<&RunSummary::terminal_receipt>("terminal_receipt", kDiagTerminalReceiptWritten, kFieldOmitEmpty)};
constexpr RecordTable<RunSummary> kSummary{{.fields = kSummaryFields, .name = "RunSummary"}};

constexpr RecordField kStatsFields[] = {
    CORVANE_RECORD_FIELDS(DiagnosticStats, events_in_window, window_limit, error_events, warning_events, latest_at,
                          latest_error_at, bounded_files, max_event_file_bytes)};
constexpr RecordTable<DiagnosticStats> kStats{{.fields = kStatsFields, .name = "DiagnosticStats"}};

}  // namespace

Json diag_run_summary_to_json(const RunSummary& s) { return record_to_json(kSummary, s); }

Json diag_stats_to_json(const DiagnosticStats& s) { return record_to_json(kStats, s); }

}  // namespace corvane
