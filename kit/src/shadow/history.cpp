/*
 * Turns the run folders under a home into table rows and summary rows of past figures.
 * shadow_load_history walks the folders, reads the two files of each through read_run_text and
 * hands each text to its own parser; both parsers end in parse_decimal. Errors become absent
 * values, skipped lines or skipped files, so a caller only sees less history. Row order follows
 * the directory walk, which is unspecified.
 */
#include "shadow/history.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Run files are small; anything larger is not one of ours.
constexpr std::size_t kTableReadLimit = 256 * 1024;
constexpr std::size_t kSummaryReadLimit = 4 * 1024 * 1024;

// The bytes of a run file as text. Run files are written in place, so a
// crash can cut the last line in the middle of a character: that line is
// dropped and the lines before it still count.
std::optional<std::string> read_run_text(const std::filesystem::path& path, std::size_t limit) {
  auto read = read_file_bounded(path, limit);
  if (!read || read->over_limit) return std::nullopt;
  std::string& bytes = read->bytes;
  if (text_is_valid_utf8(bytes)) return std::move(bytes);
  const auto last_nl = bytes.rfind('\n');
  if (last_nl == std::string::npos) return std::nullopt;
  // Keeping the line feed leaves whole lines only. The second check still refuses the file when
  // bad bytes sit in an earlier line, since that is not a cut tail.
  bytes.resize(last_nl + 1);
  if (!text_is_valid_utf8(bytes)) return std::nullopt;
  return std::move(bytes);
}

// from_chars reads the same in every locale; a value out of range becomes
// infinity or zero like any decimal reader would give.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars would accept the form "nan(1)", so an opening bracket is refused first.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // A partial read counts as no number: "1.2.3" stops after 1.2 and "1e" after 1.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves value untouched when out of range, so it can't tell overflow from underflow;
  // strtod_l gives infinity for "1e400". The locale object is made once and kept for the life of
  // the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(s);
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> shadow_parse_number(std::string_view field) {
  const std::string t = text_trim_ws(field);
  if (t.empty() || t == "unknown" || t == "inconnu") return std::nullopt;
  std::string_view s(t);
  // from_chars takes a minus but no plus, so one plus is removed here; a second sign after it, as
  // in "+-1", is refused.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  return parse_decimal(s);
}

std::optional<double> shadow_first_number(std::string_view text) {
  // A sign before the digits is not part of the run, so "-5 s" gives 5.
  const auto first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  auto end = text.find_first_not_of("0123456789.", first);
  if (end == std::string_view::npos) end = text.size();
  return parse_decimal(text.substr(first, end - first));
}

void shadow_read_table(std::string_view text, std::vector<ShadowRunRow>& rows) {
  bool first = true;
  for (const auto line : text_lines(text)) {
    if (std::exchange(first, false)) continue;
    if (text_trim_ws(line).empty()) continue;
    std::string_view fields[6];
    std::size_t count = 0, pos = 0;
    // Splitting ends with the sixth field, so a line with more columns is still read and the extra
    // ones are ignored.
    while (count < 6) {
      const auto tab = line.find('\t', pos);
      fields[count++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    if (count < 6) continue;
    ShadowRunRow row;
    row.arrangement = std::string(fields[0]);
    row.task_key = std::string(fields[1]);
    row.cloud_tk = shadow_parse_number(fields[2]);
    row.local_tk = shadow_parse_number(fields[3]);
    row.delay_s = shadow_parse_number(fields[4]);
    rows.push_back(std::move(row));
  }
}

std::optional<ShadowRunRow> shadow_read_summary(std::string_view text) {
  constexpr std::string_view kTokens = "tokens";
  constexpr std::string_view kDelay = "délai moyen";
  std::optional<double> tokens, delay;
  // Each line naming a marker overwrites that figure, even with absent, so the last such line
  // decides.
  for (const auto line : text_lines(text)) {
    if (const auto at = line.find(kTokens); at != std::string_view::npos)
      tokens = shadow_first_number(line.substr(at + kTokens.size()));
    if (const auto at = line.find(kDelay); at != std::string_view::npos)
      delay = shadow_first_number(line.substr(at + kDelay.size()));
  }
  if (!tokens && !delay) return std::nullopt;
  ShadowRunRow row;
  row.delay_s = delay;
  row.tokens = tokens;
  return row;
}

ShadowHistory shadow_load_history(const std::filesystem::path& home) {
  ShadowHistory history;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "runs", ec), end;
  if (ec) return history;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& folder = it->path();
    if (auto table = read_run_text(folder / "journal.tsv", kTableReadLimit))
      shadow_read_table(*table, history.table);
    if (auto summary = read_run_text(folder / "journal.md", kSummaryReadLimit)) {
      if (auto row = shadow_read_summary(*summary)) history.summary.push_back(std::move(*row));
    }
  }
  return history;
}

}  // namespace corvane
