#pragma once
// What the browser test run and the preview share: the Python found, the run
// of the script under its bounds and the Linux paths of its three files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "judge/tools.hpp"

namespace corvane::judge_detail {

// Once its page is ready, a run gets at most this long.
inline constexpr auto kBrowserRunCap = std::chrono::seconds(20);
// The script closes the page, the browser and its driver within the last
// seconds of its limit; one that hangs there is bounded by each step's own
// short bound, and the process gets this long past its limit for them.
inline constexpr auto kBrowserCloseMargin = std::chrono::seconds(15);

// "python3", else "python", as found in the distribution; nothing when neither.
std::optional<std::string> find_python();

// Runs the browser judge script with `args` in `folder` within `limit`
// (judge_browser_full_limit at most), which the script keeps: the browser's
// start and the first load share the launch bound of it, the scenario's own
// time starts once the page is ready. Past the limit, only a hung close may
// keep the process, for the closing margin at most.
JudgeToolOutcome run_browser_script(const std::string& python, const std::filesystem::path& folder,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds limit);

// The Linux forms of the given paths in order, or nothing at the first failure.
std::optional<std::vector<std::string>> linux_paths(
    const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::judge_detail
