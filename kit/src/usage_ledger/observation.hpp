#pragma once
// One usage observation: the record of one finished run, stored as one
// compact JSON line of `usage/observations.jsonl`. It never carries raw
// content or personal paths; its fingerprints let runs of the same task on
// the same project be compared without the task text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kUsageObservationSchema = "corvane.usage-observation.v1";
// Identifiers keep at most this many characters.
inline constexpr std::size_t kUsageIdMax = 120;
inline constexpr std::size_t kUsageAgentsMax = 8;
inline constexpr std::size_t kUsageArrangementMax = 200;

struct UsageObservation {
  std::string schema{kUsageObservationSchema};
  std::string observation_id;
  std::uint64_t recorded_at = 0;
  std::string project_id;
  std::string run_id;
  std::optional<std::string> execution_id;
  std::string intent;
  std::string task_class;
  std::vector<std::string> agents;
  std::uint64_t elapsed_secs = 0;
  std::uint32_t turns_total = 0;
  std::uint32_t gate_runs = 0;
  std::uint32_t retries = 0;
  std::uint32_t failovers = 0;
  std::uint32_t human_interventions = 0;
  std::string terminal_status;
  bool gate_success = false;
  std::optional<std::string> quota_before;
  std::optional<std::string> quota_after;
  std::string monthly_cost_status;
  std::optional<std::uint64_t> measured_prompt_tokens;
  std::optional<std::uint64_t> measured_generated_tokens;
  std::string token_kind = "unknown";
  std::string surface = "unknown";
  std::string arrangement;
  std::optional<std::string> task_sha256;
  std::optional<std::string> project_contract_sha256;
  std::optional<std::string> comparison_key_sha256;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;
  std::string observation_sha256;

  bool operator==(const UsageObservation&) const = default;
};

// The stored line: the 31 keys in declared order, compact, without the line
// feed.
std::string usage_observation_line(const UsageObservation& observation);
// Any key order, unknown keys skipped, white space around the object allowed.
// Refuses a missing required key, a repeated key, a wrong JSON type or an
// integer outside its width. The error wording is never shown.
Result<UsageObservation> usage_parse_observation_line(std::string_view line);
// Parse then validate; nothing when either fails.
std::optional<UsageObservation> usage_read_observation(std::string_view line);

// Trimmed, only ASCII letters, digits, "-", "_" and "." kept (others
// dropped), at most 120 of them, lower case; "{label} d'observation vide"
// when nothing is left.
Result<std::string> usage_normalize_id(std::string_view text, std::string_view label);
// "low", "healthy", "unknown", "critical", "unlimited" or "exhausted" after
// trimming and lowering ASCII capitals; nothing otherwise.
std::optional<std::string> usage_normalize_quota(std::string_view text);
// Exactly 64 digits or lowercase letters a to f.
Result<void> usage_check_sha256(std::string_view text);
bool usage_is_sha256(std::string_view text);

// Same key for the same task and project contract on the same project,
// whatever the agents; the project identifier is trimmed and lowered.
std::string usage_comparison_key(std::string_view project_id, std::string_view task_sha256,
                                 std::string_view project_contract_sha256);
// Over 22 fields (25 with the comparison identity) in sorted-key compact
// JSON; token counts, token kind, surface and arrangement stay outside.
std::string usage_observation_fingerprint(const UsageObservation& observation);

// One of the seven surfaces, "unknown" included.
bool usage_known_surface(std::string_view surface);
// ASCII letters, digits, "+", "-", "." and "_".
bool usage_arrangement_char(char c);

// The checks every stored observation passes, in their fixed order; the
// first failure's French text.
Result<void> usage_validate_observation(const UsageObservation& observation);

}  // namespace corvane
