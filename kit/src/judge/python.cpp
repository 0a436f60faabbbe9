#include <fmt/format.h>

#include "judge/runner_support.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

using namespace judge_detail;

namespace {

constexpr std::string_view kPythonKind = "python";

// Some line of the output, trimmed, is the marker itself.
bool has_marker_line(std::string_view out, std::string_view marker) {
  for (const auto line : text_lines(out)) {
    if (text_trim_ws_view(line) == marker) return true;
  }
  return false;
}

}  // namespace

std::string judge_python_script(std::string_view code, const JudgeMissionTests& tests,
                                std::string_view marker) {
  if (!has_tests(tests)) return fmt::format("{}\n", code);
  return fmt::format("{}\n\n# --- mission tests ---\n{}\nprint(\"{}\")\n", code, *tests, marker);
}

JudgeVerdict judge_run_python(const std::filesystem::path& scratch_base, std::string_view code,
                              const JudgeMissionTests& tests) {
  if (!wsl_which("python3")) return runner_verdict(kPythonKind, "python3 absent");
  const auto script = scratch_script(scratch_base, kPythonKind, "j.py", code);
  if (!script) return script.error();
  const auto folder = script->folder.string();

  const auto check =
      judge_run_wsl_tool("python3", folder, {"-m", "py_compile", script->tool_path}, tool_limit(kRunLimit));
  if (auto failed = failed_check(
          kPythonKind, check,
          fmt::format("parse Python expiré après {} ms ; processus arrêté", limit_ms(tool_limit(kRunLimit))),
          "python3 parse err : "))
    return *failed;

  const bool with_tests = has_tests(tests);
  const auto [marker, failed_counts] = mission_end(tests, "__CORVANE_PYTHON_MISSION_TESTS_PASSED_{}__");
  write_scratch_file(script->file, judge_python_script(code, tests, marker));

  const auto run = judge_run_wsl_tool("python3", folder, {script->tool_path}, tool_limit(kRunLimit));
  // A program that could not even start did not run well.
  if (auto stopped = unfinished_run(
          kPythonKind, run,
          fmt::format("deadline Python dépassée après {} ms ; processus arrêté", limit_ms(tool_limit(kRunLimit))),
          failed_counts, "python3 run err : ", false))
    return *stopped;
  const auto out = output_text(run.output.stdout_bytes);
  if (run.output.exit_code != 0) {
    return runner_verdict(kPythonKind, judge_first_error_line(out + output_text(run.output.stderr_bytes)),
                          true, false, failed_counts);
  }
  if (!with_tests) return runner_verdict(kPythonKind, "python3 run OK", true, true);
  if (has_marker_line(out, marker)) {
    return runner_verdict(kPythonKind, "mission_tests Python exécutés (1/1)", true, true,
                          JudgeTestCounts{1, 1});
  }
  return runner_verdict(kPythonKind, "mission_tests Python non atteints : preuve de fin absente", true,
                        false, failed_counts);
}

}  // namespace corvane
