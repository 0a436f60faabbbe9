#pragma once
// What the language runners share: their scratch folder, the per-judgement
// end token, their verdicts and the reading of a tool's output.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "judge/runners.hpp"
#include "judge/tools.hpp"

namespace corvane::judge_detail {

inline constexpr auto kRunLimit = std::chrono::seconds(8);

// `limit`, or the one a test put in its place.
std::chrono::nanoseconds tool_limit(std::chrono::nanoseconds limit);

// The scratch folder made under `base`; when it cannot be made, the name it
// would have had, so the steps that follow fail and say why.
std::filesystem::path runner_scratch_folder(const std::filesystem::path& base);

// Writes a scratch file; a failure is left for the tool that reads it to tell.
void write_scratch_file(const std::filesystem::path& path, std::string_view bytes);

// A script file of one runner in a fresh scratch folder.
struct ScratchScript {
  std::filesystem::path folder;
  std::filesystem::path file;
  std::string tool_path;  // the file's path as the tool sees it
};
// Writes `code` as `name` in a fresh scratch folder; when the file's path has
// no form for the tool, nothing is written and the verdict of `kind` says why.
std::expected<ScratchScript, JudgeVerdict> scratch_script(const std::filesystem::path& base, std::string_view kind,
                                                          std::string_view name, std::string_view code);

// 64 random hexadecimal digits for one judgement's end marker. Judged code can
// read its own folder's name, never this.
std::string end_token();

// Mission tests count only when they are not blank.
bool has_tests(const JudgeMissionTests& tests);

// The end marker a script with mission tests prints once they all passed
// (`pattern` with the end token in place of {}), and the counts, 0 of 1, of
// a failure; both empty without mission tests.
struct MissionEnd {
  std::string marker;
  std::optional<JudgeTestCounts> failed_counts;
};
MissionEnd mission_end(const JudgeMissionTests& tests, fmt::format_string<std::string> pattern);

// A tool's output bytes as text (invalid UTF-8 becomes U+FFFD).
std::string output_text(std::string_view bytes);

// A graded verdict of one runner.
JudgeVerdict runner_verdict(std::string_view kind, std::string detail,
                            std::optional<bool> compiled = std::nullopt,
                            std::optional<bool> ran = std::nullopt,
                            std::optional<JudgeTestCounts> counts = std::nullopt);

// The verdict that ends a judgement at its check (a compilation or a syntax
// check): the time-out text, the failure prefix and the failure's text, or
// the first error line of a refusal with `compiled` false; nothing when the
// check passed.
std::optional<JudgeVerdict> failed_check(std::string_view kind, const JudgeToolOutcome& check,
                                         std::string timeout_detail,
                                         std::string_view failure_prefix);

// The verdict of a run that did not finish: timed out (`compiled` true,
// `ran` false, `timeout_counts`) or unable to start (`failure_prefix` and the
// failure's text, `compiled` true, `ran` as `start_failure_ran`); nothing
// when it finished.
std::optional<JudgeVerdict> unfinished_run(std::string_view kind, const JudgeToolOutcome& run,
                                           std::string timeout_detail,
                                           std::optional<JudgeTestCounts> timeout_counts,
                                           std::string_view failure_prefix,
                                           std::optional<bool> start_failure_ran);

// "... {ms} ms ..." for a whole time limit.
long long limit_ms(std::chrono::nanoseconds limit);

}  // namespace corvane::judge_detail
