#include "judge/browser.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "judge/browser_support.hpp"
#include "judge/tools.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/wsl.hpp"

namespace corvane {

namespace judge_detail {

std::optional<std::string> find_python() {
  for (const char* name : {"python3", "python"}) {
    if (wsl_which(name)) return std::string(name);
  }
  return std::nullopt;
}

JudgeToolOutcome run_browser_script(const std::string& python, const std::filesystem::path& folder,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
  using std::chrono::milliseconds;
  const milliseconds launch = judge_browser_launch_bound();
  limit = std::clamp<std::chrono::nanoseconds>(limit, milliseconds(1), judge_browser_full_limit());
  const auto layer = judge_browser_layer_dir();
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"PYTHONPATH", layer ? std::optional(*layer + "/python") : std::nullopt},
      {"CORVANE_BROWSER_LAUNCH_MS", std::to_string(launch.count())},
      {"CORVANE_BROWSER_LIMIT_MS", std::to_string(std::chrono::floor<milliseconds>(limit).count())},
  };
  return judge_run_wsl_tool(python, folder.string(), args, limit + kBrowserCloseMargin, env);
}

std::optional<std::vector<std::string>> linux_paths(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto translated = wsl_path_from_windows(p.string());
    if (!translated) return std::nullopt;
    out.push_back(std::move(*translated));
  }
  return out;
}

}  // namespace judge_detail

namespace {

using namespace judge_detail;

JudgeVerdict ineligible(std::string_view code) {
  return judge_compiled_verdict("html", std::nullopt, std::nullopt,
                                fmt::format("browser_ineligible:{}", code));
}

// Zero: the shipped bound.
std::atomic<std::int64_t> g_launch_bound_ms{0};

bool code_chars_ok(std::string_view code) {
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

using B = BrowserJudgeResult;
constexpr RecordField kReceiptFields[] = {
    CORVANE_RECORD_FIELDS(B, schema, eligible, loaded, success, passed, total, failure_code, network_attempts_blocked,
        page_errors, console_errors, raw_content_stored, screenshot_stored)};
// Any failure reads as no receipt: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "recu du juge navigateur illisible",
                             .member = "recu du juge navigateur illisible"};
constexpr RecordTable<BrowserJudgeResult> kReceipt{
    {.fields = kReceiptFields, .name = "BrowserJudgeResult", .texts = &kTexts}};

}  // namespace

std::chrono::milliseconds judge_browser_launch_bound() {
  const auto set = g_launch_bound_ms.load();
  return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(kBrowserLaunchBound);
}

std::chrono::nanoseconds judge_browser_full_limit() {
  return judge_browser_launch_bound() + judge_detail::kBrowserRunCap;
}

void judge_set_browser_launch_bound_for_tests(std::optional<std::chrono::milliseconds> bound) {
  g_launch_bound_ms = bound ? std::max<std::int64_t>(bound->count(), 1) : 0;
}

std::optional<std::string> judge_browser_layer_dir() {
  if (const char* set = std::getenv("CORVANE_BROWSER_LAYER")) {
    if (*set == '\0') return std::nullopt;
    return std::string(set);
  }
  return std::string(CORVANE_BROWSER_LAYER_DIR);
}

std::optional<BrowserJudgeResult> judge_read_browser_receipt(std::string_view output) {
  auto receipt = record_parse(kReceipt, output);
  if (!receipt) return std::nullopt;
  return std::move(*receipt);
}

bool judge_browser_receipt_consistent(const BrowserJudgeResult& r) {
  if (r.schema != kBrowserJudgeResultSchema) return false;
  if (r.passed > r.total) return false;
  if (r.raw_content_stored || r.screenshot_stored) return false;
  if (r.success && (!r.eligible || !r.loaded || r.passed != r.total)) return false;
  return code_chars_ok(r.failure_code);
}

JudgeVerdict judge_run_browser_tests(const std::filesystem::path& scratch_base,
                                     std::string_view document, std::string_view contract,
                                     std::chrono::nanoseconds limit, bool static_site) {
  const auto python = find_python();
  if (!python) return ineligible("python_missing");
  auto scratch = judge_make_scratch_folder(scratch_base);
  if (!scratch) return ineligible("scratch_unavailable");
  const auto candidate = *scratch / "candidate.html";
  const auto tests = *scratch / "browser-tests.json";
  const auto script = *scratch / "browser-judge.py";
  const bool written = write_file_in_place(candidate, document, 0600, false) &&
                       write_file_in_place(tests, contract, 0600, false) &&
                       write_file_in_place(script, judge_browser_script(), 0600, false);
  if (!written) {
    (void)judge_remove_scratch_folder(*scratch);
    return ineligible("scratch_write_failed");
  }

  std::optional<JudgeToolOutcome> run;
  // A path that cannot be translated starts nothing, and the folder still goes.
  if (auto paths = linux_paths({script, candidate, tests})) {
    if (static_site) paths->push_back("--static-site");
    run = run_browser_script(*python, *scratch, *paths, limit);
  }
  if (!judge_remove_scratch_folder(*scratch)) return ineligible("scratch_cleanup_failed");

  if (!run || !run->succeeded()) return ineligible("receipt_invalid");
  return judge_browser_receipt_verdict(run->output.stdout_bytes);
}

bool judge_browser_cut_by_limit(const JudgeVerdict& verdict) {
  return verdict.detail == "browser_ineligible:browser_time_limit";
}

JudgeVerdict judge_browser_receipt_verdict(std::string_view output) {
  auto receipt = judge_read_browser_receipt(output);
  if (!receipt) return ineligible("receipt_invalid");
  if (!judge_browser_receipt_consistent(*receipt)) return ineligible("receipt_inconsistent");
  if (!receipt->eligible || receipt->total == 0) return ineligible(receipt->failure_code);
  return judge_compiled_verdict(
      "html", receipt->loaded, JudgeTestCounts{receipt->passed, receipt->total},
      fmt::format("browser:{} ({}/{}) network={} page_errors={} console_errors={} raw=false "
                  "screenshots=false",
                  receipt->failure_code, receipt->passed, receipt->total,
                  receipt->network_attempts_blocked, receipt->page_errors,
                  receipt->console_errors));
}

}  // namespace corvane
