#pragma once
// The desktop relay's records: one observed marker, the observer state kept
// by an observer outside the program (read only here), and the status
// document with its public observations. No record carries a file name, a
// folder path or file content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kRelayStateSchema = "corvane-desktop-relay-state-v1";
inline constexpr std::string_view kRelayStatusSchema = "corvane.desktop-relay.status.v1";
inline constexpr std::string_view kRelayLimitation =
    "Une observation ne prouve ni prise en charge, ni travail actif, ni resultat.";
// The status lists at most this many observations.
inline constexpr std::size_t kRelayPublicObservations = 40;

struct RelayObservation {
  std::string observation_sha256;
  std::string agent;
  std::string lane;
  std::string direction;
  std::string marker_state;
  std::string freshness;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at = 0;
  std::uint64_t first_seen_at = 0;
  std::uint64_t last_seen_at = 0;

  bool operator==(const RelayObservation&) const = default;
};

struct RelayState {
  std::string schema;
  std::uint64_t observed_at = 0;
  std::string source;
  std::vector<RelayObservation> observations;
  bool raw_content_stored = false;
  bool source_filename_stored = false;
  bool source_path_stored = false;
};

struct PublicRelayObservation {
  std::string observation_id;  // first 16 characters of the fingerprint
  std::string agent;
  std::string lane;
  std::string direction;
  std::string marker_state;
  std::string freshness;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_at = 0;
  std::uint64_t first_seen_at = 0;
  std::uint64_t last_seen_at = 0;

  bool operator==(const PublicRelayObservation&) const = default;
};

struct RelayStatus {
  std::string source;
  bool explicitly_configured = false;
  bool source_available = false;
  std::uint64_t observed_at = 0;
  std::uint64_t recognized_files = 0;
  std::uint64_t rejected_files = 0;
  std::uint64_t observed_unclaimed = 0;
  std::uint64_t processed_markers = 0;
  std::uint64_t stale_observations = 0;
  std::uint64_t new_since_reconcile = 0;
  std::uint64_t missing_since_reconcile = 0;
  std::optional<std::uint64_t> last_reconciled_at;
  std::vector<PublicRelayObservation> observations;
};

// <home>/desktop-relay/observer-state.json
std::filesystem::path relay_state_path(const std::filesystem::path& home);

// The observer state read whole, when it parses, maps and is valid; any
// failure is no state, silently. Never writes.
std::optional<RelayState> relay_load_state(const std::filesystem::path& home);
// The mapping alone: every key required, unknown keys skipped.
std::optional<RelayState> relay_state_from_json(const Json& value);
bool relay_state_is_valid(const RelayState& state);

// The 22 keys in order, with the fixed values; absent last_reconciled_at as
// null.
Json relay_status_to_json(const RelayStatus& status);

}  // namespace corvane
