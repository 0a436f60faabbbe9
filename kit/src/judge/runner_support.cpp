/*
 * Gives the language runners their common steps: put a script in a scratch folder, pick a time
 * limit, and turn a tool's outcome into a verdict. A compile or syntax check goes through
 * failed_check and a run through unfinished_run; both return nothing when the judgement may go on,
 * so a caller stops at the first verdict it gets. The one piece of shared state is the atomic
 * limit override, which tool_limit reads at each call, so judgements on several threads can read
 * it at once.
 */
#include "judge/runner_support.hpp"

#include <fmt/format.h>

#include <atomic>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane::judge_detail {

std::filesystem::path runner_scratch_folder(const std::filesystem::path& base) {
  if (auto made = judge_make_scratch_folder(base)) return *made;
  // No folder is created on this path; the clock only gives the returned name a number of its own.
  return base / fmt::format("j-{}", unix_now_nanos());
}

void write_scratch_file(const std::filesystem::path& path, std::string_view bytes) {
  (void)write_file_in_place(path, bytes, 0600, false);
}

std::expected<ScratchScript, JudgeVerdict> scratch_script(const std::filesystem::path& base, std::string_view kind,
                                                          std::string_view name, std::string_view code) {
  ScratchScript script{.folder = runner_scratch_folder(base)};
  script.file = script.folder / name;
  // The path is translated before the write, so a failure here returns with no file written,
  // though the folder may already exist.
  auto translated = wsl_path_from_windows(script.file.string());
  if (!translated) return std::unexpected(runner_verdict(kind, translated.error()));
  script.tool_path = std::move(*translated);
  write_scratch_file(script.file, code);
  return script;
}

std::string end_token() { return random_hex(32); }

namespace {
std::atomic<long long> overridden_limit_s{0};  // 0: none
}  // namespace

std::chrono::nanoseconds tool_limit(std::chrono::nanoseconds limit) {
  const long long s = overridden_limit_s.load();
  // An override of 300 s gives 300 s whatever `limit` was; 0 or a negative count leaves `limit` in
  // force.
  return s > 0 ? std::chrono::nanoseconds(std::chrono::seconds(s)) : limit;
}

bool has_tests(const JudgeMissionTests& tests) {
  return tests && !text_trim_ws_view(*tests).empty();
}

MissionEnd mission_end(const JudgeMissionTests& tests, fmt::format_string<std::string> pattern) {
  if (!has_tests(tests)) return {};
  return {fmt::format(pattern, end_token()), JudgeTestCounts{0, 1}};
}

std::string output_text(std::string_view bytes) { return text_utf8_lossy(bytes); }

JudgeVerdict runner_verdict(std::string_view kind, std::string detail,
                            std::optional<bool> compiled, std::optional<bool> ran,
                            std::optional<JudgeTestCounts> counts) {
  return judge_make_verdict(std::string(kind), std::move(detail), compiled, ran, counts);
}

std::optional<JudgeVerdict> failed_check(std::string_view kind, const JudgeToolOutcome& check,
                                         std::string timeout_detail,
                                         std::string_view failure_prefix) {
  switch (check.kind) {
    case JudgeToolOutcome::Kind::timed_out:
      return runner_verdict(kind, std::move(timeout_detail));
    case JudgeToolOutcome::Kind::failed:
      return runner_verdict(kind, std::string(failure_prefix) + check.error);
    case JudgeToolOutcome::Kind::finished:
      break;
  }
  // A finished check may still have refused the code, and the exit code decides. `compiled`
  // becomes false on this path alone: a check that timed out or could not start leaves it empty.
  if (check.output.exit_code == 0) return std::nullopt;
  return runner_verdict(kind, judge_first_error_line(output_text(check.output.stderr_bytes)), false);
}

std::optional<JudgeVerdict> unfinished_run(std::string_view kind, const JudgeToolOutcome& run,
                                           std::string timeout_detail,
                                           std::optional<JudgeTestCounts> timeout_counts,
                                           std::string_view failure_prefix,
                                           std::optional<bool> start_failure_ran) {
  switch (run.kind) {
    case JudgeToolOutcome::Kind::timed_out:
      return runner_verdict(kind, std::move(timeout_detail), true, false, timeout_counts);
    case JudgeToolOutcome::Kind::failed:
      return runner_verdict(kind, std::string(failure_prefix) + run.error, true, start_failure_ran);
    case JudgeToolOutcome::Kind::finished:
      break;
  }
  // A finished run gives nothing even when its exit code is not 0; reading that code is left to
  // the caller.
  return std::nullopt;
}

long long limit_ms(std::chrono::nanoseconds limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
}

}  // namespace corvane::judge_detail

namespace corvane {

void judge_override_tool_limits(std::optional<std::chrono::seconds> limit) {
  // No limit is stored as 0, which tool_limit reads as no override.
  judge_detail::overridden_limit_s = limit ? limit->count() : 0;
}

}  // namespace corvane
