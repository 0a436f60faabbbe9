/*
 * Pins the block extraction, the grading order and the choice of the error line with literal
 * inputs. The functions are called directly and no tool is run, so a failure points at a text or
 * grading rule.
 */
#include "judge/verdict.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JudgeFencedBlock, FirstCompleteBlockOnly) {
  struct Case {
    std::string_view text;
    std::optional<FencedBlock> want;
  };
  // The tag is trimmed of more than ASCII blanks: the no-break space and the em space around
  // `Rust` must go too.
  const Case cases[] = {
      {"a\n```Python3 \nprint(1)\n```\n```rust\nfn main(){}\n```", FencedBlock{"python3", "print(1)\n"}},
      {"```JS\nx()```", FencedBlock{"js", "x()"}},
      {"```\nplain\n```", FencedBlock{"", "plain\n"}},
      {"```\u00a0Rust\u2003\nfn main(){}\n```", FencedBlock{"rust", "fn main(){}\n"}},
      {"no fence here", std::nullopt},
      {"```rust", std::nullopt},                  // no line feed after the fence
      {"```rust\nfn main(){}\n", std::nullopt},   // never closed
  };
  for (const auto& c : cases) EXPECT_EQ(judge_extract_fenced_block(c.text), c.want) << c.text;
}

TEST(JudgeGrading, RulesInOrder) {
  auto v = [](std::string detail, std::optional<std::string> kind, std::optional<JudgeTestCounts> tc,
              std::optional<bool> compiled, std::optional<bool> ran) {
    // The fields are filled by position, so reordering JudgeVerdict breaks this; the grade is left
    // at its default and then computed.
    return judge_grade_verdict(JudgeVerdict{std::move(detail), std::move(kind), tc, compiled, ran}).grade;
  };
  using G = JudgeGrade;
  // The detail text outranks green compile and run flags.
  EXPECT_EQ(v("pas de bloc de code", std::nullopt, std::nullopt, true, true), G::no_code);
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{3, 3}, false, true), G::compile);
  // Full counts outrank a failed run.
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{3, 3}, true, false), G::ok);
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{2, 3}, true, true), G::tests);
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{0, 0}, true, true), G::unknown);
  // 4 of 3 is neither full nor short, so `ran` decides: false gives `runtime`, and true on the
  // next line ends at `unknown`.
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{4, 3}, true, false), G::runtime);
  EXPECT_EQ(v("x", "rust", JudgeTestCounts{4, 3}, true, true), G::unknown);
  EXPECT_EQ(v("x", "rust", std::nullopt, true, std::nullopt), G::ok);
  EXPECT_EQ(v("x", "python", std::nullopt, std::nullopt, true), G::ok);
  EXPECT_EQ(v("x", "html", std::nullopt, true, true), G::unknown);
  EXPECT_EQ(v("x", "js", std::nullopt, true, true), G::unknown);
  EXPECT_EQ(v("x", std::nullopt, std::nullopt, true, std::nullopt), G::ok);
  EXPECT_EQ(v("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt), G::unknown);

  const auto once = judge_compiled_verdict("rust", true, std::nullopt, "ok");
  EXPECT_EQ(once.grade, G::ok);
  // Equality includes the grade, so this shows that grading a graded verdict changes nothing.
  EXPECT_EQ(judge_grade_verdict(once), once);
}

TEST(JudgeFirstErrorLine, PicksTheErrorLineOrTheFirst) {
  EXPECT_EQ(judge_first_error_line("warning\r\nSyntaxError: bad\nmore error"), "SyntaxError: bad");
  EXPECT_EQ(judge_first_error_line("first\nsecond"), "first");
  // The first line exists but is empty, so the result is empty; "erreur" is kept for a text
  // without lines.
  EXPECT_EQ(judge_first_error_line("\nno trouble"), "");
  EXPECT_EQ(judge_first_error_line(""), "erreur");
  EXPECT_EQ(judge_first_error_line(std::string(150, 'e') + "\n"), std::string(100, 'e'));
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";
  // Each `é` takes two bytes in UTF-8, so 100 characters are 200 bytes.
  EXPECT_EQ(judge_first_error_line(accents), accents.substr(0, 200));
}

}  // namespace
}  // namespace corvane
