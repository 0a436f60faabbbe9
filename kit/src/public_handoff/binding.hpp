#pragma once
// The binding of a public relay handoff to one local Operator request, as a
// relay outside the program writes it into the request file (key
// `public_handoff`). The program never creates one: it reads it, checks it
// against the request that carries it, folds its fingerprint into the
// request's and carries it unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kPublicHandoffSchema = "vantorel.local_handoff_binding.v1";
inline constexpr std::string_view kPublicHandoffSourceSchema = "vantorel.local_handoff.v1";
inline constexpr std::string_view kPublicHandoffContractVersion = "2026-08-15.candidate.2";

// Thirteen fields in file order (also the order of the array form).
struct PublicHandoffBinding {
  std::string schema;
  std::string source_schema;
  std::string public_contract_version;
  std::string handoff_id;
  std::string public_plan_sha256;
  std::string workflow;
  std::string objective_sha256;
  std::string target_sha256;
  std::string expires_at;  // "2026-08-15T10:30:00.000Z"
  bool source_identity_attested = false;
  bool public_execution_authorized = false;
  bool local_revalidation_completed = false;
  bool local_plan_rebuilt = false;

  bool operator==(const PublicHandoffBinding&) const = default;
};

// The nine rules in order against the request's task fingerprint and intent;
// the first failing rule's text.
Result<void> public_handoff_validate(const PublicHandoffBinding& binding, std::string_view task_sha256,
                                     std::string_view intent);

// "workflow du relais public Operator inconnu" or "intention Operator
// differente du workflow public".
Result<void> public_handoff_workflow_intent(std::string_view workflow, std::string_view intent);

// Milliseconds since 1970-01-01T00:00:00.000Z of a 24-character UTC stamp.
Result<std::uint64_t> public_handoff_parse_timestamp(std::string_view text);

// SHA-256 of the binding's canonical JSON text: independent of the key order
// and white space of the file it came from.
std::string public_handoff_sha256(const PublicHandoffBinding& binding);

// Appends the canonical text of a JSON value: no white space, object members
// in ascending byte order of their keys, strings escaped as JSON with every
// non-ASCII character left as it is.
void public_handoff_canonical_json(const Json& value, std::string& out);

// The thirteen keys in order.
Json public_handoff_to_json(const PublicHandoffBinding& binding);
// An object (all thirteen keys required, unknown keys ignored) or an array of
// the thirteen values in field order; texts must be strings and flags
// booleans. Repeated keys are refused by the strict JSON reader upstream.
Result<PublicHandoffBinding> public_handoff_from_json(const Json& value);

}  // namespace corvane
