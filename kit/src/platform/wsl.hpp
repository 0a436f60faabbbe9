#pragma once
// The bridge to the Linux tools. This host is the distribution itself: the
// command forms start the program directly, and paths translate as
// themselves. The login PATH and the user's home are probed once per process.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

inline constexpr std::string_view kFallbackPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// CORVANE_WSL_DISTRO exactly as set, else "Ubuntu".
std::string wsl_distro();
// `env PATH=<login PATH> <program>`.
Command wsl_command(std::string_view program);
// The same, run in `folder` (translated first; its error text is returned).
Result<Command> wsl_command_in_dir(std::string_view program, std::string_view folder);
// The run of `wsl_command(program)` without `env` in between: the file the
// login PATH finds for `program`, started with PATH set to the login PATH.
// A program the login PATH does not find goes through `env`, which reports
// it absent as it always has. For tools started many times a second.
Command wsl_command_direct(std::string_view program);
// The program alone, without PATH.
Command wsl_command_plain(std::string_view program);
// The login PATH (probed once; the fallback PATH when the probe fails).
std::string wsl_login_path();
// Puts `path` in place of the login PATH for the whole process (nothing: the
// probed PATH again), so a caller can run the tools of a PATH it chose.
void wsl_override_login_path(std::optional<std::string> path);
// The same for the user's home (nothing: the probed home again), so a test
// can keep what is made under the home inside a folder of its own.
void wsl_override_login_home(std::optional<std::string> home);
std::optional<std::string> wsl_home_linux();
std::optional<std::string> wsl_home_windows();
// The host is both sides: a path stays itself.
std::string wsl_path_to_windows(std::string_view path);
// Share prefixes of the distribution are cut; Linux paths stay; a relative
// path is made absolute; a drive path cannot be translated here.
Result<std::string> wsl_path_from_windows(std::string_view path);
std::optional<std::string> wsl_which(std::string_view program);
// Inside a WSL distribution "Pont WSL · " and the distribution name, else
// "Hôte Linux".
std::string wsl_bridge_label();

}  // namespace corvane
