/*
 * Builds, checks, reads and writes the continuity record of a run, kept as one JSON file per run
 * under a home folder. Construction and parsing both end in continuity_validate, which rewrites
 * fields into their normal form as well as judging them, so a state obtained either way is already
 * trimmed, sorted and redacted. A single field table drives both text output and reading. Errors
 * travel back as Result values with a message, except in parsing, where any failure becomes an
 * empty optional.
 */
#include "continuity/record.hpp"

#include <algorithm>
#include <array>

#include "agent_catalog/catalog.hpp"
#include "diagnostics/redact.hpp"
#include "execution_profile/policy.hpp"
#include "platform/digest.hpp"
#include "platform/enum_names.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// The array's size is also the bound continuity_validate uses for a legal status, so an enumerator
// whose value lies past the last name is refused there.
constexpr std::array<std::string_view, 5> kStatusNames = {"building", "waiting_resources", "succeeded", "blocked",
                                                          "cancelled"};
// Both spellings end in a separator, so a sibling such as "generated-plans-old/x.toml" does not
// match the prefix.
constexpr std::string_view kPlanFolder = "generated-plans/";
constexpr std::string_view kPlanFolderWindows = "generated-plans\\";

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names of a relative path, with "/" and "\" both separators; empty names
// (doubled separators) are skipped.
std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const auto at = path.find_first_of("/\\");
    if (at != 0) names.push_back(path.substr(0, at));
    // With no separator left, the push above has already taken the whole remainder, and npos + 1
    // would wrap to 0 and loop forever.
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return names;
}

constexpr FieldCodec kStatusCodec =
    name_codec<ContinuityStatus, &continuity_status_name, &continuity_status_from_name>();
using C = ContinuityState;
// Only the policy fingerprint is flagged as allowed to be absent; continuity_parse fills it in
// before reading so that such a record still validates.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(C, schema, run_id, journey_id, project_id, plan_file, required_agents),
    record_field<&C::execution_policy_sha256>("execution_policy_sha256", kFieldMayBeAbsent),
    CORVANE_RECORD_FIELDS(C, created_at, updated_at),
    record_field<&C::status>("status", kStatusCodec),
    CORVANE_RECORD_FIELDS(C, retry_count, max_retries, next_retry_at, last_reason, human_go_recorded,
        raw_content_stored, personal_paths_stored)};
// Any failure reads as no record: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "continuite illisible", .member = "continuite illisible"};
constexpr RecordTable<ContinuityState> kContinuity{{.fields = kFields, .name = "ContinuityState", .texts = &kTexts}};

}  // namespace

std::string_view continuity_status_name(ContinuityStatus status) { return enum_name(kStatusNames, status); }

// The singular "waiting_resource" is accepted on input only. continuity_status_name takes its text
// from kStatusNames, so a record read with the singular is written back with the plural.
std::optional<ContinuityStatus> continuity_status_from_name(std::string_view name) {
  if (name == "waiting_resource") return ContinuityStatus::WaitingResources;
  return enum_from_name<ContinuityStatus>(kStatusNames, name);
}

// A final status has no retry ahead of it: continuity_validate clears next_retry_at when this
// returns true.
bool continuity_status_is_final(ContinuityStatus status) {
  return status == ContinuityStatus::Succeeded || status == ContinuityStatus::Blocked ||
         status == ContinuityStatus::Cancelled;
}

// The length limit applies after trimming, so outer whitespace does not count towards
// kContinuityIdMax. The result is an owned copy, independent of the caller's buffer.
Result<std::string> continuity_validate_id(std::string_view text) {
  const std::string_view id = text_trim_ws_view(text);
  if (id.empty() || id.size() > kContinuityIdMax || !std::all_of(id.begin(), id.end(), is_identifier_char)) {
    return fail("identifiant de continuite invalide");
  }
  return std::string(id);
}

// Accepts a relative .toml path under the plan folder and returns it with forward slashes. "
// generated-plans\a.toml " is trimmed, splits into "generated-plans" and "a.toml", passes the
// Windows prefix test and comes back as "generated-plans/a.toml".
Result<std::string> continuity_check_plan_path(std::string_view text) {
  const std::string_view path = text_trim_ws_view(text);
  constexpr std::string_view invalid = "chemin de Work Plan de continuite invalide";
  // A root, or a drive or network prefix.
  if (path.empty() || path.front() == '/' || path.front() == '\\') return fail(invalid);
  // "C:plan.toml" has no leading separator yet still names a drive, so the colon is tested
  // separately.
  if (path.size() >= 2 && ascii_alpha(path[0]) && path[1] == ':') return fail(invalid);
  const auto names = path_names(path);
  if (names.empty()) return fail(invalid);
  for (auto name : names) {
    // The prefix test below looks only at the start of the text, so "generated-plans/../x.toml"
    // would pass it; this check refuses it. Whole names are compared, which leaves "a..b.toml"
    // allowed.
    if (name == "." || name == "..") return fail(invalid);
  }
  const std::string_view last = names.back();
  const auto dot = last.rfind('.');
  // A dot at 0 means a bare ".toml" with no stem. The comparison is case-sensitive, so "plan.TOML"
  // is refused.
  if (dot == std::string_view::npos || dot == 0 || last.substr(dot + 1) != "toml") return fail(invalid);
  if (!path.starts_with(kPlanFolder) && !path.starts_with(kPlanFolderWindows)) {
    return fail("le Work Plan doit rester sous generated-plans");
  }
  return slashes(path);
}

// Surrounding whitespace and either letter case are accepted; the normalised digest is what gets
// stored, so callers should keep the returned value, not their input.
Result<std::string> continuity_check_policy_sha256(std::string_view text) {
  auto digest = sha256_hex_normalized(text, {.trim = true, .any_case = true});
  if (!digest) return fail("empreinte de politique de continuité invalide");
  return std::move(*digest);
}

// Keeps order and duplicates, and the first bad id fails the whole list. Lowercasing happens here
// so that continuity_normalize_agents can compare names directly.
Result<std::vector<std::string>> continuity_normalise_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto valid = continuity_validate_id(id);
    if (!valid) return std::unexpected(valid.error());
    out.push_back(ascii_lower(*valid));
  }
  return out;
}

Result<std::vector<std::string>> continuity_normalize_agents(const std::vector<std::string>& agents) {
  auto normalised = continuity_normalise_ids(agents);
  if (!normalised) return normalised;
  auto& names = *normalised;
  // std::unique removes only adjacent equals, hence the sort first: {"Beta", "alpha", "beta"}
  // becomes alpha, beta, beta, then alpha, beta.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Each remaining name must exist in the agent catalogue. An empty list passes here and is
  // refused later by continuity_validate.
  for (const auto& name : names) {
    if (!agent_catalog_find(name)) return fail("agent de continuite inconnu");
  }
  return normalised;
}

const std::string& continuity_default_policy_sha256() {
  // Computed on the first call and kept for the life of the program, so the returned reference
  // stays valid.
  static const std::string digest = [] {
    auto sha = execution_policy_sha256(execution_policy_default());
    return sha ? *sha : std::string(64, '0');
  }();
  return digest;
}

// Changes the state while checking it. Ids are written back one by one, and later checks can still
// fail after fields have been replaced, so on error the caller should discard the state, as
// continuity_new_state and continuity_parse do.
Result<void> continuity_validate(ContinuityState& state) {
  if (state.schema != kContinuitySchema) return fail("schema de continuite inconnu");
  for (std::string* id : {&state.run_id, &state.journey_id, &state.project_id}) {
    auto trimmed = continuity_validate_id(*id);
    if (!trimmed) return std::unexpected(trimmed.error());
    *id = std::move(*trimmed);
  }
  auto plan = continuity_check_plan_path(state.plan_file);
  if (!plan) return std::unexpected(plan.error());
  auto agents = continuity_normalize_agents(state.required_agents);
  if (!agents) return std::unexpected(agents.error());
  auto policy = continuity_check_policy_sha256(state.execution_policy_sha256);
  if (!policy) return std::unexpected(policy.error());
  // Assigned only once plan, agents and policy have all passed, so a failure in one leaves these
  // three fields as they were.
  state.plan_file = std::move(*plan);
  state.required_agents = std::move(*agents);
  state.execution_policy_sha256 = std::move(*policy);
  if (state.required_agents.empty()) return fail("continuite sans agent autorise");
  if (static_cast<std::size_t>(state.status) >= kStatusNames.size()) return fail("etat de continuite inconnu");
  // Equal timestamps are valid, which a new record relies on since both are set to the same now.
  // max_retries may be 1 to 50 inclusive.
  if (state.updated_at < state.created_at || state.max_retries < 1 || state.max_retries > 50) {
    return fail("chronologie ou politique de reprise invalide");
  }
  // A record is valid only with the human go recorded and with both storage flags false; a file
  // that says otherwise is refused on reading too.
  if (!state.human_go_recorded || state.raw_content_stored || state.personal_paths_stored) {
    return fail("frontiere de continuite invalide");
  }
  if (continuity_status_is_final(state.status)) state.next_retry_at = 0;
  state.last_reason = diag_redact_text(state.last_reason);
  return {};
}

Result<ContinuityState> continuity_new_state(std::string_view run_id, std::string_view journey_id,
                                             std::string_view project_id, std::string_view plan_file,
                                             const std::vector<std::string>& required_agents,
                                             std::string_view policy_sha256, std::uint64_t now) {
  // Schema, status, max_retries and the three flags are not set below, so ContinuityState's own
  // defaults must satisfy continuity_validate or every call would fail.
  ContinuityState state;
  // The pairs are copies, but each holds a pointer into state, so the assignment in the loop
  // reaches the real field.
  for (auto [field, text] : {std::pair{&state.run_id, run_id}, std::pair{&state.journey_id, journey_id},
                             std::pair{&state.project_id, project_id}}) {
    auto id = continuity_validate_id(text);
    if (!id) return std::unexpected(id.error());
    *field = std::move(*id);
  }
  auto plan = continuity_check_plan_path(plan_file);
  if (!plan) return std::unexpected(plan.error());
  auto agents = continuity_normalize_agents(required_agents);
  if (!agents) return std::unexpected(agents.error());
  auto policy = continuity_check_policy_sha256(policy_sha256);
  if (!policy) return std::unexpected(policy.error());
  state.plan_file = std::move(*plan);
  state.required_agents = std::move(*agents);
  state.execution_policy_sha256 = std::move(*policy);
  state.created_at = now;
  state.updated_at = now;
  if (auto valid = continuity_validate(state); !valid) return std::unexpected(valid.error());
  return state;
}

std::filesystem::path continuity_dir(const std::filesystem::path& home) { return home / "continuity"; }

// Joins run_id as given, without checking it; pass an id that went through continuity_validate_id,
// as continuity_save does.
std::filesystem::path continuity_state_path(const std::filesystem::path& home, std::string_view run_id) {
  return continuity_dir(home) / (std::string(run_id) + ".json");
}

std::string continuity_to_text(const ContinuityState& state) { return record_pretty(kContinuity, state); }

std::optional<ContinuityState> continuity_parse(std::string_view bytes) {
  auto json = json_parse_strict(bytes);
  if (!json) return std::nullopt;
  // Records written before the policy fingerprint existed ran under the
  // default policy.
  ContinuityState state;
  // Set before reading so that a fingerprint present in the JSON replaces it, while an absent one
  // leaves the default in place.
  state.execution_policy_sha256 = continuity_default_policy_sha256();
  // Validation runs only after a complete read, and it also normalises the state that is returned.
  if (!record_read_into(kContinuity, *json, state) || !continuity_validate(state)) return std::nullopt;
  return state;
}

// Only run_id is checked again here; the other fields are written as they stand, so run
// continuity_validate after editing a state. Returns the path written, and a write failure is
// turned into its display text.
Result<std::filesystem::path> continuity_save(const std::filesystem::path& home, const ContinuityState& state) {
  // The id names the file: checked again so no record lands outside the folder.
  auto id = continuity_validate_id(state.run_id);
  if (!id) return std::unexpected(id.error());
  const auto path = continuity_state_path(home, *id);
  if (auto written = write_file_whole(path, continuity_to_text(state)); !written) {
    return std::unexpected(written.error().display());
  }
  return path;
}

}  // namespace corvane
