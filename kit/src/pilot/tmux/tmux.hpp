#pragma once
// What every part of the pilot shares to drive tmux and git: the tmux command
// builder, labelled tool runs under a time limit, the tmux target check, the
// time left of a run's budget and the cancel marker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

// Time limits of the pilot's tool runs, in whole seconds.
inline constexpr std::uint64_t kTmuxLimitSecs = 8;
inline constexpr std::uint64_t kGitLimitSecs = 20;

// Names the tmux server socket that every pilot tmux command talks to. When
// set and not empty, `tmux_command` passes "-S <value>" to tmux; unset or
// empty, tmux uses its default server. Tests point it at a private socket so
// they never touch the user's server.
inline constexpr const char* kTmuxSocketEnv = "CORVANE_TMUX_SOCKET";

// The one way to build a tmux command in the pilot: `wsl_command_direct("tmux")`,
// then "-S" and the socket of CORVANE_TMUX_SOCKET when set, then `args`.
// The caller appends the subcommand's arguments.
Command tmux_command(std::initializer_list<std::string_view> args = {});

// Runs a prepared command with the process runner under `limit_secs`. A
// command that cannot be started (the bridge reporting that the tool is
// absent included) or passes its limit fails with `label`, " : " and the
// cause. A non-zero exit status is not an error here.
Result<ProcessOutput> pilot_run_tool(Command command, std::uint64_t limit_secs,
                                     std::string_view label);

// `tmux_command(args)` run with the 8-second limit under `label`.
Result<ProcessOutput> pilot_run_tmux(std::initializer_list<std::string_view> args,
                                     std::string_view label);

// Closes the session of exactly that name under the tmux time limit; its
// status and output are ignored. The name is matched exactly: a bare name
// would let tmux close another session whose name merely begins with it.
void tmux_kill_session(std::string_view session);

// 1 to 120 bytes of ASCII letters, digits and - _ . : @ %; else
// "cible tmux invalide".
Result<void> tmux_validate_target(std::string_view target);

// The budget minus the time elapsed since `start` on the monotonic clock;
// nothing once the budget is used up (a remainder of exactly zero included).
std::optional<std::chrono::nanoseconds> pilot_time_left(
    std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget);

// True exactly when something exists at the path (a link counts through its
// target); no path, or an error while asking, gives false.
bool pilot_cancel_requested(const std::optional<std::filesystem::path>& marker);

}  // namespace corvane
