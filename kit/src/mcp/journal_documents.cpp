/*
 * Builds the error and trace documents from the diagnostic journal. Each has a builder that reads
 * the journal under the state home and passes the result to a `_from` builder, which works on data
 * already read and touches no file. mcp_journal_read gathers the data for several views in one go.
 */
#include "mcp/journal_documents.hpp"

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"

namespace corvane {

Json mcp_errors_document(const std::filesystem::path& home, std::size_t maximum,
                         std::optional<std::string> component) {
  DiagnosticEventFilter filter;
  filter.component = std::move(component);
  filter.level = "error";
  // The level filter acts before the bound: with a maximum of 1, a newer info event does not take
  // the place of the newest error.
  return mcp_errors_document_from(diag_read_events(home, maximum, filter));
}

Json mcp_errors_document_from(std::span<const DiagnosticEvent> events) {
  Json errors = Json::array();
  for (const auto& event : events) errors.push_back(diag_event_to_json(event));
  Json doc = Json::object();
  doc["schema"] = kMcpErrorsSchema;
  doc["count"] = events.size();
  doc["errors"] = std::move(errors);
  doc["messages_sanitized"] = true;
  doc["raw_content_included"] = false;
  doc["personal_paths_included"] = false;
  return json_sorted_keys(doc);
}

Json mcp_traces_document(const std::filesystem::path& home, std::size_t maximum) {
  return mcp_traces_document_from(diag_traces(home, maximum));
}

Json mcp_traces_document_from(const std::vector<DiagnosticTrace>& traces) {
  std::size_t stopped = 0;
  std::size_t waiting_human = 0;
  Json list = Json::array();
  for (const auto& trace : traces) {
    // The comparison is exact, so "Stopped" raises neither counter, though its trace is still
    // listed and included in `count`.
    if (trace.status == "stopped" || trace.status == "failed") ++stopped;
    if (trace.status == "waiting_human") ++waiting_human;
    list.push_back(diag_trace_to_json(trace));
  }
  Json doc = Json::object();
  doc["schema"] = kMcpTracesSchema;
  doc["count"] = traces.size();
  doc["stopped_count"] = stopped;
  doc["waiting_human_count"] = waiting_human;
  doc["traces"] = std::move(list);
  doc["analysis"] = "deterministic_first_missing_stage";
  doc["raw_content_included"] = false;
  doc["personal_paths_included"] = false;
  return json_sorted_keys(doc);
}

McpJournalRead mcp_journal_read(const std::filesystem::path& home) {
  McpJournalRead read;
  read.now = unix_now_secs();
  read.windows = diag_read_windows(home, kDiagReadMax);
  // Needs `windows` filled first, since the receipts are looked up from its recent events.
  read.receipts = diag_terminal_receipts(home, read.windows.recent);
  return read;
}

}  // namespace corvane
