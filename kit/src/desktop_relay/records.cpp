#include "desktop_relay/records.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

std::optional<RelayObservation> observation_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  RelayObservation o;
  const bool ok =
      json_take_text(value, "observation_sha256", o.observation_sha256) && json_take_text(value, "agent", o.agent) &&
      json_take_text(value, "lane", o.lane) && json_take_text(value, "direction", o.direction) &&
      json_take_text(value, "marker_state", o.marker_state) && json_take_text(value, "freshness", o.freshness) &&
      json_take_u64(value, "size_bytes", o.size_bytes) && json_take_u64(value, "modified_at", o.modified_at) &&
      json_take_u64(value, "first_seen_at", o.first_seen_at) && json_take_u64(value, "last_seen_at", o.last_seen_at);
  if (!ok) return std::nullopt;
  return o;
}

bool hex_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path relay_state_path(const std::filesystem::path& home) {
  return home / "desktop-relay" / "observer-state.json";
}

std::optional<RelayState> relay_state_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  RelayState state;
  if (!json_take_text(value, "schema", state.schema) || !json_take_u64(value, "observed_at", state.observed_at) ||
      !json_take_text(value, "source", state.source) ||
      !json_take_bool(value, "raw_content_stored", state.raw_content_stored) ||
      !json_take_bool(value, "source_filename_stored", state.source_filename_stored) ||
      !json_take_bool(value, "source_path_stored", state.source_path_stored)) {
    return std::nullopt;
  }
  const Json* observations = json_find(value, "observations");
  if (!observations || !observations->is_array()) return std::nullopt;
  for (const auto& entry : *observations) {
    auto o = observation_from_json(entry);
    if (!o) return std::nullopt;  // one bad element fails the whole file
    state.observations.push_back(std::move(*o));
  }
  return state;
}

bool relay_state_is_valid(const RelayState& state) {
  if (state.schema != kRelayStateSchema) return false;
  if (state.raw_content_stored || state.source_filename_stored || state.source_path_stored) return false;
  for (const auto& o : state.observations) {
    if (!hex_fingerprint(o.observation_sha256) || o.agent.empty() || o.lane.empty()) return false;
  }
  return true;
}

std::optional<RelayState> relay_load_state(const std::filesystem::path& home) {
  // Read whole: the outside observer owns the file and its size.
  auto bytes = read_file(relay_state_path(home));
  if (!bytes || !text_is_valid_utf8(*bytes)) return std::nullopt;
  auto json = json_parse_strict(*bytes);
  if (!json) return std::nullopt;
  auto state = relay_state_from_json(*json);
  if (!state || !relay_state_is_valid(*state)) return std::nullopt;
  return state;
}

Json relay_status_to_json(const RelayStatus& status) {
  Json observations = Json::array();
  for (const auto& o : status.observations) {
    Json e = Json::object();
    e["observation_id"] = o.observation_id;
    e["agent"] = o.agent;
    e["lane"] = o.lane;
    e["direction"] = o.direction;
    e["marker_state"] = o.marker_state;
    e["freshness"] = o.freshness;
    e["size_bytes"] = o.size_bytes;
    e["modified_at"] = o.modified_at;
    e["first_seen_at"] = o.first_seen_at;
    e["last_seen_at"] = o.last_seen_at;
    observations.push_back(std::move(e));
  }
  Json out = Json::object();
  out["schema"] = kRelayStatusSchema;
  out["mode"] = "observe";
  out["source"] = status.source;
  out["explicitly_configured"] = status.explicitly_configured;
  out["source_available"] = status.source_available;
  out["observed_at"] = status.observed_at;
  out["recognized_files"] = status.recognized_files;
  out["rejected_files"] = status.rejected_files;
  out["observed_unclaimed"] = status.observed_unclaimed;
  out["processed_markers"] = status.processed_markers;
  out["stale_observations"] = status.stale_observations;
  out["new_since_reconcile"] = status.new_since_reconcile;
  out["missing_since_reconcile"] = status.missing_since_reconcile;
  out["last_reconciled_at"] = json_optional(status.last_reconciled_at);
  out["observations"] = std::move(observations);
  out["source_files_modified"] = false;
  out["raw_content_included"] = false;
  out["source_filenames_included"] = false;
  out["personal_paths_included"] = false;
  out["claims_supported"] = false;
  out["managed_dispatch_supported"] = false;
  out["limitation"] = kRelayLimitation;
  return out;
}

}  // namespace corvane
