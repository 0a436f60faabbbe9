#include <algorithm>

#include <fmt/format.h>

#include "judge/runner_support.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

using namespace judge_detail;

namespace {

constexpr std::string_view kRustKind = "rust";
constexpr auto kCompileLimit = std::chrono::seconds(20);
constexpr std::string_view kTestModule = "corvane_objective_tests::";
constexpr std::string_view kPublicPrefix = "test corvane_objective_tests::public_";
constexpr std::string_view kFailedSuffix = " ... FAILED";

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

JudgeRustPlan judge_rust_plan(std::string_view code, const JudgeMissionTests& tests) {
  JudgeRustPlan plan;
  const std::string_view trimmed = tests ? text_trim_ws_view(*tests) : std::string_view{};
  if (!trimmed.empty()) {
    plan.tests_mode = true;
    plan.run_args = {std::string(kTestModule)};
    if (trimmed.find("#[test]") != std::string_view::npos) {
      plan.source = fmt::format(
          "{}\n\n#[cfg(test)]\nmod corvane_objective_tests {{\n    use super::*;\n{}\n}}\n", code,
          trimmed);
    } else {
      plan.source = fmt::format(
          "{}\n\n#[cfg(test)]\nmod corvane_objective_tests {{\n    use super::*;\n    #[test]\n"
          "    fn mission_tests() {{\n{}\n    }}\n}}\n",
          code, trimmed);
    }
  } else if (code.find("#[test]") != std::string_view::npos) {
    plan.tests_mode = true;
    plan.source = std::string(code);
  } else if (code.find("fn main") != std::string_view::npos) {
    plan.source = std::string(code);
  } else {
    plan.source = fmt::format("#![allow(dead_code)]\n{}\nfn main() {{}}\n", code);
  }
  return plan;
}

JudgeTestCounts judge_parse_test_summary(std::string_view stdout_text, bool exited_zero) {
  std::optional<std::string_view> summary;
  for (const auto line : text_lines(stdout_text)) {
    if (!line.starts_with("test result:")) continue;
    summary = line.substr(12);
    break;
  }
  if (!summary) return exited_zero ? JudgeTestCounts{1, 1} : JudgeTestCounts{0, 1};
  std::optional<std::uint32_t> passed, failed;
  const auto w = words(*summary);
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i].size() < 6) continue;
    auto* into = w[i].starts_with("passed") ? &passed : w[i].starts_with("failed") ? &failed : nullptr;
    if (!into) continue;
    if (auto n = text_parse_u32(w[i - 1])) *into = *n;
  }
  std::uint32_t p = passed.value_or(0);
  const std::uint32_t f = failed.value_or(0);
  // A sum past 32 bits keeps the failures: passed stays below the total.
  if (p > UINT32_MAX - f) p = UINT32_MAX - f;
  return {p, p + f};
}

std::vector<std::string> judge_public_failures(std::string_view stdout_text) {
  std::vector<std::string> names;
  for (const auto raw : text_lines(stdout_text)) {
    const auto line = text_trim_ws_view(raw);
    if (line.size() < kPublicPrefix.size() || !line.ends_with(kFailedSuffix) ||
        !line.starts_with(kPublicPrefix))
      continue;
    const auto rest = words(line.substr(kPublicPrefix.size()));
    if (rest.empty()) continue;
    std::string name;
    for (char c : rest.front()) {
      if (name.size() == 48) break;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') name += c;
    }
    if (name.empty() || std::ranges::find(names, name) != names.end()) continue;
    names.push_back(std::move(name));
    if (names.size() >= 2) {
      std::ranges::sort(names);
      if (names.size() > 8) names.resize(8);
    }
  }
  return names;
}

JudgeVerdict judge_run_rust(const std::filesystem::path& scratch_base, std::string_view code,
                            const JudgeMissionTests& tests) {
  if (!wsl_which("rustc")) return runner_verdict(kRustKind, "rustc absent");
  const auto folder = runner_scratch_folder(scratch_base);
  auto source = wsl_path_from_windows((folder / "j.rs").string());
  if (!source) return runner_verdict(kRustKind, source.error());
  auto binary = wsl_path_from_windows((folder / "j_bin").string());
  if (!binary) return runner_verdict(kRustKind, binary.error());

  const auto plan = judge_rust_plan(code, tests);
  write_scratch_file(folder / "j.rs", plan.source);

  std::vector<std::string> args = {"--edition", "2021"};
  if (plan.tests_mode) args.emplace_back("--test");
  args.insert(args.end(), {"-o", *binary, *source});
  const auto compiled = judge_run_wsl_tool("rustc", folder.string(), args, tool_limit(kCompileLimit));
  if (auto failed = failed_check(
          kRustKind, compiled,
          fmt::format("compilation Rust expirée après {} ms ; processus arrêté",
                      limit_ms(tool_limit(kCompileLimit))),
          "rustc err : "))
    return *failed;

  const auto run = judge_run_wsl_tool(*binary, folder.string(), plan.run_args, tool_limit(kRunLimit));
  if (!plan.tests_mode) {
    // A program that could not even start did not run well.
    if (auto stopped = unfinished_run(
            kRustKind, run,
            fmt::format("deadline du binaire Rust dépassée après {} ms ; processus arrêté",
                        limit_ms(tool_limit(kRunLimit))),
            std::nullopt, "run impossible : ", false))
      return *stopped;
    if (run.output.exit_code != 0) {
      return runner_verdict(kRustKind, judge_first_error_line(output_text(run.output.stderr_bytes)),
                            true, false);
    }
    return runner_verdict(kRustKind, "rustc+run OK", true, true);
  }

  if (auto stopped = unfinished_run(
          kRustKind, run,
          fmt::format("deadline des tests Rust dépassée après {} ms ; processus arrêté",
                      limit_ms(tool_limit(kRunLimit))),
          JudgeTestCounts{0, 1}, "exec test impossible : ", false))
    return *stopped;
  const bool zero = run.output.exit_code == 0;
  const auto out = output_text(run.output.stdout_bytes);
  const auto counts = judge_parse_test_summary(out, zero);
  if (zero) {
    return runner_verdict(kRustKind, fmt::format("rustc --test OK ({}/{})", counts.passed, counts.total),
                          true, true, counts);
  }
  const auto failures = judge_public_failures(out);
  std::string detail;
  if (failures.empty()) {
    detail = judge_first_error_line(out + output_text(run.output.stderr_bytes));
  } else if (failures.size() == 1) {
    detail = "public_failure:" + failures.front();
  } else {
    detail = fmt::format("public_failures:{}", fmt::join(failures, ","));
  }
  return runner_verdict(kRustKind, std::move(detail), true, false, counts);
}

}  // namespace corvane
