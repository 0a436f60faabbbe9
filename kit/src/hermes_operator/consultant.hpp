#pragma once
// The Hermes consultant of an Operator request (its `hermes_consultant`
// key): the record, its JSON form, its check, and its protocol settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hermes_acp/preflight.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kHermesConsultantProvider = "hermes_agent_acp";

struct HermesOperatorConsultant {
  std::string provider = std::string(kHermesConsultantProvider);
  std::optional<std::string> profile;
  std::optional<std::string> model;
  std::uint64_t timeout_seconds = 180;
  bool operator==(const HermesOperatorConsultant&) const = default;
};

// The four keys in order; an absent profile or model is null.
Json hermes_operator_consultant_to_json(const HermesOperatorConsultant& consultant);
// Missing keys take their defaults and null means absent; any other key, or
// a value of the wrong type, is refused. The rules are left to the check.
Result<HermesOperatorConsultant> hermes_operator_consultant_from_json(const Json& value);
// The same from text, where a repeated key is refused too.
Result<HermesOperatorConsultant> hermes_operator_consultant_parse(std::string_view text);

// Nothing when valid, else the first failing rule's text.
std::optional<std::string> hermes_operator_validate_consultant(
    const HermesOperatorConsultant& consultant);

// The command from the environment; the profile and model are the
// consultant's alone, normalised.
HermesAcpSettings hermes_operator_acp_settings(const HermesOperatorConsultant& consultant);

}  // namespace corvane
