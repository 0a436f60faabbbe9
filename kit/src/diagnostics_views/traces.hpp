#pragma once
// Run traces: for each run seen in the newest events, where it stands on its
// road, what holds or ended it and what to check next. Rebuilt on every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics_views/receipts.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDiagTraceSchema = "corvane-diagnostic-trace-v1";
inline constexpr std::size_t kDiagTraceMax = 50;

struct DiagnosticTraceStep {
  std::string stage;
  std::string label;
  std::string status;  // "failed", "completed", "observed" or the event's state
  std::string code;
  std::uint64_t timestamp = 0;
  std::optional<std::string> agent;
};

struct DiagnosticTrace {
  std::string schema{kDiagTraceSchema};
  std::string trace_id;
  std::optional<std::string> project_id;
  std::string component;
  std::string status;  // running, waiting_human, completed, stopped, failed
  std::string current_stage;
  std::string current_stage_label;
  std::optional<std::string> expected_next_stage;
  std::optional<std::string> expected_next_label;
  std::string stop_reason;
  std::string next_action;
  std::string confidence;
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> deadline_at;
  bool stale = false;
  bool terminal = false;
  std::uint64_t event_count = 0;
  std::vector<DiagnosticTraceStep> steps;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;
  std::optional<DiagnosticTerminalReceipt> terminal_receipt;
};

// Newest first (updated_at descending, then trace_id), at most
// min(max(limit, 1), 50).
std::vector<DiagnosticTrace> diag_traces(const std::filesystem::path& home, std::size_t limit);
std::vector<DiagnosticTrace> diag_traces_from(const std::vector<DiagnosticEvent>& window,
                                              const TerminalReceiptMap& receipts, std::uint64_t now,
                                              std::size_t limit);

// One run: its trace, closed by its receipt when there is one.
std::optional<DiagnosticTrace> diag_run_trace(const TerminalReceiptMap& receipts, std::string_view run_id,
                                              std::vector<DiagnosticEvent> events, std::uint64_t now);
// Nothing for an empty run, or for a delivery run that did not stop on a
// missing prerequisite.
std::optional<DiagnosticTrace> diag_build_trace(std::string_view run_id, std::vector<DiagnosticEvent> events,
                                                std::uint64_t now);
void diag_trace_apply_receipt(DiagnosticTrace& trace, const DiagnosticTerminalReceipt* receipt);

// Keys in declared order; terminal_receipt left out when absent.
Json diag_trace_to_json(const DiagnosticTrace& trace);

}  // namespace corvane
