/*
 * Turns journey records into JSON text and back, and holds the rules that make a record valid. One
 * field table drives both directions, so the written keys and the accepted ones cannot drift
 * apart. Writing builds the path and text, then goes through a temporary file that replaces the
 * target; it does not validate, so a caller must do that first or the record will not read back.
 * Reading parses, checks the schema, redacts the reason and validates last, giving nothing at the
 * first failure.
 */
#include "journey/record.hpp"

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadId = "identifiant de parcours invalide";
constexpr std::string_view kBadSha = "empreinte SHA-256 invalide";

// Compared byte for byte: "Consulted" is not a status.
bool is_status(std::string_view s) {
  using namespace journey_status;
  return s == consulted || s == authorized || s == building || s == paused || s == succeeded ||
         s == failed || s == cancelled;
}

// Drops the trimmed text and keeps only the verdict, so " proj " passes while the record still
// holds its blanks.
Result<void> check_id(std::string_view text) {
  if (auto r = journey_validate_id(text); !r) return std::unexpected(r.error());
  return {};
}

Result<void> check_sha(std::string_view text) {
  if (auto r = journey_validate_sha256(text); !r) return std::unexpected(r.error());
  return {};
}


using J = JourneyState;
// The order here is the order of the written keys and of the array form's positions; moving a name
// would make older arrays fill the wrong fields.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(J, schema, journey_id, project_id, consultation_run_id, task_sha256, spec_sha256, team_sha256,
        operator_request_id, operator_request_sha256, created_at, updated_at, expires_at, status, build_run_id,
        completed_tasks, total_tasks, gate_runs, failed_task, reason, raw_content_stored, personal_paths_stored)};
// Any failure reads as no state: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "parcours illisible", .member = "parcours illisible"};
constexpr RecordTable<JourneyState> kJourney{
    {.fields = kFields, .name = "JourneyState", .texts = &kTexts, .array = RecordArrayForm::Exact}};

}  // namespace

fs::path journey_dir(const fs::path& home) { return home / "journeys"; }

fs::path journey_state_path(const fs::path& home, std::string_view journey_id) {
  std::string name(journey_id);
  name += ".state";
  return journey_dir(home) / name;
}

Result<std::string> journey_validate_id(std::string_view text) {
  // Trimming comes before the length check, so 120 characters with blanks around them still pass.
  // The size is in bytes.
  std::string trimmed = text_trim_ws(text);
  if (trimmed.empty() || trimmed.size() > kJourneyIdMax) return std::unexpected(std::string(kBadId));
  for (char c : trimmed) {
    if (!is_identifier_char(c)) return std::unexpected(std::string(kBadId));
  }
  return trimmed;
}

Result<std::string> journey_validate_sha256(std::string_view text) {
  auto digest = sha256_hex_normalized(text, {.trim = true, .any_case = true});
  if (!digest) return std::unexpected(std::string(kBadSha));
  return std::move(*digest);
}

// Stops at the first broken rule, so the order of the checks decides which text a record with
// several faults gets.
Result<void> journey_validate_state(const JourneyState& s) {
  if (s.schema != kJourneySchema) return std::unexpected(std::string("schema de parcours inconnu"));
  for (const std::string* id : {&s.journey_id, &s.project_id, &s.consultation_run_id}) {
    if (auto r = check_id(*id); !r) return r;
  }
  for (const std::string* sha : {&s.task_sha256, &s.spec_sha256, &s.team_sha256}) {
    if (auto r = check_sha(*sha); !r) return r;
  }
  // Both or neither. The block below dereferences the fingerprint after testing only the id, which
  // holds because of this check.
  if (s.operator_request_id.has_value() != s.operator_request_sha256.has_value()) {
    return std::unexpected(std::string("liaison Operator de parcours incomplete"));
  }
  if (s.operator_request_id) {
    if (auto r = check_id(*s.operator_request_id); !r) return r;
    if (auto r = check_sha(*s.operator_request_sha256); !r) return r;
  }
  if (!is_status(s.status)) return std::unexpected(std::string("etat de parcours inconnu"));
  // Creation is the only lower bound: with 1000 created and 2000 as expiry, an update at 2050 is
  // accepted.
  if (s.updated_at < s.created_at || s.expires_at < s.created_at) {
    return std::unexpected(std::string("chronologie de parcours invalide"));
  }
  if (s.completed_tasks > s.total_tasks) {
    return std::unexpected(std::string("compteurs de parcours invalides"));
  }
  if (s.raw_content_stored || s.personal_paths_stored) {
    return std::unexpected(std::string("un recu de parcours ne peut contenir de donnees brutes"));
  }
  // Consulted is the one status without a build run; the six others must carry one.
  if (s.status == journey_status::consulted) {
    if (s.build_run_id) {
      return std::unexpected(std::string("un parcours consulte ne doit pas porter de run de build"));
    }
  } else if (!s.build_run_id) {
    return std::unexpected(std::string("run de build manquant"));
  }
  if (s.build_run_id) {
    if (auto r = check_id(*s.build_run_id); !r) return r;
  }
  if (s.failed_task) {
    if (auto r = check_id(*s.failed_task); !r) return r;
  }
  return {};
}

std::string journey_state_text(const JourneyState& state) { return record_pretty(kJourney, state); }

Result<fs::path> journey_write_state(const fs::path& home, const JourneyState& state) {
  return journey_write_state_stamped(home, state, unique_timestamp_nanos());
}

Result<fs::path> journey_write_state_stamped(const fs::path& home, const JourneyState& state,
                                             std::uint64_t stamp) {
  // The id goes into the path as the record holds it, neither trimmed nor checked.
  const fs::path target = journey_state_path(home, state.journey_id);
  const fs::path folder = target.parent_path();
  const std::string text = journey_state_text(state);
  // Placed beside the target so the final rename stays within one folder. Its extension is ".tmp",
  // so the scan of ".state" entries passes over it.
  const fs::path tmp = folder / fmt::format(".journey-{}.tmp", stamp);

  // An interrupted write never leaves a half state.
  if (auto w = write_file_keeping_reader_view(tmp, target, text); !w) return std::unexpected(w.error().display());
  return target;
}

std::optional<JourneyState> journey_parse_state(std::string_view content) {
  auto state = record_parse(kJourney, content);
  if (!state) return std::nullopt;
  if (state->schema != kJourneySchema) return std::nullopt;
  // The writer stores the reason as given, so redacting here covers a file whose reason was
  // written raw.
  if (state->reason) state->reason = diag_redact_text(*state->reason);
  if (!journey_validate_state(*state)) return std::nullopt;
  return std::move(*state);
}

}  // namespace corvane
