#pragma once
// The judge's entry for one answer: find its code or page, run it with the
// objective tests in the work folder, and grade what was established.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "judge/verdict.hpp"

namespace corvane {

// Never fails: the judge's own failures are reported inside the verdict.
JudgeVerdict judge_evaluate_answer(const std::filesystem::path& work_dir, std::string_view answer,
                                   const std::optional<std::string>& tests);

}  // namespace corvane
