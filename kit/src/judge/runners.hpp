#pragma once
// The language runners of the judge: Rust, JavaScript, Python and HTML
// answers compiled or checked, then run with their mission tests by the real
// tools of the distribution, each in a scratch folder of its own that stays.
// Every runner returns a graded verdict and never fails.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/verdict.hpp"
#include "platform/error.hpp"

namespace corvane {

// Mission tests as the runners receive them: already unescaped, absent when
// the task came without any.
using JudgeMissionTests = std::optional<std::string>;

// ---- Rust ----

struct JudgeRustPlan {
  std::string source;             // written to j.rs
  bool tests_mode = false;        // compiled with --test
  std::vector<std::string> run_args;
  bool operator==(const JudgeRustPlan&) const = default;
};

// The source and mode for the code and the mission tests.
JudgeRustPlan judge_rust_plan(std::string_view code, const JudgeMissionTests& tests);

// Counts of the harness's "test result:" line; without one, 1 of 1 when the
// run exited 0, else 0 of 1.
JudgeTestCounts judge_parse_test_summary(std::string_view stdout_text, bool exited_zero);

// The failed "public_" mission tests: at most 8 distinct names, sorted.
std::vector<std::string> judge_public_failures(std::string_view stdout_text);

JudgeVerdict judge_run_rust(const std::filesystem::path& scratch_base, std::string_view code,
                            const JudgeMissionTests& tests);

// ---- JavaScript ----

// The code followed by the harness that runs the tests and prints `marker`
// on a line of its own once they all finished.
std::string judge_node_harness(std::string_view code, std::string_view tests,
                               std::string_view marker);

// The first browser global that the output says is not defined.
std::optional<std::string> judge_missing_browser_global(std::string_view output);

JudgeVerdict judge_run_node(const std::filesystem::path& scratch_base, std::string_view code,
                            const JudgeMissionTests& tests);

// ---- Python ----

// The script run: the code, then the tests and the print of `marker` when
// there are tests.
std::string judge_python_script(std::string_view code, const JudgeMissionTests& tests,
                                std::string_view marker);

JudgeVerdict judge_run_python(const std::filesystem::path& scratch_base, std::string_view code,
                              const JudgeMissionTests& tests);

// ---- HTML ----

// The value of `name` in a start tag's attribute text (empty when written
// without a value), or nothing when the attribute is absent.
std::optional<std::string> judge_html_attribute(std::string_view attributes,
                                                std::string_view name);

struct HtmlScriptScan {
  std::vector<std::string> scripts;  // plain JavaScript texts, trimmed, in page order
  std::uint32_t external = 0;        // scripts with a src attribute
  std::uint32_t modules = 0;         // scripts of type module
  bool operator==(const HtmlScriptScan&) const = default;
};

// The page's script tags, or the detail of a tag left open.
Result<HtmlScriptScan> judge_scan_script_tags(std::string_view page);

JudgeVerdict judge_run_html(const std::filesystem::path& scratch_base, std::string_view page,
                            const JudgeMissionTests& tests);

// Tests only: one limit for every compilation, check and run of the language
// runners in place of their own (nothing: back to those), so that a test
// judges what an answer does rather than how loaded the machine is.
void judge_override_tool_limits(std::optional<std::chrono::seconds> limit);

}  // namespace corvane
