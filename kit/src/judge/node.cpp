#include <array>
#include <utility>

#include <fmt/format.h>

#include "judge/runner_support.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

using namespace judge_detail;

namespace {

constexpr std::string_view kNodeKind = "js";

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBrowserGlobals{{
    {"document is not defined", "document"},
    {"window is not defined", "window"},
    {"navigator is not defined", "navigator"},
    {"localstorage is not defined", "localStorage"},
    {"requestanimationframe is not defined", "requestAnimationFrame"},
    {"htmlelement is not defined", "HTMLElement"},
    {"htmlcanvaselement is not defined", "HTMLCanvasElement"},
    {"canvasrenderingcontext2d is not defined", "CanvasRenderingContext2D"},
    {"image is not defined", "Image"},
    {"audio is not defined", "Audio"},
}};

}  // namespace

std::string judge_node_harness(std::string_view code, std::string_view tests,
                               std::string_view marker) {
  std::string out;
  out.reserve(code.size() + tests.size() + 640);
  out += code;
  out += "\n\n// --- mission_tests Corvane : exécution objective ---\n";
  out +=
      "if (typeof globalThis.assert === \"undefined\") {\n"
      "  Object.defineProperty(globalThis, \"assert\", {\n"
      "    value: require(\"node:assert/strict\"),\n"
      "    configurable: true\n"
      "  });\n"
      "}\n"
      ";(async () => {\n";
  out += tests;
  out += "\n})().then(() => {\n";
  out += "  process.stdout.write(\"\\n";
  out += marker;
  out += "\\n\");\n";
  out +=
      "}).catch((error) => {\n"
      "  console.error(error && error.stack ? error.stack : String(error));\n"
      "  process.exitCode = 1;\n"
      "});\n";
  return out;
}

std::optional<std::string> judge_missing_browser_global(std::string_view output) {
  const std::string lower = ascii_lower(output);
  for (const auto& [text, name] : kBrowserGlobals) {
    if (lower.find(text) != std::string::npos) return std::string(name);
  }
  return std::nullopt;
}

JudgeVerdict judge_run_node(const std::filesystem::path& scratch_base, std::string_view code,
                            const JudgeMissionTests& tests) {
  if (!wsl_which("node")) return runner_verdict(kNodeKind, "node absent — non exécuté");
  const auto script = scratch_script(scratch_base, kNodeKind, "j.js", code);
  if (!script) return script.error();
  const auto folder = script->folder.string();

  const auto check = judge_run_wsl_tool("node", folder, {"--check", script->tool_path}, tool_limit(kRunLimit));
  if (auto failed = failed_check(
          kNodeKind, check,
          fmt::format("node --check a dépassé sa deadline de {} ms ; processus arrêté",
                      limit_ms(tool_limit(kRunLimit))),
          "node err : "))
    return *failed;

  const bool with_tests = has_tests(tests);
  const auto [marker, failed_counts] = mission_end(tests, "__CORVANE_MISSION_TESTS_PASSED_{}__");
  if (with_tests) {
    if (auto written = write_file_in_place(script->file, judge_node_harness(code, *tests, marker), 0600, false);
        !written) {
      return runner_verdict(kNodeKind, "écriture du harnais JS impossible : " + written.error().display(),
                            true);
    }
  }

  const auto run = judge_run_wsl_tool("node", folder, {script->tool_path}, tool_limit(kRunLimit));
  if (auto stopped = unfinished_run(
          kNodeKind, run,
          fmt::format("deadline Node dépassée après {} ms ; processus arrêté", limit_ms(tool_limit(kRunLimit))),
          failed_counts, "node run err : ", std::nullopt))
    return *stopped;
  const auto out = output_text(run.output.stdout_bytes);
  if (run.output.exit_code != 0) {
    const auto both = out + "\n" + output_text(run.output.stderr_bytes);
    if (auto global = judge_missing_browser_global(both)) {
      return runner_verdict(
          kNodeKind,
          fmt::format("tests non exécutables sans navigateur/DOM complet : {} indisponible", *global),
          true);
    }
    return runner_verdict(kNodeKind, judge_first_error_line(both), true, false, failed_counts);
  }
  if (!with_tests) {
    return runner_verdict(kNodeKind, "smoke Node exécuté sans mission_tests : aucun vert objectif", true,
                          true);
  }
  if (out.find(marker) != std::string::npos) {
    return runner_verdict(kNodeKind, "mission_tests JavaScript exécutés via Node (1/1)", true, true,
                          JudgeTestCounts{1, 1});
  }
  return runner_verdict(kNodeKind, "mission_tests JavaScript non atteints : preuve de fin absente", true,
                        false, failed_counts);
}

}  // namespace corvane
