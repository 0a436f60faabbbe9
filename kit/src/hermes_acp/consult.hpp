#pragma once
// One strict consultation of the local hermes agent: one written opinion on
// a mission, in safe mode, in an empty workspace, every client capability
// refused; any sign that the agent tried to act invalidates it.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hermes/failure.hpp"
#include "hermes_acp/preflight.hpp"
#include "hermes_acp/session.hpp"
#include "hermes_acp/transport.hpp"

namespace corvane {

inline constexpr std::size_t kAcpAnswerMaxBytes = 262144;
inline constexpr std::size_t kAcpMissionMaxChars = 65536;
inline constexpr std::size_t kAcpRunNonceMax = 96;
inline constexpr std::string_view kAcpEvidenceSchema = "corvane.hermes-acp.consultation-evidence.v1";

// The prompt turn while the agent streams.
struct AcpPromptTurn {
  std::string text;  // at most 262,144 bytes
  std::uint32_t tool_calls_observed = 0;
  std::uint32_t permission_requests_denied = 0;
  std::uint32_t client_method_requests_rejected = 0;
  bool cancel_sent = false;
};

struct HermesAcpUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> thought_tokens;
  std::optional<std::uint64_t> cached_read_tokens;
  std::optional<std::uint64_t> cached_write_tokens;
  bool operator==(const HermesAcpUsage&) const = default;
};

enum class HermesAcpUsageKind : std::uint8_t { measured, unknown };

struct HermesAcpConsultationEvidence {
  std::string schema = std::string(kAcpEvidenceSchema);
  HermesAcpUsage usage;
  std::string agent_version;
  std::uint64_t protocol_version = 0;
  std::string selected_model;
  std::string stop_reason;
  std::string session_id_sha256;
  std::string context_cost_class;  // "unknown", "bounded" or "high"
  std::uint32_t tool_calls_observed = 0;
  std::uint32_t permission_requests_denied = 0;
  std::uint32_t client_method_requests_rejected = 0;
  std::array<bool, 7> strict_flags{false, false, true, true, false, false, false};
};

struct HermesAcpConsultation {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> generated_tokens;
  std::string usage_summary;
  HermesAcpUsageKind usage_kind = HermesAcpUsageKind::unknown;
  std::string answer;  // trimmed, never empty
  HermesAcpConsultationEvidence evidence;
};

HermesResult<void> hermes_acp_validate_run_nonce(std::string_view nonce);

// A reported count in decimal, "unknown" when not reported.
std::string hermes_count_or_unknown(const std::optional<std::uint64_t>& value);

// "unknown" without a count, "bounded" below 8,000 input tokens, else "high".
std::string_view hermes_acp_context_cost_class(const std::optional<std::uint64_t>& input_tokens);
// The six counters of a prompt result's "usage" object; a counter is present
// only as a non-negative integer.
HermesAcpUsage hermes_acp_read_usage(const Json& prompt_result);

// The prompt: the run line, the strict rules, a blank line, "OBJECTIF :" and
// the trimmed mission.
std::string hermes_acp_prompt_text(std::string_view run_nonce, std::string_view mission);

// Applies one `session/update` notification to the turn (the agent receives
// the cancels it calls for).
HermesResult<void> hermes_acp_on_session_update(const Json& message, std::string_view session_id,
                                                AcpPromptTurn& turn, AcpAgent& agent);

// Blocks until the answer, a failure, the stop file or the time limit,
// counted from the agent's start. The agent is stopped and its workspace
// removed on every outcome.
HermesResult<HermesAcpConsultation> hermes_acp_consult(
    const HermesAcpSettings& settings, std::string_view mission, std::string_view run_nonce,
    std::chrono::nanoseconds time_limit, const std::optional<std::filesystem::path>& stop_file);

}  // namespace corvane
