#include "judge/browser.hpp"

#include <gtest/gtest.h>

#include "judge/static_site.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/wsl.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

const std::string kOkMiddle = R"("success":true,"passed":7,"total":7,"failure_code":"ok")";

std::string receipt_text(const std::string& middle = kOkMiddle,
                         const std::string& tail = "") {
  return R"({"schema":"corvane.browser-judge-result.v1","eligible":true,"loaded":true,)" + middle +
         R"(,"network_attempts_blocked":0,"page_errors":0,"console_errors":0,)"
         R"("raw_content_stored":false,"screenshot_stored":false)" + tail + "}";
}

TEST(BrowserReceipt, VerdictsOfTheReceiptRules) {
  struct Case {
    std::string output;
    std::string detail;
  };
  const Case cases[] = {
      {receipt_text() + "\n", "browser:ok (7/7) network=0 page_errors=0 console_errors=0 raw=false screenshots=false"},
      {receipt_text(kOkMiddle, R"(,"preview_png":"iVBORw0KGgo")") + " \t\r\n",
       "browser:ok (7/7) network=0 page_errors=0 console_errors=0 raw=false screenshots=false"},
      {receipt_text() + "\nmore", "browser_ineligible:receipt_invalid"},
      {receipt_text(kOkMiddle, R"(,"total":7)"), "browser_ineligible:receipt_invalid"},
      {receipt_text(R"("success":false,"passed":4294967296,"total":7,"failure_code":"x")"),
       "browser_ineligible:receipt_invalid"},
      {receipt_text(R"("success":false,"passed":1.0,"total":7,"failure_code":"x")"),
       "browser_ineligible:receipt_invalid"},
      {receipt_text(R"("success":false,"passed":-1,"total":7,"failure_code":"x")"),
       "browser_ineligible:receipt_invalid"},
      {R"({"schema":"corvane.browser-judge-result.v1"})", "browser_ineligible:receipt_invalid"},
      {"", "browser_ineligible:receipt_invalid"},
      {receipt_text(R"("success":true,"passed":6,"total":7,"failure_code":"ok")"),
       "browser_ineligible:receipt_inconsistent"},
      {receipt_text(R"("success":false,"passed":8,"total":7,"failure_code":"tests")"),
       "browser_ineligible:receipt_inconsistent"},
      {receipt_text(R"("success":false,"passed":5,"total":7,"failure_code":"bridge_public_path_missing_Score")"),
       "browser_ineligible:receipt_inconsistent"},
      {receipt_text(R"("success":false,"passed":5,"total":7,"failure_code":"bridge_public_path_missing_a_dot_0")"),
       "browser_ineligible:receipt_inconsistent"},
      {receipt_text(R"("success":true,"passed":7,"total":7,"failure_code":"ok")").replace(
           receipt_text().find(R"("screenshot_stored":false)"), 25, R"("screenshot_stored":true)"),
       "browser_ineligible:receipt_inconsistent"},
      {R"({"schema":"corvane.browser-judge-result.v1","eligible":false,"loaded":false,"success":false,"passed":0,"total":0,"failure_code":"unsupported_schema","network_attempts_blocked":0,"page_errors":0,"console_errors":0,"raw_content_stored":false,"screenshot_stored":false})",
       "browser_ineligible:unsupported_schema"},
      {receipt_text(R"("success":false,"passed":0,"total":0,"failure_code":"browser_deadline")"),
       "browser_ineligible:browser_deadline"},
      {receipt_text(R"("success":false,"passed":5,"total":6,"failure_code":"external_network_attempt")"),
       "browser:external_network_attempt (5/6) network=0 page_errors=0 console_errors=0 raw=false screenshots=false"},
  };
  for (const auto& c : cases) {
    const auto v = judge_browser_receipt_verdict(c.output);
    EXPECT_EQ(v.detail, c.detail) << c.output;
    EXPECT_EQ(v.kind, "html");
    EXPECT_EQ(v.compiled, true);
    EXPECT_EQ(v, judge_grade_verdict(v));
  }
  // A repeated key is refused even when both values agree.
  auto repeated = receipt_text(R"("success":true,"passed":7,"passed":7,"total":7,"failure_code":"ok")");
  EXPECT_EQ(judge_browser_receipt_verdict(repeated).detail, "browser_ineligible:receipt_invalid");

  const auto ok = judge_browser_receipt_verdict(receipt_text());
  EXPECT_EQ(ok.grade, JudgeGrade::ok);
  EXPECT_EQ(ok.ran, true);
  EXPECT_EQ(ok.test_counts, (JudgeTestCounts{7, 7}));
  const auto failing = judge_browser_receipt_verdict(
      receipt_text(R"("success":false,"passed":5,"total":7,"failure_code":"objective_check_failed")"));
  EXPECT_EQ(failing.grade, JudgeGrade::tests);
  const auto none = judge_browser_receipt_verdict("");
  EXPECT_EQ(none.grade, JudgeGrade::unknown);
  EXPECT_FALSE(none.test_counts.has_value());
  EXPECT_FALSE(none.ran.has_value());
}

TEST(BrowserScript, EmbeddedByteForByte) {
  EXPECT_EQ(judge_browser_script(), testing::read_text(CORVANE_BROWSER_SCRIPT_PATH));
  EXPECT_TRUE(judge_browser_script().starts_with("#!/usr/bin/env python3\n"));
}

// The script run as the judge runs it, on refusals that need no browser.
class BrowserScriptRun : public ::testing::Test {
 protected:
  ProcessOutput run(const std::vector<std::string>& args) {
    auto cmd = wsl_command("python3");
    cmd.arg(CORVANE_BROWSER_SCRIPT_PATH);
    for (const auto& a : args) cmd.arg(a);
    auto out = run_command_with_timeout(std::move(cmd), 20s);
    EXPECT_TRUE(out.has_value());
    return out.value_or(ProcessOutput{});
  }
  std::string file(const std::string& name, const std::string& text) {
    testing::write_text(dir_ / name, text);
    return (dir_ / name).string();
  }
  testing::TempDir dir_;
};

TEST_F(BrowserScriptRun, ArgumentsRefusedWithExitStatusTwo) {
  const auto page = file("p.html", "<p>x</p>");
  const auto tests = file("t.json", "{}");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {page, tests, "--preview", "--preview"}, {page}, {page, tests, "--other"},
           {"--preview", page, tests}}) {
    auto out = run(args);
    EXPECT_EQ(out.exit_code, 2u);
    auto receipt = judge_read_browser_receipt(out.stdout_bytes);
    ASSERT_TRUE(receipt.has_value()) << out.stdout_bytes;
    EXPECT_EQ(receipt->failure_code, "invalid_arguments");
    EXPECT_EQ(std::count(out.stdout_bytes.begin(), out.stdout_bytes.end(), '\n'), 1);
    EXPECT_EQ(out.stdout_bytes.find(' '), std::string::npos);
  }
}

TEST_F(BrowserScriptRun, ContractAndSnapshotRefusalsAreReceiptsWithExitStatusZero) {
  const auto page = file("p.html", "<canvas id=c></canvas>");
  struct Case {
    std::string contract;
    std::string code;
  };
  const std::string canvas_steps =
      R"([{"op":"canvas_capture","selector":"#c","name":"a"},{"op":"canvas_expect_changed","selector":"#c","capture":"a"}])";
  const Case cases[] = {
      {"not json", "invalid_json"},
      {R"({"schema":"other","steps":[]})", "unsupported_schema"},
      {R"({"schema":"corvane.browser-tests.v1","steps":)" + canvas_steps + R"(,"extra":1})", "unknown_contract_field"},
      {R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"click","selector":"#c"}]})", "unsupported_op"},
      {R"({"schema":"corvane.browser-tests.v1","timeout_ms":8000.0,"steps":)" + canvas_steps + "}", "invalid_timeout_ms"},
      {R"({"schema":"corvane.browser-tests.v1","timeout_ms":true,"steps":)" + canvas_steps + "}", "invalid_timeout_ms"},
      {R"({"schema":"corvane.browser-tests.v1","viewport":{"width":100},"steps":)" + canvas_steps + "}", "invalid_viewport_width"},
      {R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"selector_visible","selector":"#c"}]})", "no_behavior_check"},
      {R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"bridge_capture","name":"a","path":"1x"},{"op":"bridge_expect","path":"a","value":1}]})", "invalid_path"},
      {R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"bridge_expect","path":"a","value":1,"capture":"b"}]})", "expect_requires_one_reference"},
      {R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"key_press","key":"KeyQ"},{"op":"bridge_expect","path":"a","value":1}]})", "unsupported_key"},
      {R"({"schema":"corvane.web-tests.v1","steps":[{"op":"wait","ms":10}]})", "no_objective_check"},
  };
  for (const auto& c : cases) {
    auto out = run({page, file("t.json", c.contract)});
    EXPECT_EQ(out.exit_code, 0u) << c.contract;
    auto receipt = judge_read_browser_receipt(out.stdout_bytes);
    ASSERT_TRUE(receipt.has_value()) << out.stdout_bytes;
    EXPECT_EQ(receipt->failure_code, c.code) << c.contract;
    EXPECT_FALSE(receipt->eligible);
    EXPECT_EQ(receipt->total, 0u);
  }

  const auto web = file("w.json", R"({"schema":"corvane.web-tests.v1","steps":[{"op":"selector_visible","selector":"body"}]})");
  const std::pair<std::string, std::string> sites[] = {
      {judge_static_site_document("index.html", {{"index.html", "x"}, {".hidden/a.css", "y"}}),
       "invalid_static_path"},
      {R"({"entrypoint":"index.html","files":{"index.html":[256]},"schema":"corvane.static-site.v1"})",
       "invalid_static_bytes"},
      {R"({"entrypoint":"index.html","files":{"index.html":[true]},"schema":"corvane.static-site.v1"})",
       "invalid_static_bytes"},
      {R"({"entrypoint":"other.html","files":{"index.html":[1]},"schema":"corvane.static-site.v1"})",
       "invalid_static_snapshot"},
      {std::string(41'000'000, ' '), "input_too_large"},
  };
  for (const auto& [document, code] : sites) {
    auto out = run({file("site.json", document), web, "--static-site"});
    EXPECT_EQ(out.exit_code, 0u);
    auto receipt = judge_read_browser_receipt(out.stdout_bytes);
    ASSERT_TRUE(receipt.has_value()) << out.stdout_bytes;
    EXPECT_EQ(receipt->failure_code, code);
  }
}

TEST(BrowserRun, WithoutTheLayerTheToolingIsMissingAndThePreviewHasNoCapture) {
  testing::TempDir dir;
  testing::ScopedEnv layer("CORVANE_BROWSER_LAYER", "");
  const auto v = judge_run_browser_tests(
      dir.path(), "<canvas id=c></canvas>",
      R"({"schema":"corvane.browser-tests.v1","steps":[{"op":"canvas_capture","selector":"#c","name":"a"},{"op":"canvas_expect_changed","selector":"#c","capture":"a"}]})",
      20s, false);
  EXPECT_EQ(v.detail, "browser_ineligible:browser_tooling_missing");
  EXPECT_EQ(v.grade, JudgeGrade::unknown);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The preview then gets a receipt without its capture.
  auto preview = judge_render_static_site_preview(dir.path(), "index.html", {{"index.html", "<p>x</p>"}});
  EXPECT_EQ(preview.error(), "DELIVERY-PREVIEW: capture indisponible");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(BrowserRun, ScratchProblemsBecomeVerdicts) {
  testing::TempDir dir;
  testing::write_text(dir / "file", "x");
  EXPECT_EQ(judge_run_browser_tests(dir / "file", "", "", 5s, false).detail,
            "browser_ineligible:scratch_unavailable");
  EXPECT_EQ(judge_run_browser_preview(dir / "file", "", false).error(),
            "DELIVERY-PREVIEW: dossier indisponible");
}

TEST(StaticSiteDocument, CompactSortedAndEveryByteDecimal) {
  const StaticSiteFiles files{{"site/index.html", std::string("<\x00\xff", 3)},
                              {"a b.css", ""}, {"site/\"q\".js", "z"}};
  const auto doc = judge_static_site_document("site/index.html", files);
  EXPECT_EQ(doc,
            R"({"entrypoint":"site/index.html","files":{"a b.css":[],"site/\"q\".js":[122],)"
            R"("site/index.html":[60,0,255]},"schema":"corvane.static-site.v1"})");
  auto parsed = json_parse_strict(doc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json_canonical(*parsed), doc);
}

}  // namespace
}  // namespace corvane
