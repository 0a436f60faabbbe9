#pragma once
// Which agents answer through their vendor's official client, the error and
// raw output records every way of running a client shares, the 48-hour
// usage-limit pause, and the deadline and cancel check of every run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

// The client chosen for an agent; the client's path is never kept.
struct OfficialCliTarget {
  std::string agent;    // trimmed, ASCII lower case
  std::string command;  // "claude", "codex" or "grok"
};

// One byte, on the scale the provider layer also uses for readiness.
enum class OfficialCliErrorKind : std::uint8_t {
  Ready = 0,  // readiness only
  Busy = 1,
  ApprovalDialog = 2,  // readiness only
  UsageLimit = 3,
  Authentication = 4,
  TimedOut = 5,
  Cancelled = 6,
  Failed = 7,
};

struct OfficialCliError {
  std::string message;  // French, shown unchanged
  OfficialCliErrorKind kind = OfficialCliErrorKind::Failed;
};

template <class T>
using CliResult = std::expected<T, OfficialCliError>;

inline OfficialCliError cli_error(std::string message,
                                  OfficialCliErrorKind kind = OfficialCliErrorKind::Failed) {
  return OfficialCliError{std::move(message), kind};
}

// What one client run produced, before interpretation.
struct OfficialCliOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<IoError> input_error;  // native runs only
  std::int32_t exit_code = 0;
};

inline constexpr std::string_view kOfficialCliTargetPrefix = "official-cli:";
// Prompt, standard output and cleaned answer are each held to this size.
inline constexpr std::size_t kOfficialCliMaxBytes = 131072;
inline constexpr std::uint64_t kOfficialCliPauseSecs = 172800;

bool is_official_cli_target(std::string_view target);
// The agent name trimmed of white space, ASCII letters lower-cased.
std::string official_cli_agent_name(std::string_view agent);
// "official-cli:" followed by the normalised agent name.
std::string normalize_agent_id(std::string_view agent);
std::optional<std::string> official_cli_command_for_agent(std::string_view agent);
// None when the agent is paused, has no one-shot client, or its client is
// not found.
std::optional<OfficialCliTarget> official_cli_resolve_target(std::string_view agent);

// An agent name that may name a file: 1 to 64 ASCII letters, digits, "-" or
// "_" once normalised.
bool official_cli_agent_is_identifier(std::string_view agent);
// <state home>/cli-quota/<agent>.until; none for a name that is not an
// identifier, so no name can reach outside that folder.
std::optional<std::filesystem::path> official_cli_quota_path(std::string_view agent);
bool official_cli_quota_blocked(std::string_view agent);
bool official_cli_usage_limit_hit(std::string_view text);
// Writes the 48-hour pause when the output shows a usage limit; true then.
bool official_cli_record_quota_pause(std::string_view agent, std::string_view output);

// Cancel marker first, then the time limit; `agent` is the normalised name.
std::optional<OfficialCliError> official_cli_check_deadline(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, std::string_view agent);

}  // namespace corvane
