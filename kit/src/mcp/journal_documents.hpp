#pragma once
// The two documents read straight from the diagnostic journal: the newest
// error events and the reconstructed traces of the newest runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics_views/receipts.hpp"
#include "diagnostics_views/traces.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kMcpErrorsSchema = "corvane.mcp.errors.v1";
inline constexpr std::string_view kMcpTracesSchema = "corvane.mcp.traces.v1";

// The newest error-level events of both journal generations, newest first
// (time stamp, then event id), each whole; `component`, when given, must
// equal the event's byte for byte. The journal reader bounds `maximum` to
// 1..200.
Json mcp_errors_document(const std::filesystem::path& home, std::size_t maximum,
                         std::optional<std::string> component);
// The same over the error events already read, in their order.
Json mcp_errors_document_from(std::span<const DiagnosticEvent> events);

// The traces of `diag_traces(home, maximum)` in its order, with the number
// of those stopped or failed and of those waiting for a human.
Json mcp_traces_document(const std::filesystem::path& home, std::size_t maximum);
// The same over traces already rebuilt.
Json mcp_traces_document_from(const std::vector<DiagnosticTrace>& traces);

// One read of the journal for a whole snapshot: the newest events and the
// newest error events (200 of each), the Operator receipts that close runs,
// and the time every view of the snapshot is computed at.
struct McpJournalRead {
  std::uint64_t now = 0;
  DiagnosticWindows windows;
  TerminalReceiptMap receipts;
};
McpJournalRead mcp_journal_read(const std::filesystem::path& home);

}  // namespace corvane
