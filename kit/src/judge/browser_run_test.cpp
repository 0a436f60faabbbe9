// The browser judge in real Chromium, through the embedded script and the
// browser layer. Each test starts the browser: kept few, labelled slow.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>

#include "judge/browser.hpp"
#include "judge/static_site.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOkTail = " network=0 page_errors=0 console_errors=0 raw=false screenshots=false";

const std::string kCanvasPage = R"(<!doctype html><html><body>
<canvas id="c" width="120" height="80"></canvas>
<script>
const x = document.getElementById('c').getContext('2d');
let t = 0;
function draw() {
  x.fillStyle = '#102030'; x.fillRect(0, 0, 120, 80);
  x.fillStyle = '#f0a000'; x.fillRect(t % 100, 20, 20, 20);
  x.fillStyle = '#00c0ff'; x.fillRect(10, 60, 30, 10);
}
draw();
document.addEventListener('keydown', () => { t += 30; draw(); });
</script></body></html>)";

const std::string kCanvasContract =
    R"({"schema":"corvane.browser-tests.v1","steps":[)"
    R"({"op":"canvas_capture","selector":"#c","name":"before"},)"
    R"({"op":"key_press","key":"ArrowRight"},)"
    R"({"op":"canvas_expect_changed","selector":"#c","capture":"before"}]})";

// The runs of one test carry its mark; the watch finds what they start: the
// script, its node driver, Chromium and every helper of it, renderers included.
constexpr const char* kMark = "CORVANE_JUDGE_TEST_MARK";

class BrowserJudgeRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever happened, no scratch folder stays behind.
    EXPECT_TRUE(!std::filesystem::exists(base_) || std::filesystem::is_empty(base_));
  }
  JudgeVerdict judge(const std::string& page, const std::string& contract,
                     std::chrono::nanoseconds limit = judge_browser_full_limit()) {
    return judge_run_browser_tests(base_, page, contract, limit, false);
  }
  testing::TempDir dir_;
  std::filesystem::path base_ = dir_ / "scratch";
};

TEST_F(BrowserJudgeRun, CanvasChangeNetworkAndPageErrors) {
  auto ok = judge(kCanvasPage, kCanvasContract);
  EXPECT_EQ(ok.detail, "browser:ok (5/5)" + std::string(kOkTail));
  EXPECT_EQ(ok.grade, JudgeGrade::ok);

  // A page that never changes fails its behaviour check.
  auto still = judge("<canvas id=c width=40 height=40></canvas>", kCanvasContract);
  EXPECT_EQ(still.detail, "browser:canvas_change_missing (4/5)" + std::string(kOkTail));
  EXPECT_EQ(still.grade, JudgeGrade::tests);

  auto network = judge(R"(<canvas id="c" width="50" height="50"></canvas><script>
fetch('https://example.com/api').catch(() => {});
const i = new Image(); i.src = 'http://example.org/x.png';
try { const w = new WebSocket('wss://example.net/ws'); w.onerror = () => {}; } catch (e) {}
navigator.sendBeacon('https://example.com/beacon', 'x');
const x = document.getElementById('c').getContext('2d'); let t = 0;
function draw() { x.fillStyle = '#123'; x.fillRect(0, 0, 50, 50); x.fillStyle = '#fa0'; x.fillRect(t, 10, 10, 10); }
draw(); document.addEventListener('keydown', () => { t += 20; draw(); });
</script>)",
                       R"({"schema":"corvane.browser-tests.v1","steps":[)"
                       R"({"op":"canvas_capture","selector":"#c","name":"a"},{"op":"wait","ms":300},)"
                       R"({"op":"key_press","key":"Space"},)"
                       R"({"op":"canvas_expect_changed","selector":"#c","capture":"a"}]})");
  EXPECT_TRUE(network.detail.starts_with("browser:external_network_attempt (")) << network.detail;
  EXPECT_NE(network.detail.find(" network=4 "), std::string::npos) << network.detail;
  EXPECT_EQ(network.grade, JudgeGrade::tests);

  auto reference = judge(
      "<script>missingFunction();</script>"
      "<script>setTimeout(() => console.error('later'), 50);</script>",
      R"({"schema":"corvane.web-tests.v1","steps":[{"op":"wait","ms":300},)"
      R"({"op":"selector_visible","selector":"body"}]})");
  EXPECT_EQ(reference.detail,
            "browser:page_reference_error (4/5) network=0 page_errors=1 console_errors=1 "
            "raw=false screenshots=false");
}

TEST_F(BrowserJudgeRun, BridgePageAndStaticSiteInASubfolder) {
  auto bridge = judge(R"(<script>
window.__CORVANE_GAME__ = {
  schema: 'corvane.game.v1', state: { score: 0, items: [1, 2] },
  snapshot() { return Promise.resolve(JSON.parse(JSON.stringify(this.state))); },
  reset() { this.state.score = 0; }, step(n) { this.state.score += n; }, input() {},
};
</script>)",
                      R"({"schema":"corvane.browser-tests.v1","public_bridge_paths":["items.1"],"steps":[)"
                      R"({"op":"bridge_capture","name":"before","path":"score"},)"
                      R"({"op":"bridge_call","method":"step","args":[3]},)"
                      R"({"op":"bridge_expect","path":"score","cmp":"gt","capture":"before"},)"
                      R"({"op":"bridge_expect","path":"score","value":3.0},)"
                      R"({"op":"bridge_expect","path":"items.1","value":2}]})");
  EXPECT_EQ(bridge.detail, "browser:ok (7/7)" + std::string(kOkTail));

  // Public paths name their failures; an action error comes before a mismatch.
  auto public_paths = judge(
      "<script>window.__CORVANE_GAME__ = { schema: 'corvane.game.v1', snapshot: () => ({ score: 1 }) };</script>",
      R"({"schema":"corvane.browser-tests.v1","public_bridge_paths":["score","lives"],"steps":[)"
      R"({"op":"bridge_expect","path":"score","value":99},)"
      R"({"op":"bridge_expect","path":"lives","value":3}]})");
  EXPECT_EQ(public_paths.detail, "browser:bridge_public_path_missing_lives (3/6)" + std::string(kOkTail));

  auto missing = judge("<p>no bridge</p>",
                       R"({"schema":"corvane.browser-tests.v1","steps":[)"
                       R"({"op":"bridge_expect","path":"score","value":1}]})");
  EXPECT_EQ(missing.detail, "browser:bridge_missing (3/5)" + std::string(kOkTail));

  const StaticSiteFiles site{
      {"site/index.html",
       "<!doctype html><link rel=stylesheet href=\"style.css\"><div id=\"out\"></div>"
       "<img id=\"logo\" src=\"img/logo%20a.svg\"><script src=\"js/app.js\"></script>"},
      {"site/style.css", "#out { width: 120px; height: 40px; } #logo { width: 20px; }"},
      {"site/js/app.js", "document.getElementById('out').textContent = 'pret';"},
      {"site/img/logo a.svg",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><rect width=\"20\" height=\"20\"/></svg>"},
  };
  auto checked = judge_check_static_site(
      base_, "site/index.html", site,
      R"({"schema":"corvane.web-tests.v1","steps":[)"
      R"({"op":"text_equals","selector":"#out","value":"pret"},)"
      R"({"op":"element_unclipped","selector":"#out"},)"
      R"({"op":"selector_visible","selector":"#logo"},)"
      R"({"op":"page_no_horizontal_overflow"}]})",
      judge_browser_full_limit());
  EXPECT_EQ(checked.detail, "browser:ok (8/8)" + std::string(kOkTail));

  auto preview = judge_render_static_site_preview(base_, "site/index.html", site);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_TRUE(preview->starts_with("data:image/png;base64,iVBORw0KGgo")) << preview->substr(0, 40);
}

// Endless pages, slow on purpose: one never finishes loading, one hangs in
// its first step. A page that does not load within the bound its load shares
// with the browser's start (shortened here, still far above a start on a
// loaded machine) was never driven (no counts), however short the
// scenario's own time; a scenario that runs out of its own time after a
// step began is a verdict with counts; the caller's limit cutting the run
// short leaves it undecided. Either way no node or Chromium stays.
TEST_F(BrowserJudgeRun, EndlessPagesLeaveNoBrowserBehind) {
  const std::string mark = random_hex(8);
  testing::ScopedEnv env(kMark, mark);
  testing::ProcessWatch watch(kMark, mark);

  judge_set_browser_launch_bound_for_tests(30s);
  const auto never_loaded = watch.during([&] {
    return judge("<script>while (true) {}</script>",
                 R"({"schema":"corvane.web-tests.v1","timeout_ms":1000,"steps":[{"op":"selector_visible","selector":"body"}]})");
  });
  judge_set_browser_launch_bound_for_tests(std::nullopt);
  // Seen while it ran, so the watch is known to see them.
  EXPECT_GE(watch.seen(), 3u);  // python, node, Chromium and its helpers
  EXPECT_GE(watch.seen("--type=renderer"), 1u) << watch.describe();
  EXPECT_EQ(never_loaded.detail, "browser_ineligible:browser_load_timeout");
  EXPECT_FALSE(never_loaded.test_counts.has_value());
  EXPECT_EQ(watch.alive_after_settling(), 0u);

  const std::string hanging_step = R"(<script>
window.__CORVANE_GAME__ = { schema: 'corvane.game.v1', snapshot() { return {}; },
  step() { while (true) {} }, reset() {}, input() {} };
</script>)";
  const std::string steps = R"("steps":[{"op":"bridge_call","method":"step"},{"op":"bridge_expect","path":"x","value":1}]})";
  auto deadline = watch.during(
      [&] { return judge(hanging_step, R"({"schema":"corvane.browser-tests.v1","timeout_ms":5000,)" + steps); });
  EXPECT_EQ(deadline.detail, "browser:browser_deadline (0/5)" + std::string(kOkTail));
  EXPECT_EQ(deadline.grade, JudgeGrade::tests);
  auto cut =
      watch.during([&] { return judge(hanging_step, R"({"schema":"corvane.browser-tests.v1",)" + steps, 6s); });
  EXPECT_EQ(cut.detail, "browser_ineligible:browser_time_limit");
  EXPECT_TRUE(judge_browser_cut_by_limit(cut));
  EXPECT_FALSE(judge_browser_cut_by_limit(never_loaded));
  EXPECT_EQ(watch.alive_after_settling(), 0u);
}

// A browser that never becomes ready: the run did not happen. No counts, so
// no verdict that reads as a defect; no preview; nothing left running.
TEST_F(BrowserJudgeRun, BrowserThatNeverStartsIsIneligible) {
  const std::string mark = random_hex(8);
  testing::ScopedEnv env(kMark, mark);
  testing::ProcessWatch watch(kMark, mark);
  testing::ScopedEnv browser("CORVANE_CHROMIUM", (testing::doubles_dir() / "browser/never-ready").string());
  judge_set_browser_launch_bound_for_tests(2s);
  auto verdict = watch.during([&] { return judge(kCanvasPage, kCanvasContract); });
  auto preview = watch.during(
      [&] { return judge_render_static_site_preview(base_, "index.html", {{"index.html", kCanvasPage}}); });
  judge_set_browser_launch_bound_for_tests(std::nullopt);
  EXPECT_EQ(verdict.detail, "browser_ineligible:browser_launch_timeout");
  EXPECT_FALSE(verdict.test_counts.has_value());
  EXPECT_EQ(verdict.grade, JudgeGrade::unknown);
  EXPECT_EQ(preview.error(), "DELIVERY-PREVIEW: capture indisponible");
  EXPECT_EQ(watch.alive_after_settling(), 0u);
}

// The width and height of a PNG given in Base64 (its IHDR chunk).
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view base64) {
  std::array<unsigned char, 24> head{};
  if (base64.size() < 32 ||
      EVP_DecodeBlock(head.data(), reinterpret_cast<const unsigned char*>(base64.data()), 32) != 24) {
    return {0, 0};
  }
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
           (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]};
  };
  return {be32(16), be32(20)};
}

// Every core busy for the whole test, which therefore runs alone: the browser
// starts slowly, and the scenario's 8 s still count from its page being ready.
// The checks are given what a delivery's first scenario is given.
TEST_F(BrowserJudgeRun, AloneOnALoadedMachineTheScenarioStillDecides) {
  testing::CpuBurners load;
  ASSERT_GE(load.count(), 1u);
  const auto site = [](std::string_view total) {
    return StaticSiteFiles{{"index.html",
                            "<!doctype html><button id=\"add\">+</button><output id=\"sum\">1</output>"
                            "<script>document.getElementById('add').onclick = () => {"
                            "document.getElementById('sum').textContent = '" + std::string(total) + "'; };</script>"}};
  };
  const std::string scenario =
      R"({"schema":"corvane.web-tests.v1","steps":[{"op":"click","selector":"#add"},)"
      R"({"op":"text_equals","selector":"#sum","value":"2"}]})";
  auto correct = judge_check_static_site(base_, "index.html", site("2"), scenario, 65s);
  EXPECT_EQ(correct.detail, "browser:ok (5/5)" + std::string(kOkTail));
  EXPECT_EQ(correct.grade, JudgeGrade::ok);
  auto defective = judge_check_static_site(base_, "index.html", site("11"), scenario, 65s);
  EXPECT_EQ(defective.detail, "browser:objective_check_failed (4/5)" + std::string(kOkTail));
  EXPECT_EQ(defective.grade, JudgeGrade::tests);

  auto preview = judge_render_static_site_preview(base_, "index.html", site("2"));
  ASSERT_TRUE(preview.has_value()) << preview.error();
  constexpr std::string_view kData = "data:image/png;base64,";
  ASSERT_TRUE(preview->starts_with(kData));
  EXPECT_EQ(png_size(std::string_view(*preview).substr(kData.size())), (std::pair<std::uint32_t, std::uint32_t>{390, 844}));
}

}  // namespace
}  // namespace corvane
