#pragma once
// What the browser test run and the preview share: the Python found, the
// script's environment and the Linux paths of its three files.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judge/tools.hpp"

namespace corvane::judge_detail {

inline constexpr auto kBrowserRunCap = std::chrono::seconds(20);

// "python3", else "python", as found in the distribution; nothing when neither.
std::optional<std::string> find_python();

// PYTHONPATH for the script: the layer's python folder, or removed.
std::vector<std::pair<std::string, std::optional<std::string>>> browser_script_env();

// The Linux forms of the given paths in order, or nothing at the first failure.
std::optional<std::vector<std::string>> linux_paths(
    const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::judge_detail
