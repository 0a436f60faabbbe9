#pragma once
// The continuity record of an authorised build run, `<home>/continuity/<run
// id>.json`: what lets a run that stopped for lack of resources, or with the
// process, be resumed later without a new GO. Its rules (validation also
// normalises), its construction, its file form, its strict reading and its
// whole-file replacement. Writers hold the continuity locks (operations.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kContinuitySchema = "corvane-continuity-state-v1";
inline constexpr std::uint32_t kContinuityDefaultMaxRetries = 12;
inline constexpr std::size_t kContinuityIdMax = 120;

// Stored as "building", "waiting_resources", "succeeded", "blocked",
// "cancelled"; the last three are final.
enum class ContinuityStatus : std::uint8_t { Building, WaitingResources, Succeeded, Blocked, Cancelled };

std::string_view continuity_status_name(ContinuityStatus status);
// Also reads the singular "waiting_resource" of older writers.
std::optional<ContinuityStatus> continuity_status_from_name(std::string_view name);
bool continuity_status_is_final(ContinuityStatus status);

// Fields in the order of the file.
struct ContinuityState {
  std::string schema{kContinuitySchema};
  std::string run_id;
  std::string journey_id;
  std::string project_id;
  std::string plan_file;  // relative to the state home, under "generated-plans/"
  std::vector<std::string> required_agents;  // catalog ids, sorted, distinct
  std::string execution_policy_sha256;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  ContinuityStatus status = ContinuityStatus::Building;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = kContinuityDefaultMaxRetries;
  std::uint64_t next_retry_at = 0;  // 0: none
  std::string last_reason;           // redacted
  bool human_go_recorded = true;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;

  friend bool operator==(const ContinuityState&, const ContinuityState&) = default;
};

// Trimmed id of 1 to 120 bytes of ASCII letters, digits, "-", "_", ".", ":";
// else "identifiant de continuite invalide".
Result<std::string> continuity_validate_id(std::string_view text);
// A relative ".toml" path of plain names under "generated-plans/", with "/"
// as separator.
Result<std::string> continuity_check_plan_path(std::string_view text);
// 64 hexadecimal digits, returned in lower case.
Result<std::string> continuity_check_policy_sha256(std::string_view text);
// Every text through continuity_validate_id, in ASCII lower case; the first
// refused text ends the walk with its error.
Result<std::vector<std::string>> continuity_normalise_ids(const std::vector<std::string>& ids);
// Lower-cased, sorted, distinct catalog ids (an empty list passes here).
Result<std::vector<std::string>> continuity_normalize_agents(const std::vector<std::string>& agents);
// The default execution policy's fingerprint; 64 "0" when it cannot be had.
const std::string& continuity_default_policy_sha256();

// Checks the record in a fixed order and normalises it in place; the
// reason is redacted on every call.
Result<void> continuity_validate(ContinuityState& state);

// A validated record in "building" with the default retry budget.
Result<ContinuityState> continuity_new_state(std::string_view run_id, std::string_view journey_id,
                                             std::string_view project_id, std::string_view plan_file,
                                             const std::vector<std::string>& required_agents,
                                             std::string_view policy_sha256, std::uint64_t now);

std::filesystem::path continuity_dir(const std::filesystem::path& home);
std::filesystem::path continuity_state_path(const std::filesystem::path& home, std::string_view run_id);

// The file text: the 17 keys in order, two-space indentation, one agent a
// line, no final line end.
std::string continuity_to_text(const ContinuityState& state);
// Strict reading then validation; nothing for anything that is not a valid
// record (the cause is not kept).
std::optional<ContinuityState> continuity_parse(std::string_view bytes);

// Replaces the record file whole through a flushed temporary file renamed
// over it, so the file is never missing nor half-written. The caller holds
// the continuity locks and has made the folder. Returns the file's path.
Result<std::filesystem::path> continuity_save(const std::filesystem::path& home, const ContinuityState& state);

}  // namespace corvane
