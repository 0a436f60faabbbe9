#pragma once
// The shadow runs journal: every run folder under `<home>/runs` read back
// through its `journal.tsv` (one data line per run) and the summary line of
// its `journal.md`. Whatever cannot be read is left out; nothing fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view kShadowTableHeader = "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\n";

struct ShadowRunRow {
  std::optional<double> cloud_tk;
  std::optional<double> local_tk;
  std::optional<double> delay_s;
  std::optional<double> tokens;
  std::optional<std::string> arrangement;
  std::optional<std::string> task_key;
};

struct ShadowHistory {
  std::vector<ShadowRunRow> table;    // one per readable data line of a journal.tsv
  std::vector<ShadowRunRow> summary;  // at most one per journal.md
};

ShadowHistory shadow_load_history(const std::filesystem::path& home);

// A number field of journal.tsv: trimmed; empty, "unknown" and "inconnu"
// are absent; else a decimal real read the same in every locale (sign,
// fraction, exponent, inf, infinity and nan in any case).
std::optional<double> shadow_parse_number(std::string_view field);
// The first run of digits and full stops, read as a decimal number.
std::optional<double> shadow_first_number(std::string_view text);

// The rows of one journal.tsv text, header line skipped.
void shadow_read_table(std::string_view text, std::vector<ShadowRunRow>& rows);
// The summary row of one journal.md text, if it names tokens or a delay.
std::optional<ShadowRunRow> shadow_read_summary(std::string_view text);

}  // namespace corvane
