// The language runners' pure parts, and the JavaScript, Python and HTML
// answers judged with the real node and python3 (each run takes a fraction
// of a second). Rust compilations and the deadlines are in the slow program.
#include <gtest/gtest.h>

#include <fstream>

#include "judge/evaluate.hpp"
#include "judge/runner_test_support.hpp"
#include "judge/runners.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using judge_testing::RealTools;

// ---- Rust: source, summary and public failures ----

TEST(JudgeRustPlan, SourceAndModeFollowTheCodeAndTests) {
  const std::string lib = "pub fn add(a: i32, b: i32) -> i32 { a + b }";
  // These tests already hold a #[test] function, so they are trimmed at both ends and placed as
  // they stand in a module after the code. `use super::*` is what lets them call the answer's
  // functions by their bare names.
  auto with_fns = judge_rust_plan(lib, "\n  #[test]\nfn public_a() { assert!(true); }\n ");
  EXPECT_EQ(with_fns.source,
            lib + "\n\n#[cfg(test)]\nmod corvane_objective_tests {\n    use super::*;\n"
                  "#[test]\nfn public_a() { assert!(true); }\n}\n");
  EXPECT_TRUE(with_fns.tests_mode);
  // The Rust test harness takes this argument as a name filter, so tests that the answer wrote
  // outside the module are filtered out and do not enter the counts.
  EXPECT_EQ(with_fns.run_args, std::vector<std::string>{"corvane_objective_tests::"});

  // Statements without a #[test] of their own are wrapped in one function, mission_tests. Two
  // asserts therefore make one test, and the counts can be 1 of 1 or 0 of 1, not 1 of 2.
  auto bare = judge_rust_plan(lib, "assert_eq!(add(1, 2), 3);\nassert_eq!(add(0, 0), 0);");
  EXPECT_EQ(bare.source,
            lib + "\n\n#[cfg(test)]\nmod corvane_objective_tests {\n    use super::*;\n"
                  "    #[test]\n    fn mission_tests() {\n"
                  "assert_eq!(add(1, 2), 3);\nassert_eq!(add(0, 0), 0);\n    }\n}\n");
  EXPECT_TRUE(bare.tests_mode);

  // Blank tests count as none: the code's own choices decide.
  const std::string own_tests = "#[test]\nfn t() {}\nfn main() {}";
  // A #[test] in the code itself is enough for test mode, even beside a main. The source is kept
  // byte for byte, and the empty run_args set no filter, so the answer's own tests are the ones
  // counted.
  EXPECT_EQ(judge_rust_plan(own_tests, " \n\t"), (JudgeRustPlan{own_tests, true, {}}));
  const std::string program = "fn main() { println!(\"x\"); }";
  EXPECT_EQ(judge_rust_plan(program, std::nullopt), (JudgeRustPlan{program, false, {}}));
  // Code with neither a test nor a main gets an empty main, without which rustc could not build a
  // program. The allow line comes first because an inner attribute must precede the items, and it
  // quiets warnings about functions that main never calls.
  EXPECT_EQ(judge_rust_plan(lib, std::nullopt),
            (JudgeRustPlan{"#![allow(dead_code)]\n" + lib + "\nfn main() {}\n", false, {}}));
}

// The first line that begins with "test result:" decides and later ones are ignored. The pair is
// passed, then passed plus failed: "2 passed; 1 failed" gives 2 of 3. In the third case "+3
// passed" gives 3 of 3, although a second result line reports nine failures. In "x passed; 4
// passed; 2 failed, 1 failed" the x is no number and the last failed count is taken, so 4 + 1
// makes 4 of 5.
TEST(JudgeRustSummary, CountsFromTheFirstResultLine) {
  struct Case {
    std::string out;
    // Whether the run exited 0, which matters just when no result line is found: empty output
    // gives 1 of 1 with true, and "running" gives 0 of 1 with false. The indented result line
    // falls back the same way, hence 1 of 1 and not 9 of 9.
    bool zero;
    // The total stops at 4294967295, the largest 32-bit value, and passed is then what remains
    // beside the failures. With 4294967295 passed and 2 failed, that leaves 4294967295 - 2 =
    // 4294967293 passed.
    JudgeTestCounts counts;
  } cases[] = {
      {"running 3 tests\ntest result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out\n",
       false, {2, 3}},
      {"test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 1 filtered out\r\n", true, {0, 0}},
      {"test result: ok. +3 passed;\ntest result: FAILED. 1 passed; 9 failed;\n", true, {3, 3}},
      {"test result: ok. x passed; 4 passed; 2 failed, 1 failed\n", false, {4, 5}},
      {"test result: passed 5 failed\n", false, {0, 5}},  // no word before "passed"
      {"test result: 7 pass; 2 fail;\n", false, {0, 0}},  // words too short
      {"  test result: ok. 9 passed;\n", true, {1, 1}},   // must begin the line
      {"", true, {1, 1}},
      {"running\n", false, {0, 1}},
      {"test result: 4294967295 passed; 2 failed;\n", false, {4294967293u, 4294967295u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_parse_test_summary(c.out, c.zero), c.counts) << c.out;
  }
}

TEST(JudgeRustSummary, PublicFailuresSortedDistinctAndCut) {
  std::string out = "running 12 tests\n";
  // Eleven names of which beta comes twice, so ten distinct ones, more than the limit of 8.
  // Mixed_Case9 loses its capitals rather than having them lowered, and becomes ixed_ase9.
  for (const char* name : {"zeta", "Mixed_Case9", "beta", "eta", "alpha", "theta", "delta", "gamma",
                           "epsilon", "beta", "iota"}) {
    out += std::string("test corvane_objective_tests::public_") + name + " ... FAILED\n";
  }
  out += "test corvane_objective_tests::public_kappa ... ok\n"
         "test corvane_objective_tests::private_lambda ... FAILED\n"
         "test other::public_mu ... FAILED\n"
         "   test corvane_objective_tests::public_nu ... FAILED   \r\n"
         "test corvane_objective_tests::public_ ... FAILED\n"
         "test corvane_objective_tests::public_ÉÈ ... FAILED\n";
  // Sorting comes before the cut: iota is the last name of the loop and is kept, while zeta, the
  // first, is dropped. An empty name would sort ahead of alpha, so its absence shows that a bare
  // "public_" gives no entry.
  EXPECT_EQ(judge_public_failures(out),
            (std::vector<std::string>{"alpha", "beta", "delta", "epsilon", "eta", "gamma", "iota",
                                      "ixed_ase9"}));
  EXPECT_EQ(judge_public_failures("test corvane_objective_tests::public_add_numbers ... FAILED\n"),
            std::vector<std::string>{"add_numbers"});
  // One name is cut to 48 characters, here from 60. The line has no newline at its end and is
  // still read.
  const std::string long_name(60, 'a');
  EXPECT_EQ(judge_public_failures("test corvane_objective_tests::public_" + long_name + " ... FAILED"),
            std::vector<std::string>{std::string(48, 'a')});
  // The summary line also says FAILED but names no test, so it adds nothing to the list.
  EXPECT_TRUE(judge_public_failures("test result: FAILED. 0 passed; 1 failed;").empty());
}

// ---- JavaScript and Python: harness bytes and browser globals ----

TEST(JudgeNodeHarness, ExactBytes) {
  // The tests run inside an async function, which is what lets them use await. The marker is
  // written in then(), so after an early exit or a rejection it does not appear; a rejection
  // prints its stack and sets exit code 1 instead. The newline written ahead of the marker gives
  // it a line of its own even when the code left a line open.
  EXPECT_EQ(judge_node_harness("const x = 1;", "assert.equal(x, 1);", "__M__"),
            "const x = 1;\n\n// --- mission_tests Corvane : exécution objective ---\n"
            "if (typeof globalThis.assert === \"undefined\") {\n"
            "  Object.defineProperty(globalThis, \"assert\", {\n"
            "    value: require(\"node:assert/strict\"),\n"
            "    configurable: true\n"
            "  });\n"
            "}\n"
            ";(async () => {\n"
            "assert.equal(x, 1);\n"
            "})().then(() => {\n"
            "  process.stdout.write(\"\\n__M__\\n\");\n"
            "}).catch((error) => {\n"
            "  console.error(error && error.stack ? error.stack : String(error));\n"
            "  process.exitCode = 1;\n"
            "});\n");
}

TEST(JudgeNodeHarness, BrowserGlobalsInTableOrder) {
  // The order of the search table decides, not the order of the output: window is reported first
  // in the first case, yet document is returned. Case is ignored in the search and the answer has
  // the table's spelling, so LOCALSTORAGE comes back as localStorage.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ReferenceError: window is not defined\nReferenceError: document is not defined", "document"},
      {"REFERENCEERROR: LOCALSTORAGE IS NOT DEFINED", "localStorage"},
      {"x requestAnimationFrame is not defined", "requestAnimationFrame"},
      {"HTMLCanvasElement is not defined", "HTMLCanvasElement"},
      {"CanvasRenderingContext2D is not defined", "CanvasRenderingContext2D"},
      {"Audio is not defined", "Audio"},
      {"newImage is not defined", "Image"},  // a plain substring search
      {"ReferenceError: foo is not defined", std::nullopt},
      {"document is undefined", std::nullopt},
  };
  for (const auto& [out, name] : cases) EXPECT_EQ(judge_missing_browser_global(out), name) << out;
}

TEST(JudgePythonScript, ExactBytes) {
  // The print stands after the tests at the top level of the script, so an assertion that fails or
  // an exit in the tests ends the script before the marker is printed.
  EXPECT_EQ(judge_python_script("x = 1", "assert x == 1", "__M__"),
            "x = 1\n\n# --- mission tests ---\nassert x == 1\nprint(\"__M__\")\n");
  // Tests are used untrimmed, and count only when not blank.
  EXPECT_EQ(judge_python_script("x = 1", "  assert x\n", "__M__"),
            "x = 1\n\n# --- mission tests ---\n  assert x\n\nprint(\"__M__\")\n");
  // Without tests that count, the script is the code and one newline. The marker passed in is not
  // used, so such a run has no proof of its end to look for.
  EXPECT_EQ(judge_python_script("x = 1", " \n", "__M__"), "x = 1\n");
  EXPECT_EQ(judge_python_script("x = 1", std::nullopt, "__M__"), "x = 1\n");
}

// ---- HTML: attributes and the script-tag scan ----

TEST(JudgeHtml, AttributeLookup) {
  // Attribute names are compared whole and without regard to case, while values keep theirs:
  // TYPE='Module' gives Module, and data-src is no src. Quoted text is skipped as one value, so
  // the src inside a title is not found. A slash before a name is stepped over, but inside an
  // unquoted value it belongs to the value, hence "module/".
  struct Case {
    std::string attrs, name;
    // Nothing means that the attribute is absent; an empty string means that it is there without a
    // value. The script scan needs the difference, since a tag with src="" still counts as
    // external.
    std::optional<std::string> value;
  } cases[] = {
      {R"( type="text/javascript")", "type", "text/javascript"},
      {R"( TYPE='Module' src=a.js)", "type", "Module"},
      {R"( src)", "src", ""},
      {R"( src="")", "SRC", ""},
      {" async\tsrc = \"x y.js\" ", "src", "x y.js"},
      {R"( data-src="a" type=text/ecmascript)", "src", std::nullopt},
      {R"( type="unterminated)", "type", "unterminated"},
      {" /type=module/", "type", "module/"},
      {R"( title="src=no" defer)", "src", std::nullopt},
      {R"( a=b>type=x)", "type", "x"},  // a stray ">" is stepped over
      {"", "type", std::nullopt},
      {"=x type", "type", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_html_attribute(c.attrs, c.name), c.value) << c.attrs << " / " << c.name;
  }
}

// A tag counts when its name is exactly script, in any case, so script-x and scripts are passed
// over, and so is a "<script" that ends the page. Blank scripts are dropped. The slash in
// "<script/>" closes nothing: the text up to the end tag is still taken.
TEST(JudgeHtml, ScriptTagScan) {
  struct Case {
    std::string page;
    // The fields are the texts, the external count and the module count: the page with src, module
    // and JSON scripts gives no text, 1 and 1, the JSON being counted nowhere. A tag left open
    // fails the whole scan, so the a() read before it is lost too.
    Result<HtmlScriptScan> scan;
  } cases[] = {
      {R"(<SCRIPT type="Text/JavaScript"> var A = 1; </SCRIPT>)", HtmlScriptScan{{"var A = 1;"}}},
      {"<script>a()</script><script>\n\n</script><Script\ttype=''>b()</sCript>",
       HtmlScriptScan{{"a()", "b()"}}},
      {"<script-x>no()</script-x><scripts>no()</scripts><script", HtmlScriptScan{}},
      {R"(<script src="">x()</script><script type=module>m()</script><script type="application/json">{}</script>)",
       HtmlScriptScan{{}, 1, 1}},
      {"<script/>s()</script><script type=text/ecmascript>e()</script>", HtmlScriptScan{{"s()", "e()"}}},
      {"<script>a()</script><script>never closed", std::unexpected("balise </script> manquante")},
      {"<script type='x'", std::unexpected("balise <script> incomplète")},
      // Lower-casing keeps byte positions: texts are cut from the page itself.
      {"<p>É</p><SCRIPT>Ünï = 'ÀB'</SCRIPT>", HtmlScriptScan{{"Ünï = 'ÀB'"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_scan_script_tags(c.page), c.scan) << c.page;
}

// ---- The entry: unescaping and the kind of a block ----

TEST(JudgeEvaluate, UnescapeAndBlockKind) {
  // Three escapes are undone, for a newline, a quote and a backslash; other pairs such as \t and a
  // backslash at the end stay as they are. The text must be read once from left to right: in a\\nb
  // the first two characters after the a make one backslash, and the n stays a letter. Replacing
  // \n first would put a line break there.
  const std::pair<std::string, std::string> unescaped[] = {
      {R"(a\nb)", "a\nb"},       {R"(say \"hi\")", "say \"hi\""}, {R"(a\\nb)", "a\\nb"},
      {R"(\t\x)", "\\t\\x"},     {"end\\", "end\\"},               {"", ""},
      {R"(\\\n)", "\\\n"},
  };
  for (const auto& [in, out] : unescaped) EXPECT_EQ(judge_unescape_tests(in), out) << in;

  // An empty tag means Rust, and what follows a comma is ignored. A tag that is not known comes
  // back unchanged, so jsx is not taken for js, and a bash block can be named in its verdict.
  const std::pair<std::string, std::string> kinds[] = {
      {"", "rust"},        {"rs", "rust"},     {"rust,ignore", "rust"}, {"python3", "python"},
      {"py", "python"},    {"js", "js"},       {"node", "js"},          {"javascript", "js"},
      {"html", "html"},    {"htm", "html"},    {"bash", "bash"},        {"jsx", "jsx"},
      {"typescript", "typescript"},
  };
  for (const auto& [tag, kind] : kinds) EXPECT_EQ(judge_block_kind(tag), kind) << tag;
}

TEST(JudgeEvaluate, AnswersWithoutJudgedCode) {
  testing::TempDir dir;
  struct Case {
    std::string answer, detail;
    // Empty when no block was found at all. A fence that is never closed gives no block either,
    // and unfenced page text is not taken for Rust even when it contains "fn main".
    std::optional<std::string> kind;
    JudgeGrade grade;
  } cases[] = {
      {"```bash\necho hi\n```", "langage bash non jugé", "bash", JudgeGrade::unknown},
      {"Rien à compiler ici.", "pas de bloc de code", std::nullopt, JudgeGrade::no_code},
      {"<html><body>fn main</body></html>", "pas de bloc de code", std::nullopt, JudgeGrade::no_code},
      {"```python\nprint(1)", "pas de bloc de code", std::nullopt, JudgeGrade::no_code},
      {"```html\n<p>x</p>\n```", "smoke markup HTML uniquement : aucun mission_test objectif", "html",
       JudgeGrade::unknown},
      {"```html\nplain words\n```", "pas de markup HTML détecté", "html", JudgeGrade::compile},
  };
  for (const auto& c : cases) {
    auto v = judge_evaluate_answer(dir.path(), c.answer, std::nullopt);
    EXPECT_EQ(v.detail, c.detail) << c.answer;
    EXPECT_EQ(v.kind, c.kind) << c.answer;
    EXPECT_EQ(v.grade, c.grade) << c.answer;
    // This tests whether the fields are set, not their values: `ran` holding false would fail here
    // as well. `compiled` is left out because a page of plain markup has it set, as the script-x
    // case of PagesJudgedFromTheirScripts shows.
    EXPECT_FALSE(v.test_counts || v.ran) << c.answer;
  }
}

// ---- Real node and python3 ----

struct RunCase {
  // The name is also the folder of the case's scratch base, so it must be unique within a test:
  // scratch() expects a single folder under each base.
  std::string name, answer;
  // Written in the escaped form that judge_evaluate_answer receives: "\\n" here is a backslash and
  // an n, which become a line break before the tests reach a runner.
  std::optional<std::string> tests;
  std::string detail;  // exact, or a prefix when it ends with "…"
  std::optional<JudgeTestCounts> counts;
  // Empty means that the step was not reached or not decided. A syntax error has `compiled` false
  // and `ran` empty, while a failed test has true and false.
  std::optional<bool> compiled, ran;
  JudgeGrade grade;
};

void expect_verdict(const JudgeVerdict& v, const RunCase& c) {
  if (c.detail.ends_with("…")) {
    // The "…" mark takes three bytes in UTF-8, so three are cut to get the prefix.
    EXPECT_TRUE(v.detail.starts_with(c.detail.substr(0, c.detail.size() - 3)))
        << c.name << ": " << v.detail;
  } else {
    EXPECT_EQ(v.detail, c.detail) << c.name;
  }
  // The optionals are compared as they are, so an expected empty value does not match 0 of 0, nor
  // false in the two checks below.
  EXPECT_EQ(v.test_counts, c.counts) << c.name;
  EXPECT_EQ(v.compiled, c.compiled) << c.name;
  EXPECT_EQ(v.ran, c.ran) << c.name;
  EXPECT_EQ(v.grade, c.grade) << c.name << ": " << v.detail;
}

using JudgeNodeRun = RealTools;

TEST_F(JudgeNodeRun, AnswersGradedFromTheirRuns) {
  const std::string add = "```js\nfunction add(a, b) { return a + b; }\n```";
  // A run without tests is graded unknown even when it ends well, as nothing was proved. "exits
  // early" leaves with code 0 but without the marker, so it counts as 0 of 1. In "throws" the
  // detail is the source line that Node prints above the message, because it is the first line to
  // mention an error. In "dom" the missing document makes the tests impossible to judge: no
  // counts, and `ran` stays empty.
  const RunCase cases[] = {
      {"smoke", add, std::nullopt, "smoke Node exécuté sans mission_tests : aucun vert objectif",
       std::nullopt, true, true, JudgeGrade::unknown},
      {"blank", add, " \\n ", "smoke Node exécuté sans mission_tests : aucun vert objectif",
       std::nullopt, true, true, JudgeGrade::unknown},
      {"passing", add, "assert.equal(add(2, 3), 5);\\nawait Promise.resolve();",
       "mission_tests JavaScript exécutés via Node (1/1)", JudgeTestCounts{1, 1}, true, true,
       JudgeGrade::ok},
      {"rejected", add, "await Promise.reject(new Error(\\\"boom\\\"));", "Error: boom",
       JudgeTestCounts{0, 1}, true, false, JudgeGrade::tests},
      {"assertion", add, "assert.equal(add(2, 2), 5);", "AssertionError…", JudgeTestCounts{0, 1},
       true, false, JudgeGrade::tests},
      {"exits early", add, "process.exit(0);\\nassert.equal(1, 2);",
       "mission_tests JavaScript non atteints : preuve de fin absente", JudgeTestCounts{0, 1}, true,
       false, JudgeGrade::tests},
      {"syntax", "```node\nfunction (\n```", std::nullopt, "SyntaxError…", std::nullopt, false,
       std::nullopt, JudgeGrade::compile},
      {"throws", "```javascript\nthrow new TypeError('bad');\n```", std::nullopt,
       "throw new TypeError('bad');",
       std::nullopt, true, false, JudgeGrade::runtime},
      {"dom", "```js\ndocument.title = 'x';\n```", "assert.ok(true);",
       "tests non exécutables sans navigateur/DOM complet : document indisponible", std::nullopt,
       true, std::nullopt, JudgeGrade::unknown},
  };
  for (const auto& c : cases) expect_verdict(evaluate(c.name, c.answer, c.tests), c);
  // The harness replaced the code in j.js, which stays in its folder.
  const auto js = testing::read_text(scratch("passing") / "j.js");
  // Three newlines come before the harness comment: one ends the code taken from the block, and
  // two are added by judge_node_harness.
  EXPECT_TRUE(js.starts_with("function add(a, b) { return a + b; }\n\n\n// --- mission_tests")) << js;
  EXPECT_NE(js.find("assert.equal(add(2, 3), 5);\nawait Promise.resolve();"), std::string::npos);
  // No tests were given here, so no harness was added and the file holds the code alone.
  EXPECT_EQ(testing::read_text(scratch("smoke") / "j.js"), "function add(a, b) { return a + b; }\n");
}

// The end marker names no folder: code that prints the folder's name in the
// marker's shape and leaves before its tests proves nothing.
TEST_F(JudgeNodeRun, FolderNameIsNoEndMarker) {
  const std::string answer =
      "```js\nconst path = require('path');\n"
      "process.stdout.write('\\n__CORVANE_MISSION_TESTS_PASSED_' + path.basename(process.cwd()) + '__\\n');\n"
      "process.exit(0);\n```";
  auto v = evaluate("forged", answer, "assert.equal(1, 2);");
  // The run exits 0 and prints a line of the marker's shape, but with the folder's name where the
  // token belongs, so the line does not match and the tests count as not reached.
  EXPECT_EQ(v.detail, "mission_tests JavaScript non atteints : preuve de fin absente");
  EXPECT_EQ(v.grade, JudgeGrade::tests);
  const auto js = testing::read_text(scratch("forged") / "j.js");
  const std::string printed = "process.stdout.write(\"\\n__CORVANE_MISSION_TESTS_PASSED_";
  const auto at = js.find(printed);
  // An ASSERT, because the position is used just below: with npos the substr would start at a
  // meaningless place.
  ASSERT_NE(at, std::string::npos);
  // 64 hexadecimal digits, then "__", in place of the folder's name.
  const auto token = js.substr(at + printed.size(), 66);
  // The 66 characters are 64 digits and two underscores. The first character that is no
  // hexadecimal digit must stand at index 64, so a shorter or a longer token fails the check.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u) << token;
  EXPECT_TRUE(token.ends_with("__"));
}

using JudgePythonRun = RealTools;

TEST_F(JudgePythonRun, AnswersGradedFromTheirRuns) {
  const std::string add = "```python\ndef add(a, b):\n    return a + b\n```";
  // Unlike JavaScript, a Python run without tests is graded ok when it exits 0. The detail of
  // "crashes" keeps its four leading spaces, because it is the source line quoted in the
  // traceback, which comes before the message. "syntax" has tests but no counts, since the
  // judgement ends at the check. The tag "Python3 " is accepted with its capital and its trailing
  // space.
  const RunCase cases[] = {
      {"plain", add, std::nullopt, "python3 run OK", std::nullopt, true, true, JudgeGrade::ok},
      {"passing", add, "assert add(2, 3) == 5\\nassert add(0, 0) == 0",
       "mission_tests Python exécutés (1/1)", JudgeTestCounts{1, 1}, true, true, JudgeGrade::ok},
      {"failing", add, "assert add(2, 2) == 5", "AssertionError", JudgeTestCounts{0, 1}, true, false,
       JudgeGrade::tests},
      {"exits early", add, "import sys\\nsys.exit(0)",
       "mission_tests Python non atteints : preuve de fin absente", JudgeTestCounts{0, 1}, true,
       false, JudgeGrade::tests},
      {"crashes", "```Python3 \nraise ValueError('non')\n```", std::nullopt,
       "    raise ValueError('non')",
       std::nullopt, true, false, JudgeGrade::runtime},
      {"syntax", "```py\ndef broken(:\n    pass\n```", "assert True", "SyntaxError…", std::nullopt,
       false, std::nullopt, JudgeGrade::compile},
  };
  for (const auto& c : cases) expect_verdict(evaluate(c.name, c.answer, c.tests), c);
  // A syntax error is never run: j.py still holds the code alone.
  EXPECT_EQ(testing::read_text(scratch("syntax") / "j.py"), "def broken(:\n    pass\n");
  EXPECT_TRUE(fs::exists(scratch("passing") / "j.py"));
}

// Only a whole line holding this judgement's marker counts.
TEST_F(JudgePythonRun, MarkerCountsOnlyAsAWholeLine) {
  auto forged = evaluate(
      "forged",
      "```python\nimport os, sys\nprint('__CORVANE_PYTHON_MISSION_TESTS_PASSED_' + "
      "os.path.basename(os.getcwd()) + '__')\nsys.exit(0)\n```",
      "assert False");
  EXPECT_EQ(forged.detail, "mission_tests Python non atteints : preuve de fin absente");
  // The tests' own print of the marker on a shared line: the real print
  // still comes on a line of its own.
  auto shared = evaluate("shared", "```python\nx = 1\n```", "print('x', end=' ')");
  // The tests leave their line open after an x and a space, so the marker is printed behind them
  // on the same line. That line is not the marker alone, and the tests count as not reached
  // although the script ran to its end.
  EXPECT_EQ(shared.detail, "mission_tests Python non atteints : preuve de fin absente");
  // Here a single space stands before the marker. Blanks around the marker are ignored when the
  // line is compared, so this one counts.
  auto spaced = evaluate("spaced", "```python\nx = 1\n```", "print(' ', end='')");
  EXPECT_EQ(spaced.detail, "mission_tests Python exécutés (1/1)");
}

using JudgeHtmlRun = RealTools;

TEST_F(JudgeHtmlRun, PagesJudgedFromTheirScripts) {
  // The second script calls a function of the first, so the two must run as one program, in page
  // order. They are joined with a semicolon on a line of its own, which ends a script that does
  // not end its last statement.
  const std::string two = "```html\n<body><script>function add(a, b) { return a + b; }</script>\n"
                          "<SCRIPT type=\"Text/JavaScript\">const answer = add(40, 2);</SCRIPT></body>\n```";
  // One script with a src or of type module leaves the whole page unjudged, even beside an
  // embedded script that could run, and a module does so without any tests. JSON and blank scripts
  // count as no script: without tests the page is a markup smoke check, with tests they are
  // reported as not run. These verdicts still have `compiled` true; the tag left open has false.
  const RunCase cases[] = {
      {"two tested", two, "assert.equal(answer, 42);",
       "mission_tests HTML exécutés sur 2 script(s) embarqué(s) via Node (1/1)", JudgeTestCounts{1, 1},
       true, true, JudgeGrade::ok},
      {"two smoke", two, std::nullopt,
       "smoke de 2 script(s) HTML via Node sans mission_tests : aucun vert objectif", std::nullopt,
       true, true, JudgeGrade::unknown},
      {"two failing", two, "assert.equal(answer, 41);", "AssertionError…", JudgeTestCounts{0, 1},
       true, false, JudgeGrade::tests},
      {"script-x", "```html\n<script-x>add()</script-x>\n```", std::nullopt,
       "smoke markup HTML uniquement : aucun mission_test objectif", std::nullopt, true, std::nullopt,
       JudgeGrade::unknown},
      {"unclosed", "```html\n<script>ok()</script><script>add(\n```", "assert.ok(true);",
       "balise </script> manquante", std::nullopt, false, std::nullopt, JudgeGrade::compile},
      {"json only", "```html\n<script type=\"application/json\">{\"a\": 1}</script>\n```", std::nullopt,
       "smoke markup HTML uniquement : aucun mission_test objectif", std::nullopt, true, std::nullopt,
       JudgeGrade::unknown},
      {"json tested", "```html\n<script type=\"application/json\">{}</script>\n```", "assert.ok(1);",
       "mission_tests HTML non exécutés : aucun script JavaScript embarqué exécutable", std::nullopt,
       true, std::nullopt, JudgeGrade::unknown},
      {"external", "```html\n<script>a()</script><script src=\"\"></script>\n```", "assert.ok(1);",
       "tests HTML non exécutés : script externe requis et aucun navigateur réel disponible",
       std::nullopt, true, std::nullopt, JudgeGrade::unknown},
      {"module", "```htm\n<script type=MODULE>import x from './x.js';</script>\n```", std::nullopt,
       "tests HTML non exécutés : script type=module exige un navigateur ou chargeur réel",
       std::nullopt, true, std::nullopt, JudgeGrade::unknown},
      {"blank script", "```html\n<script>  \n </script>\n```", std::nullopt,
       "smoke markup HTML uniquement : aucun mission_test objectif", std::nullopt, true, std::nullopt,
       JudgeGrade::unknown},
  };
  for (const auto& c : cases) expect_verdict(evaluate(c.name, c.answer, c.tests), c);
  // The joined scripts ran as one j.js.
  EXPECT_TRUE(testing::read_text(scratch("two smoke") / "j.js")
                  .starts_with("function add(a, b) { return a + b; }\n;\nconst answer = add(40, 2);"));
}

// A browser contract, even one named only in a comment or spelt with JSON
// escapes, sends the page to the browser judge: its script's refusals show
// it got them (without a browser layer, so no browser ever starts here).
TEST_F(JudgeHtmlRun, BrowserContractsGoToTheBrowserJudge) {
  testing::ScopedEnv no_layer("CORVANE_BROWSER_LAYER", "");
  const std::string page = "```html\n<script>document.title = 'x';</script>\n```";
  const std::pair<std::string, std::string> cases[] = {
      {R"({\"schema\":\"corvane.browser-tests.v1\",\"steps\":[{\"op\":\"selector_visible\",\"selector\":\"body\"}]})",
       "browser_ineligible:no_behavior_check"},
      {R"({\"schema\":\"corvane.browser\\u002dtests.v1\",\"steps\":[{\"op\":\"selector_visible\",\"selector\":\"body\"}]})",
       "browser_ineligible:no_behavior_check"},
      {"// corvane.browser-tests.v1\\nassert.ok(true);", "browser_ineligible:invalid_json"},
  };
  for (const auto& [tests, detail] : cases) {
    // The three cases share one base. That is fine here because scratch(), which expects a single
    // folder, is not called.
    auto v = evaluate("browser", page, tests);
    EXPECT_EQ(v.detail, detail) << tests;
    EXPECT_EQ(v.kind, "html");
    EXPECT_EQ(v.grade, JudgeGrade::unknown);
  }
}

// ---- Tools missing, or unable to start ----

class JudgeToolsMissing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink("/usr/bin/which", bin_ / "which");
    wsl_override_login_path(bin_.path().string());
  }
  // The override outlives the test object, so it must be taken back or later tests in the same
  // process would look for their tools in a deleted folder.
  void TearDown() override { wsl_override_login_path(std::nullopt); }
  // A stand-in for a tool: a shell script on the chosen login PATH.
  void tool(const std::string& name, const std::string& body) {
    testing::write_text(bin_ / name, "#!/bin/sh\n" + body + "\n");
    // The execute permission is needed for the script to be started as a program.
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  testing::TempDir bin_, dir_;
};

TEST_F(JudgeToolsMissing, AbsentToolsAreNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"```rust\nfn main() {}\n```", "rustc absent"},
      {"fn main() { }", "rustc absent"},
      {"```js\n1;\n```", "node absent — non exécuté"},
      {"```python\npass\n```", "python3 absent"},
      {"```html\n<script>1;</script>\n```", "node absent — non exécuté"},
  };
  for (const auto& [answer, detail] : cases) {
    // Tests are passed in each case, yet no counts may come back: a missing tool says nothing
    // about the answer, so the grade is unknown and not a failure. The second answer has no fence
    // and is still taken as Rust.
    auto v = judge_evaluate_answer(dir_.path(), answer, "assert(true)");
    EXPECT_EQ(v.detail, detail) << answer;
    EXPECT_FALSE(v.compiled || v.ran || v.test_counts) << answer;
    EXPECT_EQ(v.grade, JudgeGrade::unknown) << answer;
  }
}

// A program that cannot even start did not run: never `ok`. The stand-ins
// "compile" and then take the scratch folder away, so the run cannot start
// in it.
TEST_F(JudgeToolsMissing, ProgramsThatCannotStartAreRuntimeFailures) {
  tool("rustc", "/bin/rm -rf \"$(pwd)\"");
  tool("python3", "/bin/rm -rf \"$(pwd)\"");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"```rust\nfn main() {}\n```", std::nullopt},
      {"```rust\nfn f() {}\n```", "assert!(true);"},
      {"```python\npass\n```", std::nullopt},
      {"```python\npass\n```", "assert True"},
  };
  // Matched to the cases by index. Rust has one text for a program and another for a test run;
  // Python uses the same one with or without tests.
  const std::string prefixes[] = {"run impossible : ", "exec test impossible : ",
                                  "python3 run err : ", "python3 run err : "};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto v = judge_evaluate_answer(dir_ / std::to_string(i), cases[i].first, cases[i].second);
    EXPECT_TRUE(v.detail.starts_with(prefixes[i])) << v.detail;
    // Something must follow the prefix: the text of the error that kept the program from starting.
    EXPECT_GT(v.detail.size(), prefixes[i].size());
    EXPECT_EQ(v.compiled, true);
    EXPECT_EQ(v.ran, false);
    // Empty even for the two cases with tests: unfinished_run hands counts to a run that timed
    // out, not to one that failed to start.
    EXPECT_FALSE(v.test_counts);
    EXPECT_EQ(v.grade, JudgeGrade::runtime) << v.detail;
  }
}

}  // namespace
}  // namespace corvane
