/*
 * Reads, checks and fingerprints a handoff binding. One record table drives both conversions
 * between the struct and JSON, and the fingerprint is taken over the canonical text of that same
 * JSON, so a change to the table changes reading, writing and hashing together. Validation runs
 * from the contract names through the fingerprints, the identifier, the task, the workflow and the
 * time stamp to the flags, and returns at the first failure.
 */
#include "public_handoff/binding.hpp"

#include <array>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/record.hpp"
#include "public_handoff/binding_record.hpp"

namespace corvane {
namespace {

using B = PublicHandoffBinding;
// The order here is the order of the values in the array form, so moving an entry changes how
// existing arrays are read.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(B, schema, source_schema, public_contract_version, handoff_id, public_plan_sha256, workflow,
        objective_sha256, target_sha256, expires_at, source_identity_attested, public_execution_authorized,
        local_revalidation_completed, local_plan_rebuilt)};
// Both texts are the same, so a wrong overall shape and a bad member give the user one message.
constexpr RecordTexts kTexts{.shape = "relais public Operator illisible", .member = "relais public Operator illisible"};

}  // namespace

// Sits outside the unnamed namespace, and relies on the extern declaration in binding_record.hpp:
// without it a constexpr variable would have internal linkage and other sources could not link to
// it.
constexpr RecordTable<PublicHandoffBinding> kPublicHandoffRecord{
    {.fields = kFields, .name = "PublicHandoffBinding", .texts = &kTexts, .array = RecordArrayForm::Exact}};

namespace {

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool leap_year(std::uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Each workflow accepts exactly one intent. Names are compared case-sensitively, and an unknown
// workflow is reported before the intent is looked at.
Result<void> public_handoff_workflow_intent(std::string_view workflow, std::string_view intent) {
  std::string_view required;
  if (workflow == "consult_team" || workflow == "review_artifact") {
    required = "consult_only";
  } else if (workflow == "build_artifact" || workflow == "run_gated_mission") {
    required = "consult_then_build";
  } else {
    return fail("workflow du relais public Operator inconnu");
  }
  if (intent != required) return fail("intention Operator differente du workflow public");
  return {};
}

Result<std::uint64_t> public_handoff_parse_timestamp(std::string_view text) {
  constexpr std::string_view kMalformed = "horodatage du relais public invalide";
  // The length is tested first, which keeps the fixed positions after it within the text.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return fail(kMalformed);
  }
  bool digits = true;
  // Notes a non-digit in the shared flag and carries on; the value may then be meaningless, so the
  // flag must be tested before any number is used.
  auto number = [&](std::size_t at, std::size_t len) {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      const char c = text[i];
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const std::uint64_t year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
                      minute = number(14, 2), second = number(17, 2), millis = number(20, 3);
  if (!digits) return fail(kMalformed);
  // These bounds protect the arithmetic below: a year before 1970 would wrap the unsigned
  // subtraction, and the month indexes the table of lengths. Second 60 is refused, so leap seconds
  // have no form here.
  if (year < 1970 || month < 1 || month > 12 || hour >= 24 || minute >= 60 || second >= 60) {
    return fail("horodatage du relais public hors limites");
  }
  constexpr std::array<std::uint64_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::uint64_t month_days = kMonthDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  if (day < 1 || day > month_days) return fail("date du relais public invalide");
  // Counts the days before 1 January of the year, leap days included; 477 is the leap days up to
  // the end of 1969 (492 - 19 + 4). For 2024: 365 * 54 + 505 - 20 + 5 - 477 = 19723.
  std::uint64_t days = 365 * (year - 1970) + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 477;
  for (std::uint64_t m = 1; m < month; ++m) days += kMonthDays[m - 1] + (m == 2 && leap_year(year) ? 1 : 0);
  days += day - 1;
  return (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + millis;
}

Result<void> public_handoff_validate(const PublicHandoffBinding& b, std::string_view task_sha256,
                                     std::string_view intent) {
  if (b.schema != kPublicHandoffSchema || b.source_schema != kPublicHandoffSourceSchema ||
      b.public_contract_version != kPublicHandoffContractVersion) {
    return fail("contrat du relais public Operator inconnu");
  }
  // Lower case only: the relay writes the fingerprints in their final form.
  if (!is_sha256_hex(b.public_plan_sha256)) return fail("SHA public invalide");
  if (!is_sha256_hex(b.objective_sha256)) return fail("SHA objectif invalide");
  if (!is_sha256_hex(b.target_sha256)) return fail("SHA cible invalide");
  // Ties the identifier to the plan: it must be the prefix plus the first 24 hex digits of the
  // plan's fingerprint.
  if (b.handoff_id != "handoff-" + b.public_plan_sha256.substr(0, 24)) {
    return fail("identifiant du relais public Operator incoherent");
  }
  if (b.objective_sha256 != task_sha256) return fail("le relais public ne porte pas cette mission Operator");
  if (auto w = public_handoff_workflow_intent(b.workflow, intent); !w) return w;
  // The parsed value is dropped; no comparison with the clock happens here.
  if (auto t = public_handoff_parse_timestamp(b.expires_at); !t) return std::unexpected(t.error());
  // Two flags must be false and two true. They all default to false, so a binding whose flags were
  // never set is refused.
  if (b.source_identity_attested || b.public_execution_authorized || !b.local_revalidation_completed ||
      !b.local_plan_rebuilt) {
    return fail("frontiere du relais public Operator invalide");
  }
  return {};
}

void public_handoff_canonical_json(const Json& value, std::string& out) { out += json_canonical(value); }

// Hashes the struct's fields and not the text that was read, so unknown keys in the source do not
// affect the result.
std::string public_handoff_sha256(const PublicHandoffBinding& binding) {
  std::string text;
  public_handoff_canonical_json(public_handoff_to_json(binding), text);
  return sha256_hex(text);
}

Json public_handoff_to_json(const PublicHandoffBinding& binding) {
  return record_to_json(kPublicHandoffRecord, binding);
}

Result<PublicHandoffBinding> public_handoff_from_json(const Json& value) {
  return record_from_json(kPublicHandoffRecord, value);
}

}  // namespace corvane
