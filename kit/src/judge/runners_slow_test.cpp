// Rust answers compiled by the real rustc, and answers that never end or
// allocate without end: compilations and 8-second deadlines, labelled slow.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "judge/evaluate.hpp"
#include "judge/runner_test_support.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using judge_testing::RealTools;

using JudgeRustRun = RealTools;
// The runners' own limits, which these tests reach on purpose.
class JudgeDeadlines : public RealTools {
 protected:
  void SetUp() override {
    RealTools::SetUp();
    judge_override_tool_limits(std::nullopt);
  }
};
using JudgeHtmlBrowser = RealTools;

struct RustCase {
  std::string name, answer;
  std::optional<std::string> tests;
  std::string detail;  // exact, or a prefix when it ends with "…"
  std::optional<JudgeTestCounts> counts;
  std::optional<bool> ran;
  JudgeGrade grade;
};

TEST_F(JudgeRustRun, AnswersCompiledRunAndTested) {
  const std::string add = "pub fn add(a: i32, b: i32) -> i32 { a + b }\n";
  // Ten public tests of which two pass: the failures come sorted, cut to 8,
  // capitals dropped from their names.
  std::string many;
  for (const char* name : {"zeta", "Upper_Case", "beta", "eta", "alpha", "theta", "delta", "gamma",
                           "ok_one", "ok_two"}) {
    const bool passes = std::string_view(name).starts_with("ok_");
    many += fmt::format("#[test]\\nfn public_{}() {{ assert_eq!(add(1, 1), {}); }}\\n", name,
                        passes ? 2 : 3);
  }
  const RustCase cases[] = {
      {"program", "```rust\nfn main() {\n    println!(\"bonjour\");\n}\n```", std::nullopt,
       "rustc+run OK", std::nullopt, true, JudgeGrade::ok},
      {"library", "```rs\n" + add + "```", std::nullopt, "rustc+run OK", std::nullopt, true,
       JudgeGrade::ok},
      {"unfenced", "fn main() { let _x = 1; }\n", std::nullopt, "rustc+run OK", std::nullopt,
       true, JudgeGrade::ok},
      {"bare asserts", "```\n" + add + "```", "assert_eq!(add(2, 2), 4);\\nassert_eq!(add(-1, 1), 0);",
       "rustc --test OK (1/1)", JudgeTestCounts{1, 1}, true, JudgeGrade::ok},
      {"one public failure", "```rust,ignore\n" + add + "```",
       "#[test]\\nfn public_add_numbers() { assert_eq!(add(2, 2), 5); }\\n"
       "#[test]\\nfn public_zero() { assert_eq!(add(0, 0), 0); }\\n"
       "#[test]\\nfn sign() { assert_eq!(add(-2, 2), 0); }",
       "public_failure:add_numbers", JudgeTestCounts{2, 3}, false, JudgeGrade::tests},
      {"many public failures", "```rust\n" + add + "```", many,
       "public_failures:alpha,beta,delta,eta,gamma,pper_ase,theta,zeta", JudgeTestCounts{2, 10}, false,
       JudgeGrade::tests},
      {"private failure", "```rust\n" + add + "```", "assert_eq!(add(1, 1), 3);",
       // The harness's output starts with an empty line and never says "error".
       "", JudgeTestCounts{0, 1}, false,
       JudgeGrade::tests},
      {"own tests", "```rust\n" + add + "#[test]\nfn own() { assert_eq!(add(1, 2), 3); }\n```",
       std::nullopt, "rustc --test OK (1/1)", JudgeTestCounts{1, 1}, true, JudgeGrade::ok},
      {"no test at all", "```rust\n// #[test] is only named here\n" + add + "```", std::nullopt,
       "rustc --test OK (0/0)", JudgeTestCounts{0, 0}, true, JudgeGrade::unknown},
      {"panics", "```rust\nfn main() { panic!(\"non\"); }\n```", std::nullopt, "thread 'main' panicked…",
       std::nullopt, false, JudgeGrade::runtime},
  };
  for (const auto& c : cases) {
    auto v = evaluate(c.name, c.answer, c.tests);
    if (c.detail.ends_with("…")) {
      EXPECT_TRUE(v.detail.starts_with(c.detail.substr(0, c.detail.size() - 3)))
          << c.name << ": " << v.detail;
    } else {
      EXPECT_EQ(v.detail, c.detail) << c.name;
    }
    EXPECT_EQ(v.kind, "rust") << c.name;
    EXPECT_EQ(v.compiled, true) << c.name;
    EXPECT_EQ(v.test_counts, c.counts) << c.name;
    EXPECT_EQ(v.ran, c.ran) << c.name;
    EXPECT_EQ(v.grade, c.grade) << c.name << ": " << v.detail;
  }
  // Sources and programs stay in their scratch folders.
  EXPECT_TRUE(fs::is_regular_file(scratch("program") / "j_bin"));
  EXPECT_EQ(testing::read_text(scratch("library") / "j.rs"),
            "#![allow(dead_code)]\n" + add + "\nfn main() {}\n");
  EXPECT_NE(testing::read_text(scratch("bare asserts") / "j.rs")
                .find("    fn mission_tests() {\nassert_eq!(add(2, 2), 4);\nassert_eq!(add(-1, 1), 0);\n"),
            std::string::npos);
}

TEST_F(JudgeRustRun, CompileErrorsAreNeverRun) {
  auto v = evaluate("broken", "```rust\nfn main() { let x: i32 = \"texte\"; }\n```");
  EXPECT_TRUE(v.detail.starts_with("error[E0308]: mismatched types")) << v.detail;
  EXPECT_EQ(v.compiled, false);
  EXPECT_FALSE(v.ran);
  EXPECT_EQ(v.grade, JudgeGrade::compile);
  EXPECT_FALSE(fs::exists(scratch("broken") / "j_bin"));
}

// An HTML answer whose mission tests are a browser contract is checked in
// real Chromium, and the browser judge leaves no folder behind.
TEST_F(JudgeHtmlBrowser, AnswerWithABrowserContractIsCheckedInChromium) {
  const std::string answer = R"(```html
<canvas id="c" width="60" height="40"></canvas>
<script>
const x = document.getElementById('c').getContext('2d');
let t = 0;
function draw() { x.fillStyle = '#102030'; x.fillRect(0, 0, 60, 40); x.fillStyle = '#f0a000'; x.fillRect(t, 10, 10, 10); }
draw();
document.addEventListener('keydown', () => { t += 20; draw(); });
</script>
```)";
  const std::string contract =
      R"({"schema":"corvane.browser-tests.v1","steps":[)"
      R"({"op":"canvas_capture","selector":"#c","name":"before"},{"op":"key_press","key":"ArrowRight"},)"
      R"({"op":"canvas_expect_changed","selector":"#c","capture":"before"}]})";
  auto v = evaluate("page", answer, contract);
  EXPECT_EQ(v.detail,
            "browser:ok (5/5) network=0 page_errors=0 console_errors=0 raw=false screenshots=false");
  EXPECT_EQ(v.kind, "html");
  EXPECT_EQ(v.test_counts, (JudgeTestCounts{5, 5}));
  EXPECT_EQ(v.grade, JudgeGrade::ok);
  EXPECT_TRUE(fs::is_empty(base("page")));
}

// Answers that never end are stopped at their deadline with everything they
// started; judgements run side by side in folders of their own.
TEST_F(JudgeDeadlines, EndlessAnswersStopAtTheirDeadlines) {
  const std::string mark = random_hex(8);
  testing::ScopedEnv env("CORVANE_JUDGE_TEST_MARK", mark);
  struct Case {
    std::string name, answer;
    std::optional<std::string> tests;
    std::string detail;
    std::optional<JudgeTestCounts> counts;
    JudgeGrade grade;
  } cases[] = {
      {"rust", "```rust\nfn main() { loop { std::hint::spin_loop(); } }\n```", std::nullopt,
       "deadline du binaire Rust dépassée après 8000 ms ; processus arrêté", std::nullopt,
       JudgeGrade::runtime},
      {"rust tests", "```rust\npub fn f() {}\n```", "loop { f(); }",
       "deadline des tests Rust dépassée après 8000 ms ; processus arrêté", JudgeTestCounts{0, 1},
       JudgeGrade::tests},
      {"python", "```python\nimport subprocess\nsubprocess.Popen(['sleep', '300'])\nwhile True:\n    pass\n```",
       std::nullopt, "deadline Python dépassée après 8000 ms ; processus arrêté", std::nullopt,
       JudgeGrade::runtime},
      {"js", "```js\nfunction spin() { for (;;) {} }\n```", "spin();",
       "deadline Node dépassée après 8000 ms ; processus arrêté", JudgeTestCounts{0, 1},
       JudgeGrade::tests},
  };
  std::vector<JudgeVerdict> verdicts(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] { verdicts[i] = evaluate(cases[i].name, cases[i].answer, cases[i].tests); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(verdicts[i].detail, cases[i].detail) << cases[i].name;
    EXPECT_EQ(verdicts[i].compiled, true) << cases[i].name;
    EXPECT_EQ(verdicts[i].ran, false) << cases[i].name;
    EXPECT_EQ(verdicts[i].test_counts, cases[i].counts) << cases[i].name;
    EXPECT_EQ(verdicts[i].grade, cases[i].grade) << cases[i].name;
  }
  EXPECT_EQ(testing::processes_with_env_after_settling("CORVANE_JUDGE_TEST_MARK", mark), 0u);
  for (const char* file : {"j.rs", "j_bin"}) EXPECT_TRUE(fs::exists(scratch("rust") / file));
  EXPECT_TRUE(fs::exists(scratch("python") / "j.py"));
  EXPECT_TRUE(fs::exists(scratch("js") / "j.js"));
}

// An answer that allocates without end meets the judge's memory bound: a
// failed run, long before its deadline, and the machine keeps its memory.
TEST_F(JudgeDeadlines, EndlessAllocationIsAFailedRun) {
  auto v = evaluate("hog",
                    "```python\nchunks = []\nwhile True:\n    chunks.append(bytearray(1 << 26))\n```");
  // Touching gigabytes may outlast the deadline on a loaded machine; either
  // way the run fails and ends.
  EXPECT_TRUE(v.detail == "MemoryError" ||
              v.detail == "deadline Python dépassée après 8000 ms ; processus arrêté")
      << v.detail;
  EXPECT_EQ(v.ran, false);
  EXPECT_EQ(v.grade, JudgeGrade::runtime);
}

}  // namespace
}  // namespace corvane
