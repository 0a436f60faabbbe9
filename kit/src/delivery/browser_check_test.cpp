// Delivery check runs and previews in real Chromium through the browser
// judge: one page whose scenario fails until the candidate is repaired.
#include <gtest/gtest.h>

#include "delivery/run.hpp"
#include "delivery/review.hpp"
#include "delivery/test_fixture.hpp"
#include "judge/browser.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

TEST(DeliveryBrowser, FailingPageThenRepairThenEditThenPreview) {
  delivery_testing::Workspace w;
  write_text(w.source / "index.html", "<!doctype html><html><body><div id=\"out\">2</div></body></html>\n");
  auto input = w.input();
  input.scenarios = {json_parse_strict(R"({"schema":"corvane.web-tests.v1","steps":[)"
                                       R"({"op":"text_equals","selector":"#out","value":"3"}]})")
                         .value()};
  const auto created = delivery_create(w.home.path(), input);
  ASSERT_TRUE(created) << created.error();
  const std::string id = created->id;
  const fs::path dir = w.folder(*created);

  auto base = delivery_run_checks(w.home.path(), id, "baseline", 65s, std::nullopt, unix_now_nanos());
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->status, "failed") << base->checks.at(0).detail;
  EXPECT_TRUE(base->checks.at(0).eligible);
  EXPECT_EQ(base->deadline, base->started_at + 66);
  EXPECT_EQ(read_text(dir / ("decision-" + base->attempt_id) / "payload"), "publish");
  EXPECT_EQ(w.status(*created), "awaiting_candidate");

  write_text(dir / "candidate/index.html", "<!doctype html><html><body><div id=\"out\">3</div></body></html>\n");
  auto fixed = delivery_verify_phase(w.home.path(), id, false, unix_now_nanos());
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->status, "technical_checks_passed") << fixed->candidate->checks.at(0).detail;

  // The real judge, with the copy edited while the scenario runs.
  delivery_set_verdict_source_for_tests([&](const fs::path& scratch, std::string_view entrypoint,
                                            const StaticSiteFiles& files, std::string_view scenario,
                                            std::chrono::nanoseconds limit) {
    auto verdict = judge_check_static_site(scratch, entrypoint, files, scenario, limit);
    write_text(dir / "candidate/index.html", "<!doctype html><html><body><div id=\"out\">4</div></body></html>\n");
    return verdict;
  });
  auto edited = delivery_verify_phase(w.home.path(), id, false, unix_now_nanos());
  delivery_set_verdict_source_for_tests({});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->status, "stale");

  auto preview = delivery_preview_phase(w.home.path(), id, "baseline");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_TRUE(preview->starts_with("data:image/png;base64,iVBORw0KGgo")) << preview->substr(0, 40);
}

// A baseline run whose browser judged nothing (`detail` says why): blocked at
// its first scenario, never a failure that reads as the defect reproduced,
// and the delivery does not wait for a candidate.
void expect_blocked_baseline(const delivery_testing::Workspace& w, const DeliveryView& created,
                             const Result<Receipt>& base, std::string_view detail) {
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->status, "blocked_prerequisite");
  ASSERT_EQ(base->checks.size(), 1u);
  EXPECT_FALSE(base->checks[0].eligible);
  EXPECT_EQ(base->checks[0].checks_total, 0u);
  EXPECT_EQ(base->checks[0].detail, detail);
  EXPECT_EQ(w.status(created), "blocked_prerequisite");
}

// A browser that cannot start in time judges nothing.
TEST(DeliveryBrowser, BrowserThatCannotStartBlocksTheBaseline) {
  delivery_testing::Workspace w;
  write_text(w.source / "index.html", "<!doctype html><html><body><div id=\"out\">2</div></body></html>\n");
  auto input = w.input();
  const std::string steps = R"("steps":[{"op":"text_equals","selector":"#out","value":"3"}]})";
  input.scenarios = {json_parse_strict(R"({"schema":"corvane.web-tests.v1",)" + steps).value(),
                     json_parse_strict(R"({"schema":"corvane.web-tests.v1","viewport":{"width":390,"height":844},)" + steps)
                         .value()};
  const auto created = delivery_create(w.home.path(), input);
  ASSERT_TRUE(created) << created.error();

  testing::ScopedEnv browser("CORVANE_CHROMIUM", (testing::doubles_dir() / "browser/never-ready").string());
  judge_set_browser_launch_bound_for_tests(2s);
  auto base = delivery_run_checks(w.home.path(), created->id, "baseline", 65s, std::nullopt, unix_now_nanos());
  judge_set_browser_launch_bound_for_tests(std::nullopt);
  expect_blocked_baseline(w, *created, base, "browser_ineligible:browser_launch_timeout");
}

// A heavy page: the top of its body is there at once; the rest, which the
// scenario checks, comes only once the script between them lets the parser
// go on (after `hold`, or never). The scenario's own time is 5 s.
std::string heavy_page(std::string_view hold) {
  return "<!doctype html><html><body><p id=\"top\">Total</p><script>" + std::string(hold) +
         "</script><div id=\"out\">3</div></body></html>\n";
}

DeliveryView create_heavy_page_delivery(const delivery_testing::Workspace& w, std::string_view hold) {
  write_text(w.source / "index.html", heavy_page(hold));
  auto input = w.input();
  input.scenarios = {json_parse_strict(R"({"schema":"corvane.web-tests.v1","timeout_ms":5000,"steps":[)"
                                       R"({"op":"text_equals","selector":"#out","value":"3"},)"
                                       R"({"op":"selector_visible","selector":"#top"}]})")
                         .value()};
  return delivery_create(w.home.path(), input).value();
}

// A correct page whose body takes 7 s, longer than the scenario's own time:
// that time starts once the page is ready, so the baseline is judged whole
// and passes, and the delivery needs no repair.
TEST(DeliveryBrowser, SlowBodyIsJudgedWhole) {
  delivery_testing::Workspace w;
  const auto created =
      create_heavy_page_delivery(w, "const until = Date.now() + 7000; while (Date.now() < until) {}");

  const auto start = std::chrono::steady_clock::now();
  auto base = delivery_run_checks(w.home.path(), created.id, "baseline", 65s, std::nullopt, unix_now_nanos());
  ASSERT_TRUE(base) << base.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7s);  // the body did take its time
  EXPECT_EQ(base->status, "passed");
  ASSERT_EQ(base->checks.size(), 1u);
  EXPECT_EQ(base->checks[0].detail, "browser:ok (6/6) network=0 page_errors=0 console_errors=0 raw=false screenshots=false");
  EXPECT_EQ(base->checks[0].checks_passed, 6u);
  EXPECT_EQ(base->checks[0].checks_total, 6u);
  EXPECT_EQ(w.status(created), "already_satisfied");
}

// A page whose body never comes is never ready within the bound its load
// shares with the browser's start (shortened here, still far above a start
// on a loaded machine): it judges nothing either; and no browser process
// stays, the renderer stuck in the page included.
TEST(DeliveryBrowser, PageThatNeverLoadsBlocksTheBaselineAndLeavesNoBrowser) {
  delivery_testing::Workspace w;
  const auto created = create_heavy_page_delivery(w, "for (;;) {}");
  const std::string mark = random_hex(8);
  testing::ScopedEnv env("CORVANE_DELIVERY_TEST_MARK", mark);
  testing::ProcessWatch watch("CORVANE_DELIVERY_TEST_MARK", mark);

  judge_set_browser_launch_bound_for_tests(30s);
  auto base = watch.during([&] {
    return delivery_run_checks(w.home.path(), created.id, "baseline", 65s, std::nullopt, unix_now_nanos());
  });
  judge_set_browser_launch_bound_for_tests(std::nullopt);
  expect_blocked_baseline(w, created, base, "browser_ineligible:browser_load_timeout");
  EXPECT_GE(watch.seen("--type=renderer"), 1u) << watch.describe();  // seen while it ran
  EXPECT_EQ(watch.alive_after_settling(), 0u);
}

}  // namespace
}  // namespace corvane
