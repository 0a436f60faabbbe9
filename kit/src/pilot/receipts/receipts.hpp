#pragma once
// Pilot receipts: one small key=value text per finished run under
// <home>/pilot/receipts, put in place by a rename and read back newest first;
// and the stop file whose presence cancels a run.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/run/request.hpp"
#include "platform/error.hpp"

namespace corvane {

struct PilotReceipt {
  std::string run_id;
  std::string agent;    // the passport's agent
  std::string project;  // the project folder's name, at most 80 characters
  std::string reason;   // stop reason name
  bool success = false;
  std::uint32_t turns = 0;
  std::uint32_t gate_runs = 0;
  std::uint64_t finished_at = 0;  // Unix seconds

  bool operator==(const PilotReceipt&) const = default;
};

inline constexpr std::size_t kPilotReceiptProjectChars = 80;
// A receipt is a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kPilotReceiptReadLimit = 64 * 1024;

// <home>/pilot/<run_id>.stop, or "identifiant de run invalide".
Result<std::filesystem::path> pilot_stop_file(const std::filesystem::path& home,
                                              std::string_view run_id);

// The folder's last component (decoded lossily) cut to 80 characters, or
// "project" when there is none.
std::string pilot_receipt_project_name(const std::filesystem::path& project);

// A value as written into a receipt line: control characters (line feeds
// included) become \xNN or \uNNNN, so no value can add or end a line.
std::string pilot_receipt_value(std::string_view value);

// The eight lines, each ending with a line feed.
std::string pilot_receipt_text(const PilotReceipt& receipt);

// Writes <home>/pilot/receipts/<run_id>.receipt through ".<run_id>.tmp" and
// a rename; gives the final path. Refuses a run id that is not a plain name
// ("identifiant de run invalide"): it names the file.
Result<std::filesystem::path> pilot_write_receipt(const std::filesystem::path& home,
                                                  const PilotRequest& request,
                                                  const PilotOutcome& outcome);

// Newest first (stable on equal times), at most `max_count`. Never fails:
// a missing folder gives nothing, an unreadable or id-less file is skipped.
std::vector<PilotReceipt> pilot_list_receipts(const std::filesystem::path& home,
                                              std::size_t max_count);

// The rest of the first line that begins with key + "=" (CRLF read as LF);
// empty when none does.
std::string receipt_field(std::string_view text, std::string_view key);

}  // namespace corvane
