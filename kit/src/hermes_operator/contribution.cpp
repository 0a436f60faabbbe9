/*
 * Builds the fingerprint of a contribution, checks the record and keeps it as one JSON file per
 * execution. A caller fills the record, sets its seal last and stores it; the store validates,
 * writes a temporary file and moves it to its final name without replacing. Loading runs the other
 * way, from bytes to strict JSON to record, and ends with the same validation. The seal and the
 * validation depend on each other: fields that the canonical text leaves out are held by other
 * checks.
 */
#include "hermes_operator/contribution.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "hermes_acp/consult.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {

namespace {

// These words are part of the sealed text, so changing them would make the seals of stored files
// fail.
std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

Result<std::string> hermes_operator_check_identifier(std::string_view text, std::string_view label) {
  const auto trimmed = text_trim_ws_view(text);
  // The size is in bytes, which equals characters here because the accepted set is ASCII. A slash
  // is outside that set, so an accepted identifier cannot add a folder level to a path.
  if (trimmed.empty() || trimmed.size() > 120 || !std::ranges::all_of(trimmed, is_identifier_char)) {
    return std::unexpected(fmt::format("identifiant {} invalide", label));
  }
  return std::string(trimmed);
}

Result<std::string> hermes_operator_normalize_sha256(std::string_view text) {
  auto digest = sha256_hex_normalized(text, {.trim = true, .any_case = true});
  if (!digest) return std::unexpected(std::string("empreinte SHA-256 invalide"));
  return std::move(*digest);
}

// The order and spelling of these lines are the seal's format, and a change to either breaks
// stored files. The answer is represented by its digest, and the seal itself is left out. Also
// absent are the seven fields that validation pins to one value, such as tool_calls_observed at 0.
// An unreported count gives "unknown", while a reported zero gives "0".
std::string hermes_operator_contribution_canonical(const HermesOperatorContribution& c) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}",
                     kHermesContributionSchema, c.execution_id, c.request_sha256, c.task_sha256,
                     c.primary_synthesis_sha256, c.provider, c.role, c.answer_sha256,
                     c.selected_model_sha256, c.usage_kind, hermes_count_or_unknown(c.prompt_tokens),
                     hermes_count_or_unknown(c.generated_tokens), c.context_cost_class,
                     flag(c.claims_neutralized), c.permission_requests_denied,
                     c.client_method_requests_rejected, c.billing_mode, c.created_at,
                     flag(c.eligible_for_synthesis));
}

// The current contribution_sha256 plays no part, so this works on a record whose seal is still
// empty or out of date.
std::string hermes_operator_contribution_sha256(const HermesOperatorContribution& contribution) {
  return sha256_hex(hermes_operator_contribution_canonical(contribution));
}

std::optional<std::string> hermes_operator_validate_contribution(const HermesOperatorContribution& c) {
  if (c.schema != kHermesContributionSchema) return "schema de contribution Hermes Operator inconnu";
  if (auto id = hermes_operator_check_identifier(c.execution_id, "execution"); !id) return id.error();
  for (const std::string* sha : {&c.request_sha256, &c.task_sha256, &c.primary_synthesis_sha256,
                                 &c.answer_sha256, &c.selected_model_sha256, &c.contribution_sha256}) {
    // The normalised form is tested and then discarded. An upper-case request digest therefore
    // passes, but the answer digest and the seal are compared exactly further down and must be
    // plain lower case.
    if (auto normal = hermes_operator_normalize_sha256(*sha); !normal) return normal.error();
  }
  if (c.provider != "hermes_agent_acp" || c.role != kHermesContributionRole) {
    return "identite de contribution Hermes Operator invalide";
  }
  // Emptiness is judged on the trimmed text, but the length limit applies to the whole answer,
  // surrounding whitespace included, and counts characters.
  const auto trimmed = text_trim_ws_view(c.answer);
  if (trimmed.empty() || c.answer.find('\0') != std::string::npos ||
      text_char_count(c.answer) > kHermesAdviceMaxChars) {
    return "avis Hermes Operator vide, trop long ou invalide";
  }
  // The digest covers the trimmed answer, so whitespace around it can differ without breaking the
  // match.
  if (c.answer_sha256 != sha256_hex(trimmed)) return "empreinte de l'avis Hermes Operator incoherente";
  if (c.usage_kind != "unknown" && c.usage_kind != "estimated" && c.usage_kind != "measured") {
    return "type d'usage Hermes Operator inconnu";
  }
  if (c.context_cost_class != "high" && c.context_cost_class != "bounded" &&
      c.context_cost_class != "unknown") {
    return "classe de contexte Hermes Operator inconnue";
  }
  // Each of these fields has a single accepted value. For those missing from the canonical text,
  // this test is what catches a change, since the seal would still match.
  if (c.tool_calls_observed != 0 || c.project_opened || c.configured_mcp_started ||
      c.raw_protocol_stored || c.raw_response_stored || !c.sanitized_advice_stored_locally ||
      !c.eligible_for_synthesis || c.eligible_for_construction || c.billing_mode != kHermesBillingMode) {
    return "frontiere de contribution Hermes Operator invalide";
  }
  if (c.contribution_sha256 != hermes_operator_contribution_sha256(c)) {
    return "empreinte de contribution Hermes Operator incoherente";
  }
  return std::nullopt;
}

namespace {

using C = HermesOperatorContribution;
// The order here is the key order of the stored JSON. It differs from the canonical order, which
// puts eligible_for_synthesis last.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(C, schema, execution_id, request_sha256, task_sha256, primary_synthesis_sha256, provider,
        role, answer, answer_sha256, selected_model_sha256, usage_kind, prompt_tokens, generated_tokens,
        context_cost_class, claims_neutralized, tool_calls_observed, permission_requests_denied,
        client_method_requests_rejected, project_opened, configured_mcp_started, raw_protocol_stored,
        raw_response_stored, sanitized_advice_stored_locally, eligible_for_synthesis, eligible_for_construction,
        billing_mode, created_at, contribution_sha256)};
constexpr RecordTexts kTexts{.shape = "contribution Hermes Operator illisible : objet JSON attendu",
                             .member = "contribution Hermes Operator illisible : champ {1}"};
constexpr RecordTable<HermesOperatorContribution> kContribution{
    {.fields = kFields, .name = "HermesOperatorContribution", .texts = &kTexts}};

}  // namespace

Json hermes_operator_contribution_to_json(const HermesOperatorContribution& contribution) {
  return record_to_json(kContribution, contribution);
}

Result<HermesOperatorContribution> hermes_operator_contribution_from_json(const Json& value) {
  return record_from_json(kContribution, value);
}

// Joins the identifier as given, with no check of its own; the load checks and trims it first.
std::filesystem::path hermes_operator_contribution_path(const std::filesystem::path& home,
                                                        std::string_view execution_id) {
  return home / "operator" / "hermes-contributions" / (std::string(execution_id) + ".json");
}

Result<std::filesystem::path> hermes_operator_store_contribution(
    const std::filesystem::path& home, const HermesOperatorContribution& contribution) {
  if (auto invalid = hermes_operator_validate_contribution(contribution)) {
    return std::unexpected(std::move(*invalid));
  }
  const auto folder = home / "operator" / "hermes-contributions";
  if (auto made = ensure_dirs_below(home, folder); !made) return std::unexpected(made.error().display());
  std::error_code ec;
  const auto path = hermes_operator_contribution_path(home, contribution.execution_id);
  const std::string exists_already = "une contribution Hermes Operator existe déjà";
  // The link itself is examined, not its target, so even a dangling link counts as taken. This is
  // an early refusal that avoids writing a file; the move below settles races.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected(exists_already);
  }
  // Placed in the destination folder so that the move stays within one directory, and named
  // uniquely so that concurrent stores do not share a temporary file.
  const auto temp = folder / fmt::format(".hermes-{}.tmp", unique_timestamp_nanos());
  if (auto written = write_file_in_place(temp, record_pretty(kContribution, contribution));
      !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error().display());
  }
  // Never over a file another store put there since the check above.
  if (auto moved = move_no_replace(temp, path); !moved) {
    ::unlink(temp.c_str());
    // Losing the race gives the same text as the early check, so callers have one message to
    // recognise.
    if (moved.error().kind() == ErrorKind::AlreadyExists) return std::unexpected(exists_already);
    return std::unexpected(moved.error().display());
  }
  // Comes after the move because the new name is an entry of the folder, not part of the file's
  // contents.
  sync_dir(folder);
  return path;
}

// Every failure gives the same empty result, so a caller cannot tell a missing file from a damaged
// one.
std::optional<HermesOperatorContribution> hermes_operator_load_contribution(
    const std::filesystem::path& home, std::string_view execution_id) {
  auto id = hermes_operator_check_identifier(execution_id, "execution");
  if (!id) return std::nullopt;
  auto bytes = read_file(hermes_operator_contribution_path(home, *id));
  if (!bytes || !text_is_valid_utf8(*bytes)) return std::nullopt;
  auto parsed = json_parse_strict(*bytes);
  if (!parsed) return std::nullopt;
  auto contribution = hermes_operator_contribution_from_json(*parsed);
  // Validation returns an error text, so a value there means the file is refused. This is where an
  // edit to a sealed field is noticed.
  if (!contribution || hermes_operator_validate_contribution(*contribution)) return std::nullopt;
  return std::move(*contribution);
}

}  // namespace corvane
