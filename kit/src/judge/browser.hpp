#pragma once
// The browser judge: one web document checked in headless Chromium by the
// embedded script under a declarative test contract, its receipt read
// strictly and turned into a verdict that keeps counts and a code only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "judge/verdict.hpp"

namespace corvane {

inline constexpr std::string_view kBrowserJudgeResultSchema = "corvane.browser-judge-result.v1";

// The script's receipt, in its printed order.
struct BrowserJudgeResult {
  std::string schema;
  bool eligible = false;
  bool loaded = false;
  bool success = false;
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
  std::string failure_code;
  std::uint32_t network_attempts_blocked = 0;
  std::uint32_t page_errors = 0;
  std::uint32_t console_errors = 0;
  bool raw_content_stored = false;
  bool screenshot_stored = false;
  bool operator==(const BrowserJudgeResult&) const = default;
};

// `browser-judge.py`, byte for byte.
std::string_view judge_browser_script();

// The layer that gives the script its browser interface: CORVANE_BROWSER_LAYER
// when set (empty: none), else the checkout's kit/browser-layer.
std::optional<std::string> judge_browser_layer_dir();

// The whole standard output must be the one receipt object (blanks, tabs and
// line ends may follow); every key once, counts whole and within 32 bits;
// unknown keys such as `preview_png` are skipped.
std::optional<BrowserJudgeResult> judge_read_browser_receipt(std::string_view output);

// The consistency rules a readable receipt must also meet.
bool judge_browser_receipt_consistent(const BrowserJudgeResult& receipt);

// The verdict of a script run that finished with exit status 0, from its
// standard output: receipt_invalid, receipt_inconsistent, the receipt's own
// failure code when it is not eligible or has no checks, else its counts.
JudgeVerdict judge_browser_receipt_verdict(std::string_view output);

// Checks `document` (an HTML text, or a static-site snapshot when
// `static_site`) under `contract` in a scratch folder made under
// `scratch_base` and removed afterwards. Never fails: every problem is a
// "browser_ineligible:..." verdict. The run is bounded by the shorter of
// `limit` and 20 seconds.
JudgeVerdict judge_run_browser_tests(const std::filesystem::path& scratch_base,
                                     std::string_view document, std::string_view contract,
                                     std::chrono::nanoseconds limit, bool static_site);

}  // namespace corvane
