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

inline constexpr auto kBrowserRunCap = std::chrono::seconds(20);
// After its run the script closes the page, the browser and its driver, each
// under a short bound of its own; the process gets this long for it.
inline constexpr auto kBrowserCloseMargin = std::chrono::seconds(15);

// "python3", else "python", as found in the distribution; nothing when neither.
std::optional<std::string> find_python();

// Runs the browser judge script with `args` in `folder`. The browser gets
// the launch bound to start and open its page; the run then gets `run_cap`
// (kBrowserRunCap at most), which the script keeps from that moment on. The
// process as a whole is bounded by both and the closing margin.
JudgeToolOutcome run_browser_script(const std::string& python, const std::filesystem::path& folder,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds run_cap);

// The Linux forms of the given paths in order, or nothing at the first failure.
std::optional<std::vector<std::string>> linux_paths(
    const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::judge_detail
