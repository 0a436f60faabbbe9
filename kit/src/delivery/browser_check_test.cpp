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

// A browser that cannot start in time judges nothing: the baseline run is
// blocked at its first scenario, never a failure that reads as the defect
// reproduced, and the delivery does not wait for a candidate.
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
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->status, "blocked_prerequisite");
  ASSERT_EQ(base->checks.size(), 1u);
  EXPECT_FALSE(base->checks[0].eligible);
  EXPECT_EQ(base->checks[0].checks_total, 0u);
  EXPECT_EQ(base->checks[0].detail, "browser_ineligible:browser_launch_timeout");
  EXPECT_EQ(w.status(*created), "blocked_prerequisite");
}

}  // namespace
}  // namespace corvane
