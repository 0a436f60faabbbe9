#pragma once
// The judge's entry for one answer: find its code, recognise its language,
// run it with the mission tests in a scratch folder under `work_dir`, and
// grade what was established. No model is asked.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "judge/verdict.hpp"

namespace corvane {

// Never fails: the judge's own failures are reported inside the verdict.
JudgeVerdict judge_evaluate_answer(const std::filesystem::path& work_dir, std::string_view answer,
                                   const std::optional<std::string>& tests);

// Mission tests as they travel: "\n" a line feed, "\"" a quote, "\\" one
// backslash; any other backslash stays as written.
std::string judge_unescape_tests(std::string_view text);

// The kind of a fenced block from its (trimmed, lower-case) tag: "rust",
// "python", "js", "html", or the tag itself.
std::string judge_block_kind(std::string_view tag);

}  // namespace corvane
