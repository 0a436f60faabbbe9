#pragma once
// Terminal receipts: the proven end of the Operator execution that carried a
// run out, keyed by the Operator request id (which is that run's run_id).
// The run summaries and the run traces close such runs with their receipt.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/journal.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace corvane {

struct DiagnosticTerminalReceipt {
  std::string execution_id;
  std::string request_id;
  std::string status;  // "succeeded", "failed" or "cancelled"
  std::uint64_t finished_at = 0;

  bool operator==(const DiagnosticTerminalReceipt&) const = default;
};

// Looked up with a run's run_id, by exact text equality.
using TerminalReceiptMap = std::map<std::string, DiagnosticTerminalReceipt, std::less<>>;

// The four keys in declared order; one writer for summaries and traces.
Json diag_terminal_receipt_to_json(const DiagnosticTerminalReceipt& receipt);
// A receipt member of their tables: written only.
inline constexpr FieldCodec kDiagTerminalReceiptWritten =
    written_codec<DiagnosticTerminalReceipt, &diag_terminal_receipt_to_json>();

// The receipts of the Operator executions that the journal's events and the
// journeys confirm. `events` are the events the caller already read.
TerminalReceiptMap diag_terminal_receipts(const std::filesystem::path& home,
                                          const std::vector<DiagnosticEvent>& events);

}  // namespace corvane
