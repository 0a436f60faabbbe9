/*
 * Turns a finished pilot run into a small text file and reads such files back as a list. Writing
 * goes from request and outcome through a PilotReceipt to escaped key=value lines, which land in a
 * temporary file and are then renamed. Listing goes the other way and tolerates damage: a bad
 * number reads as 0, and a file without a run id is passed over. The key names and the ".receipt"
 * extension are the contract between the two halves, so change them together.
 */
#include "pilot/receipts/receipts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string system_error_text(int code) { return IoError::from_errno(code).display(); }

// Text that does not parse counts as 0, so one damaged number does not cost the whole receipt.
std::uint32_t read_u32(std::string_view text) { return text_parse_u32(text).value_or(0); }
std::uint64_t read_u64(std::string_view text) { return text_parse_u64(text).value_or(0); }

}  // namespace

// The id is checked before it becomes part of a path, by the same rule the receipt writer uses.
Result<fs::path> pilot_stop_file(const fs::path& home, std::string_view run_id) {
  if (!pilot_run_id_is_valid(run_id)) return std::unexpected(std::string("identifiant de run invalide"));
  return home / "pilot" / (std::string(run_id) + ".stop");
}

// Trailing slashes are stripped by hand because path::filename() is empty for "/srv/demo/". For
// "/" the loop keeps the single slash, the last part is empty and the result is "project".
std::string pilot_receipt_project_name(const fs::path& project) {
  std::string text = project.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "project";
  // Decoding comes before the cut so that whole characters are counted. Escaping happens later, so
  // a written name can be longer than the limit: 80 line feeds take 320 bytes.
  return truncate_chars(text_utf8_lossy(last), kPilotReceiptProjectChars);
}

std::string pilot_receipt_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would pass for control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // C1 controls (U+0080 to U+009F).
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(value[i + 1]));
      // The pair is consumed whole. In UTF-8, C2 85 encodes U+0085, so the second byte is already
      // the code point that gets printed.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string pilot_receipt_text(const PilotReceipt& r) {
  return fmt::format(
      "run_id={}\nagent={}\nproject={}\nreason={}\nsuccess={}\nturns={}\ngate_runs={}\n"
      "finished_at={}\n",
      pilot_receipt_value(r.run_id), pilot_receipt_value(r.agent), pilot_receipt_value(r.project),
      pilot_receipt_value(r.reason), r.success ? "true" : "false", r.turns, r.gate_runs,
      r.finished_at);
}

Result<fs::path> pilot_write_receipt(const fs::path& home, const PilotRequest& request,
                                     const PilotOutcome& outcome) {
  // The run id names the file: only a plain name may reach the path.
  if (!pilot_run_id_is_valid(outcome.run_id)) {
    return std::unexpected(std::string("identifiant de run invalide"));
  }
  const fs::path folder = home / "pilot" / "receipts";
  if (auto made = ensure_dirs_below(home, folder); !made) {
    return std::unexpected("création reçus : " + made.error().display());
  }

  const fs::path final_path = folder / (outcome.run_id + ".receipt");
  // Being in the same folder keeps the rename on one filesystem. The ".tmp" ending makes
  // pilot_list_receipts ignore a leftover.
  const fs::path temp_path = folder / ("." + outcome.run_id + ".tmp");

  PilotReceipt receipt;
  receipt.run_id = outcome.run_id;
  receipt.agent = request.passport.agent;
  receipt.project = pilot_receipt_project_name(request.project);
  receipt.reason = std::string(outcome.reason.name());
  receipt.success = outcome.reason.success();
  receipt.turns = outcome.turns;
  receipt.gate_runs = outcome.gate_runs;
  receipt.finished_at = unix_now_secs();

  // A failure here leaves an earlier receipt of the same run untouched, since only the temporary
  // name has been written.
  if (auto written = write_file_in_place(temp_path, pilot_receipt_text(receipt)); !written) {
    return std::unexpected("écriture reçu : " + written.error().display());
  }
  if (std::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected("publication reçu : " + system_error_text(errno));
  }
  // Comes after the rename because it is the folder's new entry that has to reach the disk.
  sync_dir(folder);
  return final_path;
}

std::string receipt_field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only when a line feed followed it; on an unterminated last line
    // it stays in the value.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The size test guards the index. The '=' test keeps "run_id" from matching "run_idx=1".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::vector<PilotReceipt> pilot_list_receipts(const fs::path& home, std::size_t max_count) {
  std::vector<PilotReceipt> receipts;
  const fs::path folder = home / "pilot" / "receipts";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return receipts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides: "x.receipt.bak" has the extension "bak", and a bare ".receipt" is
    // excluded by dot == 0.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "receipt") continue;

    // Stays empty when the file is unreadable, too large or not UTF-8; the run id is then empty
    // too and the entry is skipped below.
    std::string text;
    if (auto read = read_file_bounded(it->path(), kPilotReceiptReadLimit, /*no_follow=*/true);
        read && !read->over_limit && text_is_valid_utf8(read->bytes)) {
      text = std::move(read->bytes);
    }
    PilotReceipt r;
    r.run_id = receipt_field(text, "run_id");
    if (r.run_id.empty()) continue;
    r.agent = receipt_field(text, "agent");
    r.project = receipt_field(text, "project");
    r.reason = receipt_field(text, "reason");
    r.success = receipt_field(text, "success") == "true";
    r.turns = read_u32(receipt_field(text, "turns"));
    r.gate_runs = read_u32(receipt_field(text, "gate_runs"));
    r.finished_at = read_u64(receipt_field(text, "finished_at"));
    receipts.push_back(std::move(r));
  }
  // Sorting must precede the cut, or the entries kept would depend on directory order.
  std::stable_sort(receipts.begin(), receipts.end(),
                   [](const PilotReceipt& a, const PilotReceipt& b) { return a.finished_at > b.finished_at; });
  if (receipts.size() > max_count) receipts.resize(max_count);
  return receipts;
}

}  // namespace corvane
