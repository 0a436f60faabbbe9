#pragma once
// An agent bound to a tmux pane: its readiness, its liveness, the live
// handle through which prompts are pasted, and the team check made once
// before a consultation starts.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "official_cli/core/target.hpp"
#include "pilot/capture/capture.hpp"
#include "platform/error.hpp"
#include "provider/contract.hpp"
#include "runner/core/consultation_options.hpp"

namespace corvane {

struct ProviderTerminal {
  std::string agent;
  std::string target;  // nothing is verified when it is made
};

// The live form of a terminal, owned by the one thread that drives it.
struct LivePane {
  PaneTerminal pane;  // target as accepted, and the screen before the last paste
  std::string agent;
  std::optional<std::string> pending_run_nonce;  // set by a submission, cleared by its collection
};

ProviderTerminal provider_terminal_new(std::string_view agent, std::string_view target);

// The pane's probe as a readiness: ready and manual are Ready, busy Busy,
// approval_dialog ApprovalDialog, quota_dialog UsageLimit, authentication
// Authentication, any other state Failed. `build` is ignored by panes.
CliResult<ProviderReadiness> provider_terminal_check_ready(const ProviderTerminal& terminal, bool build);

// A live pane with an empty last screen and no pending nonce, or the
// liveness check's text (invalid target, dead pane, tmux failure).
Result<LivePane> provider_terminal_check_alive(const ProviderTerminal& terminal);

Result<void> provider_terminal_submit(LivePane& live, std::string_view prompt);
Result<TurnEnd> provider_terminal_wait_turn_end(const LivePane& live, std::chrono::nanoseconds time_limit,
                                                std::chrono::nanoseconds settle,
                                                std::chrono::nanoseconds poll_interval,
                                                const std::optional<std::filesystem::path>& cancel_marker);
Result<void> provider_terminal_interrupt(const LivePane& live, std::chrono::nanoseconds settle,
                                         std::chrono::nanoseconds poll_interval);

// Why a team cannot start: a category (InvalidInput, NotFound, NotConnected,
// WouldBlock or Other) and a French message for the user.
struct TeamTargetError {
  ErrorKind category = ErrorKind::Other;
  std::string message;
};

// Checks every agent of the team in order and stops at the first that
// cannot be reached. Only the catalog is checked without `strict`.
std::expected<void, TeamTargetError> provider_resolve_team_targets(const std::vector<std::string>& team,
                                                                   const ConsultationOptions& options);

}  // namespace corvane
