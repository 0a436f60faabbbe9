#pragma once
// The two-step contract of every provider channel: a submission bound to a
// run nonce, then the collection of that same nonce. Plain records; the
// channels themselves live with their owners.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "official_cli/core/target.hpp"
#include "runner/core/runner_event.hpp"

namespace corvane {

struct ProviderRequest {
  std::chrono::nanoseconds timeout{0};
  std::string prompt;
  std::string system;  // empty for panes and official clients
  std::string run_nonce;
  std::optional<std::filesystem::path> cancel_marker;
  bool build = false;    // every channel refuses it (consultation only)
  bool bounded = false;  // the generation itself honours timeout and marker
};

struct ProviderCollectRequest {
  std::chrono::nanoseconds deadline{0};
  std::chrono::nanoseconds settle{0};
  std::chrono::nanoseconds poll_interval{0};
  std::string run_nonce;
  std::optional<std::filesystem::path> cancel_marker;
  bool current_only = false;
};

enum class TokenSource : std::uint8_t {
  OllamaCounters = 0,
  CharsOverFour = 1,
  NoReliableCounter = 2,
};

struct ProviderCollection {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> estimated_tokens;
  std::string token_note;
  TokenSource token_source = TokenSource::NoReliableCounter;
  std::string text;
};

// The answer of a preflight. `status` is on the official-client scale:
// Ready, Busy, ApprovalDialog, UsageLimit, Authentication, or Failed for any
// other state.
struct ProviderReadiness {
  std::string detail;
  bool consultation_ready = false;  // can take a read-only question now
  bool write_ready = false;         // can take a write turn now
  OfficialCliErrorKind status = OfficialCliErrorKind::Failed;
};

enum class ContributionChannel : std::uint8_t { OllamaDirect = 0, TmuxPane = 1, OfficialCli = 2 };

struct ContributionAnswer {
  std::string text;
  std::string agent;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t tokens = 0;
  ContributionChannel channel = ContributionChannel::OllamaDirect;
};

struct ContributionFailure {
  std::string message;
  AgentRunState state = AgentRunState::Failed;  // Timeout, Cancelled or Failed
};

// One agent's contribution to a team consultation.
using ContributionOutcome = std::variant<ContributionAnswer, ContributionFailure>;

inline constexpr std::string_view kInvalidRunNonce = "run_nonce provider invalide";

// 1 to 96 bytes, each an ASCII letter, digit, "_" or "-"; nothing trimmed.
CliResult<void> validate_run_nonce(std::string_view nonce);
// The decimal digits of a fresh unique_timestamp_nanos value.
std::string provider_make_run_nonce();

// TimedOut gives Timeout, Cancelled gives Cancelled, every other kind Failed.
AgentRunState contribution_state_from_kind(OfficialCliErrorKind kind);
ContributionFailure contribution_failure(const OfficialCliError& error);

// Characters (Unicode scalar values) divided by 4: the count of a pane or
// an official client.
std::uint64_t contribution_tokens_from_text(std::string_view text);
// Ollama direct: the sum of whichever counts are present (saturating).
std::uint64_t contribution_tokens_from_counts(const ProviderCollection& collection);
// Whole seconds between two unix_now_nanos readings; 0 when they run back.
std::uint64_t contribution_elapsed_secs(std::uint64_t before_nanos, std::uint64_t after_nanos);

}  // namespace corvane
