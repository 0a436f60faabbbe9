/*
 * Maps the observer's JSON state file to a checked RelayState, and a RelayStatus to the JSON
 * status document. Loading runs in a fixed order, from reading through the UTF-8 check, strict
 * parse and field mapping to validation, and the first step to fail ends it with no state.
 * Constexpr field tables drive both directions, and an element's table must be declared before the
 * table that nests it.
 */
#include "desktop_relay/records.hpp"

#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

using O = RelayObservation;
constexpr RecordField kObservationFields[] = {
    CORVANE_RECORD_FIELDS(O, observation_sha256, agent, lane, direction, marker_state, freshness, size_bytes,
        modified_at, first_seen_at, last_seen_at)};
// Any failure reads as no state: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "etat du relais illisible", .member = "etat du relais illisible"};
constexpr RecordTable<RelayObservation> kObservation{
    {.fields = kObservationFields, .name = "RelayObservation", .texts = &kTexts}};

using S = RelayState;
constexpr RecordField kStateFields[] = {
    CORVANE_RECORD_FIELDS(S, schema, observed_at, source),
    record_field<&S::observations>("observations", kObservation),
    CORVANE_RECORD_FIELDS(S, raw_content_stored, source_filename_stored, source_path_stored)};
constexpr RecordTable<RelayState> kState{{.fields = kStateFields, .name = "RelayState", .texts = &kTexts}};

// The status the page and the documents read: written only.
using PO = PublicRelayObservation;
// Starts with observation_id where the stored record has observation_sha256, so the full
// fingerprint stays out of the document.
constexpr RecordField kPublicObservationFields[] = {
    CORVANE_RECORD_FIELDS(PO, observation_id, agent, lane, direction, marker_state, freshness, size_bytes,
        modified_at, first_seen_at, last_seen_at)};
constexpr RecordTable<PO> kPublicObservation{{.fields = kPublicObservationFields, .name = "PublicRelayObservation"}};
using PS = RelayStatus;
constexpr RecordField kPublicStatusFields[] = {
    CORVANE_RECORD_FIELDS(PS, source, explicitly_configured, source_available, observed_at, recognized_files,
        rejected_files, observed_unclaimed, processed_markers, stale_observations, new_since_reconcile,
        missing_since_reconcile, last_reconciled_at),
    record_field<&PS::observations>("observations", kPublicObservation)};
constexpr RecordTable<PS> kPublicStatus{{.fields = kPublicStatusFields, .name = "RelayStatus"}};

}  // namespace

std::filesystem::path relay_state_path(const std::filesystem::path& home) {
  return home / "desktop-relay" / "observer-state.json";
}

// Checks shape only: a state with a foreign schema string still maps, so callers need
// relay_state_is_valid as well.
std::optional<RelayState> relay_state_from_json(const Json& value) {
  auto state = record_from_json(kState, value);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// One bad observation rejects the whole state, while an empty list passes. Direction,
// marker_state, freshness, sizes and times are not checked.
bool relay_state_is_valid(const RelayState& state) {
  if (state.schema != kRelayStateSchema) return false;
  if (state.raw_content_stored || state.source_filename_stored || state.source_path_stored) return false;
  for (const auto& o : state.observations) {
    // Upper-case digits pass and are kept as they are, so code comparing fingerprints cannot
    // assume lower case.
    if (!is_sha256_hex(o.observation_sha256, {.any_case = true}) || o.agent.empty() || o.lane.empty()) return false;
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

// The key count is 2 set first, 13 from kPublicStatus and 7 fixed ones, 22 in all; a new table
// field changes that total.
Json relay_status_to_json(const RelayStatus& status) {
  Json out = Json::object();
  out["schema"] = kRelayStatusSchema;
  out["mode"] = "observe";
  // Merged between the fixed keys to hold the documented order; a table field named schema or mode
  // would overwrite the value set above.
  out.update(record_to_json(kPublicStatus, status));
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
