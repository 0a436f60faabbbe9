/*
 * Stateless rules behind a contribution: checking and making nonces, turning an error kind into an
 * agent state, and token and time arithmetic that neither wraps nor goes negative.
 */
#include "provider/contract.hpp"

#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace corvane {

CliResult<void> validate_run_nonce(std::string_view nonce) {
  const auto refused = [] { return std::unexpected(cli_error(std::string(kInvalidRunNonce))); };
  if (nonce.empty() || nonce.size() > 96) return refused();
  for (char c : nonce) {
    // Explicit ASCII ranges keep the locale out of the test, and the two bytes of a UTF-8 "é" fail
    // whether char is signed or not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return refused();
  }
  return {};
}

std::string provider_make_run_nonce() { return std::to_string(unique_timestamp_nanos()); }

AgentRunState contribution_state_from_kind(OfficialCliErrorKind kind) {
  switch (kind) {
    case OfficialCliErrorKind::TimedOut: return AgentRunState::Timeout;
    case OfficialCliErrorKind::Cancelled: return AgentRunState::Cancelled;
    default: return AgentRunState::Failed;
  }
}

ContributionFailure contribution_failure(const OfficialCliError& error) {
  return ContributionFailure{error.message, contribution_state_from_kind(error.kind)};
}

std::uint64_t contribution_tokens_from_text(std::string_view text) { return text_char_count(text) / 4; }

std::uint64_t contribution_tokens_from_counts(const ProviderCollection& c) {
  std::uint64_t total = 0;
  for (const auto& part : {c.prompt_tokens, c.output_tokens, c.estimated_tokens}) {
    if (!part) continue;
    // Compares with the room left before adding, because an unsigned sum would wrap. With
    // UINT64_MAX then 30, the room is 0, so the total stays at UINT64_MAX.
    total = *part > UINT64_MAX - total ? UINT64_MAX : total + *part;
  }
  return total;
}

std::uint64_t contribution_elapsed_secs(std::uint64_t before_nanos, std::uint64_t after_nanos) {
  return after_nanos < before_nanos ? 0 : (after_nanos - before_nanos) / 1'000'000'000ull;
}

}  // namespace corvane
