#pragma once
// The private workbench: a Git project of Corvane's own under the user's
// home, with its gate script, and the built-in project profiles beside it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kWorkbenchId = "vudizuz-corvane";
inline constexpr std::string_view kWorkbenchReadme =
    "# Vudizuz Corvane\n\nBac \xC3\xA0 sable priv\xC3\xA9 pour les constructions multi-IA.\n";
extern const std::string_view kWorkbenchVerifyPy;

// Appends `args` to a prepared command and runs it under 20 seconds; true only
// for a child that ended in time with status 0. Output is dropped.
bool run_command_20s(Command command, const std::vector<std::string>& args);

// The three built-in profiles (workbench, then the two samples) for `wsl_home`.
std::vector<ProjectProfile> workbench_builtin_profiles(std::string_view wsl_home);

// Creates what is missing of the workbench and registers the built-in
// profiles in `state_home`. Calls are serialised process-wide.
Result<void> workbench_ensure(const std::filesystem::path& state_home);

}  // namespace corvane
