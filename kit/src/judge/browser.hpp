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

// How long the browser may take to start and load the page it drives, both
// together: a loaded machine or a heavy page takes seconds there. A run that
// does not get its page loaded in time did not happen:
// "browser_ineligible:browser_launch_timeout" or "browser_load_timeout",
// never counts.
inline constexpr std::chrono::seconds kBrowserLaunchBound{60};
std::chrono::milliseconds judge_browser_launch_bound();
// Tests shorten the bound for the whole process; nullopt restores it.
void judge_set_browser_launch_bound_for_tests(std::optional<std::chrono::milliseconds> bound);
// The most a run is given: the launch bound, then 20 s once its page is ready.
std::chrono::nanoseconds judge_browser_full_limit();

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

// Whether a verdict is the caller's limit cutting the run short
// ("browser_ineligible:browser_time_limit"): the time given ran out before
// the scenario was decided, as opposed to a browser that could not judge
// the page at all within its own bound.
bool judge_browser_cut_by_limit(const JudgeVerdict& verdict);

// Checks `document` (an HTML text, or a static-site snapshot when
// `static_site`) under `contract` in a scratch folder made under
// `scratch_base` and removed afterwards. Never fails: every problem is a
// "browser_ineligible:..." verdict. The whole run, closing the browser
// included (unless it hangs), is bounded by `limit` (judge_browser_full_limit
// at most): the browser's start and the first load share the launch bound of
// it, and the scenario's own time starts once the page is ready to be driven.
JudgeVerdict judge_run_browser_tests(const std::filesystem::path& scratch_base,
                                     std::string_view document, std::string_view contract,
                                     std::chrono::nanoseconds limit, bool static_site);

}  // namespace corvane
