/*
 * Converts usage observations to and from their stored JSON line and decides which ones are
 * acceptable. Writing and parsing share one record table, so both use the same keys. Reading then
 * runs the validator, which recomputes the comparison key and the fingerprint from the other
 * fields and refuses a mismatch. A producer must therefore set the plain fields first, the
 * comparison key next and the observation fingerprint last. The functions depend only on their
 * arguments and constant tables.
 */
#include "usage_ledger/observation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Validation compares these words byte for byte, without trimming or lowering: "pilot" passes and
// "Pilot" is refused.
constexpr std::array<std::string_view, 5> kIntents = {"pilot", "workplan", "consult_only",
                                                      "consult_then_build", "unknown"};
constexpr std::array<std::string_view, 4> kTaskClasses = {"simple", "review", "hard", "unknown"};
constexpr std::array<std::string_view, 5> kTerminalStatuses = {"succeeded", "failed", "cancelled",
                                                               "paused", "unknown"};
constexpr std::array<std::string_view, 4> kMonthlyCostStatuses = {"known", "range", "not_applicable",
                                                                  "unknown"};
constexpr std::array<std::string_view, 7> kSurfaces = {"orch",       "operator",        "workplan", "cooperate",
                                                       "forgebench", "local_construct", "unknown"};
// The empty string is an accepted kind, beside "unknown", which is the field's default.
constexpr std::array<std::string_view, 4> kObservationTokenKinds = {"measured", "estimated", "unknown", ""};
constexpr std::array<std::string_view, 6> kQuotaStates = {"low",       "healthy",   "unknown",
                                                          "critical", "unlimited", "exhausted"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// The ranges are spelled out in ASCII, so the locale has no effect and the bytes of a multi-byte
// UTF-8 character all fail: "é" is two bytes and neither is kept.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}


}  // namespace

namespace {

using U = UsageObservation;
// The order here is the order of the keys in the written line. The three fields marked
// kFieldMayBeAbsent keep the struct's defaults when a line lacks them, which is harmless to the
// fingerprint because it does not cover them.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(U, schema, observation_id, recorded_at, project_id, run_id, execution_id, intent, task_class,
        agents, elapsed_secs, turns_total, gate_runs, retries, failovers, human_interventions, terminal_status,
        gate_success, quota_before, quota_after, monthly_cost_status, measured_prompt_tokens,
        measured_generated_tokens),
    record_field<&U::token_kind>("token_kind", kFieldMayBeAbsent),
    record_field<&U::surface>("surface", kFieldMayBeAbsent),
    record_field<&U::arrangement>("arrangement", kFieldMayBeAbsent),
    CORVANE_RECORD_FIELDS(U, task_sha256, project_contract_sha256, comparison_key_sha256, raw_content_stored,
        personal_paths_stored, observation_sha256)};
constexpr RecordTexts kTexts{.shape = "observation illisible : objet JSON attendu",
                             .member = "observation illisible : clé {1}"};
constexpr RecordTable<UsageObservation> kObservation{
    {.fields = kFields, .name = "UsageObservation", .texts = &kTexts}};

}  // namespace

std::string usage_observation_line(const UsageObservation& o) { return record_compact(kObservation, o); }

Result<UsageObservation> usage_parse_observation_line(std::string_view line) {
  return record_parse(kObservation, line);
}

// Drops the reason for a refusal; a caller that needs the text has to parse and validate in two
// steps. The parsed value is moved out, which spares a copy of its strings and agent list.
std::optional<UsageObservation> usage_read_observation(std::string_view line) {
  auto o = usage_parse_observation_line(line);
  if (!o || !usage_validate_observation(*o)) return std::nullopt;
  return std::move(*o);
}

// Lowering comes last and cannot change the length, since only ASCII characters are left by then.
// "Run 42/b" becomes "run42b": the blank and the slash are dropped, not replaced, so different
// inputs can give the same identifier.
Result<std::string> usage_normalize_id(std::string_view text, std::string_view label) {
  const std::string trimmed = text_trim_ws(text);
  std::string out;
  for (char c : trimmed) {
    // The limit counts kept characters, not those read: 125 asterisks followed by "A" still give
    // "a".
    if (out.size() >= kUsageIdMax) break;
    if (id_char(c)) out += c;
  }
  if (out.empty()) return std::unexpected(fmt::format("{} d'observation vide", label));
  return ascii_lower(out);
}

// Unlike identifiers, nothing inside the word is dropped: "Healthy " gives "healthy", while
// "heal-thy" or an empty text gives nothing.
std::optional<std::string> usage_normalize_quota(std::string_view text) {
  std::string q = ascii_lower(text_trim_ws(text));
  if (!one_of(kQuotaStates, q)) return std::nullopt;
  return q;
}

bool usage_known_surface(std::string_view surface) { return one_of(kSurfaces, surface); }

// The plus sign joins names, as in "fable+codex". A normalised identifier cannot contain one,
// because id_char rejects it.
bool usage_arrangement_char(char c) { return id_char(c) || c == '+'; }

bool usage_is_sha256(std::string_view text) { return is_sha256_hex(text); }

Result<void> usage_check_sha256(std::string_view text) {
  if (!usage_is_sha256(text)) return std::unexpected(std::string("empreinte SHA-256 d'observation invalide"));
  return {};
}

// The two fingerprints go in as given, so callers must pass them in lower case to get equal keys.
// The line feeds keep neighbouring parts apart. Any change to the prefix, the order or the
// separators changes every key, and observations already stored with an identity would then fail
// validation.
std::string usage_comparison_key(std::string_view project_id, std::string_view task_sha256,
                                 std::string_view project_contract_sha256) {
  return sha256_hex(fmt::format("corvane-comparison-v1\n{}\n{}\n{}", ascii_lower(text_trim_ws(project_id)),
                                task_sha256, project_contract_sha256));
}

// The result depends on each byte of the text, so a changed key name, order or number format makes
// stored observations fail validation. A new key must go in at its sorted place. The
// observation_sha256 field is left out because it holds this result.
std::string usage_observation_fingerprint(const UsageObservation& o) {
  // The compact JSON of the fingerprinted fields with their keys in byte
  // order, written directly: every read fingerprints every line.
  const bool compared = o.task_sha256 && o.project_contract_sha256 && o.comparison_key_sha256;
  std::string text;
  text.reserve(768);
  // An empty text means this is the first key, so it opens the object; later keys get a comma
  // instead. Names are not escaped, so they must be plain literals.
  auto key = [&](std::string_view name) {
    text += text.empty() ? "{\"" : ",\"";
    text += name;
    text += "\":";
  };
  auto str = [&](std::string_view name, std::string_view value) {
    key(name);
    json_append_string(text, value);
  };
  // An absent value is written as null and an empty one as "", so the two give different
  // fingerprints.
  auto opt = [&](std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      json_append_string(text, *value);
    } else {
      text += "null";
    }
  };
  auto num = [&](std::string_view name, std::uint64_t value) {
    key(name);
    fmt::format_to(std::back_inserter(text), "{}", value);
  };
  auto flag = [&](std::string_view name, bool value) {
    key(name);
    text += value ? "true" : "false";
  };
  key("agents");
  text += '[';
  // Agents are hashed in their stored order: the same names in another order give another
  // fingerprint.
  for (std::size_t i = 0; i < o.agents.size(); ++i) {
    if (i) text += ',';
    json_append_string(text, o.agents[i]);
  }
  text += ']';
  // The comparison fields count only when all three are present; a partial set is hashed as if
  // there were none, and the validator refuses it separately.
  if (compared) str("comparison_key_sha256", *o.comparison_key_sha256);
  num("elapsed_secs", o.elapsed_secs);
  opt("execution_id", o.execution_id);
  num("failovers", o.failovers);
  num("gate_runs", o.gate_runs);
  flag("gate_success", o.gate_success);
  num("human_interventions", o.human_interventions);
  str("intent", o.intent);
  str("monthly_cost_status", o.monthly_cost_status);
  str("observation_id", o.observation_id);
  flag("personal_paths_stored", o.personal_paths_stored);
  if (compared) str("project_contract_sha256", *o.project_contract_sha256);
  str("project_id", o.project_id);
  opt("quota_after", o.quota_after);
  opt("quota_before", o.quota_before);
  flag("raw_content_stored", o.raw_content_stored);
  num("recorded_at", o.recorded_at);
  num("retries", o.retries);
  str("run_id", o.run_id);
  str("schema", o.schema);
  str("task_class", o.task_class);
  if (compared) str("task_sha256", *o.task_sha256);
  str("terminal_status", o.terminal_status);
  num("turns_total", o.turns_total);
  text += '}';
  return sha256_hex(text);
}

// Stops at the first failed rule, so the order of the checks decides which text the caller gets
// when several rules are broken.
Result<void> usage_validate_observation(const UsageObservation& o) {
  auto refuse = [](std::string_view text) -> Result<void> { return std::unexpected(std::string(text)); };
  // Only asks whether normalising leaves something, then discards the result. A stored "MyProject"
  // is therefore valid as it stands, while "** **" is refused.
  auto id = [](std::string_view value, std::string_view label) -> Result<void> {
    auto n = usage_normalize_id(value, label);
    if (!n) return std::unexpected(n.error());
    return {};
  };
  if (o.schema != kUsageObservationSchema) return refuse("schema d'observation inconnu");
  if (auto r = id(o.observation_id, "observation"); !r) return r;
  if (auto r = id(o.project_id, "projet"); !r) return r;
  if (auto r = id(o.run_id, "run"); !r) return r;
  if (o.execution_id) {
    if (auto r = id(*o.execution_id, "execution"); !r) return r;
  }
  if (o.agents.empty() || o.agents.size() > kUsageAgentsMax) return refuse("agents d'observation hors bornes");
  for (const auto& agent : o.agents) {
    if (auto r = id(agent, "agent"); !r) return r;
  }
  if (!one_of(kIntents, o.intent)) return refuse("intention d'observation inconnue");
  if (!one_of(kTaskClasses, o.task_class)) return refuse("classe de tâche d'observation inconnue");
  if (!one_of(kTerminalStatuses, o.terminal_status)) return refuse("statut terminal d'observation inconnu");
  if (!one_of(kMonthlyCostStatuses, o.monthly_cost_status)) return refuse("statut de coût mensuel inconnu");
  if (!usage_known_surface(o.surface)) return refuse("surface d'observation inconnue");
  if (o.arrangement.size() > kUsageArrangementMax) return refuse("arrangement d'observation trop long");
  if (!std::all_of(o.arrangement.begin(), o.arrangement.end(), usage_arrangement_char)) {
    return refuse("arrangement d'observation invalide");
  }
  if (!one_of(kObservationTokenKinds, o.token_kind)) return refuse("kind de tokens inconnu");
  // The three comparison fields come together or not at all, so only counts of 0 and 3 pass.
  const int present = int(o.task_sha256.has_value()) + int(o.project_contract_sha256.has_value()) +
                      int(o.comparison_key_sha256.has_value());
  if (present != 0 && present != 3) return refuse("identité de comparaison partielle refusée");
  if (present == 3) {
    // The format is checked before the key is compared, because a key computed from a malformed
    // fingerprint would still match itself. The list holds pointers to avoid copying the strings.
    for (const auto* fingerprint : {&*o.task_sha256, &*o.project_contract_sha256, &*o.comparison_key_sha256}) {
      if (auto r = usage_check_sha256(*fingerprint); !r) return r;
    }
    if (*o.comparison_key_sha256 != usage_comparison_key(o.project_id, *o.task_sha256, *o.project_contract_sha256)) {
      return refuse("clé de comparaison d'observation incohérente");
    }
  }
  // Both flags are part of the fingerprint, yet a matching fingerprint does not help: an
  // observation with either one set is refused.
  if (o.raw_content_stored || o.personal_paths_stored) return refuse("observation non confidentielle refusée");
  // Recomputed from the fields, not from the text of the line, so key order and white space in the
  // stored line do not matter.
  if (o.observation_sha256 != usage_observation_fingerprint(o)) return refuse("empreinte d'observation incohérente");
  return {};
}

}  // namespace corvane
