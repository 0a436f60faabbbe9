#pragma once
// The journey record: one sealed consultation bound to at most one authorised
// build of the same project, kept as <home>/journeys/<journey_id>.state.
//
// Nothing here locks: the writers of transitions.hpp hold the process-wide
// journey mutex and the lease "journeys" around load, check and write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/named_texts.hpp"

namespace corvane {

inline constexpr std::string_view kJourneySchema = "corvane-journey-state-v1";
inline constexpr std::size_t kJourneyIdMax = 120;

// The seven values of `status`.
namespace journey_status {
CORVANE_NAMED_TEXTS(consulted, authorized, building, paused, succeeded, failed, cancelled)
}  // namespace journey_status

// Fields in file order (also the order of the array form).
struct JourneyState {
  std::string schema;
  std::string journey_id;
  std::string project_id;
  std::string consultation_run_id;
  std::string task_sha256;
  std::string spec_sha256;
  std::string team_sha256;
  std::optional<std::string> operator_request_id;
  std::optional<std::string> operator_request_sha256;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t expires_at = 0;
  std::string status;
  std::optional<std::string> build_run_id;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::uint32_t gate_runs = 0;
  std::optional<std::string> failed_task;
  std::optional<std::string> reason;  // redacted
  bool raw_content_stored = false;
  bool personal_paths_stored = false;

  bool operator==(const JourneyState&) const = default;
};

std::filesystem::path journey_dir(const std::filesystem::path& home);
// <home>/journeys/<journey_id>.state; checks nothing.
std::filesystem::path journey_state_path(const std::filesystem::path& home, std::string_view journey_id);

// Trimmed (Unicode white space), 1..120 bytes of [A-Za-z0-9-_.:]; else
// "identifiant de parcours invalide".
Result<std::string> journey_validate_id(std::string_view text);
// Trimmed, ASCII lower-cased, exactly 64 hexadecimal digits; else
// "empreinte SHA-256 invalide".
Result<std::string> journey_validate_sha256(std::string_view text);
// The ten rules in order; the text of the first that fails. Checks the
// normalised forms without storing them.
Result<void> journey_validate_state(const JourneyState& state);

// The pretty JSON of a state file: 21 keys in order, nulls, "}" last.
std::string journey_state_text(const JourneyState& state);

// Writes the record to its state file through ".journey-<n>.tmp" (created
// exclusively, mode 0600, never through a link). An existing state file is
// first hard-linked to "<id>.state.bak", then replaced by one rename, so a
// lock-free reader always finds either version; the backup is removed
// afterwards. Neither validates nor locks; the journeys folder must exist.
Result<std::filesystem::path> journey_write_state(const std::filesystem::path& home,
                                                  const JourneyState& state);
// The same with the temporary name's number given (the public write draws it
// from unique_timestamp_nanos); lets tests put something in its way.
Result<std::filesystem::path> journey_write_state_stamped(const std::filesystem::path& home,
                                                          const JourneyState& state,
                                                          std::uint64_t stamp);

// Object (any key order, unknown keys skipped, repeated keys refused) or an
// array of exactly 21 values; schema checked, `reason` redacted, then
// validated. Any failure gives nothing.
std::optional<JourneyState> journey_parse_state(std::string_view content);

}  // namespace corvane
