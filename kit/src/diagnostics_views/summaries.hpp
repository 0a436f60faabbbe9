#pragma once
// Run summaries and journal statistics: read-only views of the newest 200
// events, recomputed on every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics_views/receipts.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::size_t kDiagSummaryMax = 50;

// One run as seen through the window.
struct RunSummary {
  std::string run_id;
  std::optional<std::string> project_id;  // of the latest event that has one
  std::string component;                  // of the latest event
  std::optional<std::string> state;       // of the latest event, or the receipt's status
  std::string last_code;
  std::string last_message;
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> deadline_at;  // the largest of the run's deadlines
  bool stale = false;     // not terminal, and its deadline has passed
  bool terminal = false;  // latest event terminal (and not "agent_settled"), or a receipt
  std::uint64_t error_count = 0;
  std::optional<DiagnosticTerminalReceipt> terminal_receipt;
};

struct DiagnosticStats {
  std::uint64_t events_in_window = 0;
  std::uint64_t window_limit = kDiagReadMax;
  std::uint64_t error_events = 0;
  std::uint64_t warning_events = 0;
  std::optional<std::uint64_t> latest_at;
  std::optional<std::uint64_t> latest_error_at;
  std::uint64_t bounded_files = 0;  // how many of the two journal files exist
  std::uint64_t max_event_file_bytes = kDiagRotateBytes;
};

// Newest first (updated_at descending, then run_id ascending), at most
// min(max(limit, 1), 50).
std::vector<RunSummary> diag_run_summaries(const std::filesystem::path& home, std::size_t limit);
DiagnosticStats diag_stats(const std::filesystem::path& home);

// The same from a window already read (newest first), the receipts and the
// current time in Unix seconds.
std::vector<RunSummary> diag_summarize_runs(const std::vector<DiagnosticEvent>& window,
                                            const TerminalReceiptMap& receipts, std::uint64_t now,
                                            std::size_t limit);
DiagnosticStats diag_compute_stats(const std::vector<DiagnosticEvent>& window, std::uint64_t bounded_files);
// How many of the journal's two generations exist as regular files.
std::uint64_t diag_bounded_files(const std::filesystem::path& home);

Json diag_run_summary_to_json(const RunSummary& summary);
Json diag_stats_to_json(const DiagnosticStats& stats);

}  // namespace corvane
