#pragma once
// The Hermes advice of one Operator execution, kept once on disk: the
// record, its checks, its sealing fingerprint, its write-once store and its
// load.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kHermesContributionSchema = "corvane-hermes-operator-contribution-v2";
inline constexpr std::string_view kHermesContributionRole = "consultant";
inline constexpr std::string_view kHermesBillingMode = "not_attested_by_acp";
inline constexpr std::size_t kHermesAdviceMaxChars = 65536;

struct HermesOperatorContribution {
  std::string schema = std::string(kHermesContributionSchema);
  std::string execution_id;
  std::string request_sha256;
  std::string task_sha256;
  std::string primary_synthesis_sha256;
  std::string provider = "hermes_agent_acp";
  std::string role = std::string(kHermesContributionRole);
  std::string answer;
  std::string answer_sha256;
  std::string selected_model_sha256;
  std::string usage_kind = "unknown";  // "measured", "estimated" or "unknown"
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> generated_tokens;
  std::string context_cost_class = "unknown";  // "bounded", "high" or "unknown"
  bool claims_neutralized = false;
  std::uint32_t tool_calls_observed = 0;
  std::uint32_t permission_requests_denied = 0;
  std::uint32_t client_method_requests_rejected = 0;
  bool project_opened = false;
  bool configured_mcp_started = false;
  bool raw_protocol_stored = false;
  bool raw_response_stored = false;
  bool sanitized_advice_stored_locally = true;
  bool eligible_for_synthesis = true;
  bool eligible_for_construction = false;
  std::string billing_mode = std::string(kHermesBillingMode);
  std::uint64_t created_at = 0;
  std::string contribution_sha256;
  bool operator==(const HermesOperatorContribution&) const = default;
};

// The trimmed text when it holds 1 to 120 of [A-Za-z0-9._:-], else
// "identifiant <label> invalide".
Result<std::string> hermes_operator_check_identifier(std::string_view text, std::string_view label);
// Trimmed and lowered: 64 hexadecimal digits, else "empreinte SHA-256 invalide".
Result<std::string> hermes_operator_normalize_sha256(std::string_view text);

// The 19 canonical lines, joined by line feeds.
std::string hermes_operator_contribution_canonical(const HermesOperatorContribution& contribution);
std::string hermes_operator_contribution_sha256(const HermesOperatorContribution& contribution);
// Nothing when valid, else the first failing check's text.
std::optional<std::string> hermes_operator_validate_contribution(
    const HermesOperatorContribution& contribution);

// The 28 keys in order; an unreported count is null.
Json hermes_operator_contribution_to_json(const HermesOperatorContribution& contribution);
// Every key required but the two counts; other keys ignored; no rule checked.
Result<HermesOperatorContribution> hermes_operator_contribution_from_json(const Json& value);

std::filesystem::path hermes_operator_contribution_path(const std::filesystem::path& home,
                                                        std::string_view execution_id);
// Validated, then written once: never over anything already at its path.
Result<std::filesystem::path> hermes_operator_store_contribution(
    const std::filesystem::path& home, const HermesOperatorContribution& contribution);
// The stored contribution when it reads and validates, else nothing.
std::optional<HermesOperatorContribution> hermes_operator_load_contribution(
    const std::filesystem::path& home, std::string_view execution_id);

}  // namespace corvane
