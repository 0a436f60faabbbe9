#include "diagnostics_views/receipts.hpp"

namespace corvane {

Json diag_terminal_receipt_to_json(const DiagnosticTerminalReceipt& receipt) {
  Json j = Json::object();
  j["execution_id"] = receipt.execution_id;
  j["request_id"] = receipt.request_id;
  j["status"] = receipt.status;
  j["finished_at"] = receipt.finished_at;
  return j;
}

// The program keeps no Operator execution records yet, so no execution can
// be proven terminal: every run keeps what its own events say. The checks
// against the execution records and their journeys join here with them.
TerminalReceiptMap diag_terminal_receipts(const std::filesystem::path&, const std::vector<DiagnosticEvent>&) {
  return {};
}

}  // namespace corvane
