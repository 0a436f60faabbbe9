/*
 * Runs a table of answers through the strict reading and the recovery, side by side, to show where
 * the second succeeds after the first has refused. A separate test covers the entry point and its
 * raw text option. Error messages are compared in full, so a change of wording fails here too.
 */
#include "runner/synthesis/judged_artifact.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::string_view kHtmlMany = "la sortie HTML brute doit contenir un seul document complet";
constexpr std::string_view kFenceCount = "le livrable final doit contenir exactement un bloc de code";
constexpr std::string_view kNoBlock = "l'intégrateur n'a produit aucun bloc de code jugeable";
constexpr std::string_view kUntagged = "le bloc de code final doit être annoté et non vide";
constexpr std::string_view kNothing = "l'intégrateur n'a produit aucun document HTML complet ni bloc de code unique";
constexpr std::string_view kUnrecoverable = "aucun bloc de code jugeable récupérable";

TEST(JudgedArtifact, ExtractionAndRecovery) {
  // One input with the expected outcome of both readings; the flags say whether each text is an
  // artefact or an error.
  struct Case {
    std::string name;
    std::string input;
    std::string extracted;  // the artefact, or the extraction's error
    bool extract_ok;
    std::string recovered;  // the artefact, or the recovery's error
    bool recover_ok;
  };
  // The mixed case checks that tags are found whatever their case, while the page keeps its own
  // spelling.
  const std::string page = "<!DOCTYPE html>\n<HTML><body>x</body></Html>";
  const std::string two_pages = page + "\n" + page;
  // The nested braces make sure the cut happens at the outer closing brace, not at the first one.
  const std::string rust_fn = "use std::io;\n\nfn main() {\n    if true { println!(\"x\"); }\n}";
  // Some rows turn on small differences. "no line feed" has three fences and fails on the count,
  // while "two fences, no line feed" passes the count and fails because no block can be read. In
  // "equal lengths by text" both bodies are 5 bytes, so the js block wins by sorting before py. In
  // "unknown tag skipped" the longer block loses because txt is not a known language.
  const Case cases[] = {
      {"page in prose", "Voici :\n" + page + "\nBonne chance.", "```html\n" + page + "\n```", true,
       "```html\n" + page + "\n```", true},
      {"no doctype", "avant <html><p>a</p></html> après", "```html\n<html><p>a</p></html>\n```", true,
       "```html\n<html><p>a</p></html>\n```", true},
      {"close before open", "</html> puis <html>", std::string(kNothing), false, std::string(kUnrecoverable), false},
      {"two pages", two_pages, std::string(kHtmlMany), false, std::string(kUnrecoverable), false},
      {"two pages and a block", two_pages + "\n```js\nlet a = 1;\n```", std::string(kHtmlMany), false,
       "```js\nlet a = 1;\n```", true},
      {"capital tag", "Voici\n```JS\n  let a = 1;\n```\nfin", "```js\nlet a = 1;\n```", true,
       "```js\nlet a = 1;\n```", true},
      {"untagged", "```\nlet a = 1;\n```", std::string(kUntagged), false, std::string(kUnrecoverable), false},
      {"empty body", "```rust\n  \n```", std::string(kUntagged), false, std::string(kUnrecoverable), false},
      {"no line feed", "```rust fn main() {}``` ```", std::string(kFenceCount), false, std::string(kUnrecoverable),
       false},
      {"two fences, no line feed", "```rust fn main() {}```", std::string(kNoBlock), false,
       std::string(kUnrecoverable), false},
      {"one fence", "```rust\nfn main() {}", std::string(kFenceCount), false, std::string(kUnrecoverable), false},
      {"longest of two", "```rust\nfn main() {}\n```\n```Python\nprint('longer body')\n```",
       std::string(kFenceCount), false, "```python\nprint('longer body')\n```", true},
      {"equal lengths by text", "```py\nb = 1\n```\n```js\na = 1\n```", std::string(kFenceCount), false,
       "```js\na = 1\n```", true},
      {"unknown tag skipped", "```txt\nbeaucoup plus long\n```\n```rs\nfn a() {}\n```", std::string(kFenceCount),
       false, "```rs\nfn a() {}\n```", true},
      {"bare code", "// commentaire\r\n" + rust_fn + "\nVoilà le programme.", "```rust\n" + rust_fn + "\n```", true,
       "```rust\n" + rust_fn + "\n```", true},
      {"unbalanced", "fn main() }\n{", std::string(kNothing), false, std::string(kUnrecoverable), false},
      {"no brace", "use a;\nuse b;", std::string(kNothing), false, std::string(kUnrecoverable), false},
      {"no declaration", "const X: [u8; 1] = { 1 };", std::string(kNothing), false, std::string(kUnrecoverable),
       false},
      {"prose", "Je propose une page.", std::string(kNothing), false, std::string(kUnrecoverable), false},
      {"empty", "  ", std::string(kNothing), false, std::string(kUnrecoverable), false},
  };
  for (const auto& c : cases) {
    const auto extracted = runner_extract_judged_artifact(c.input);
    // ASSERT comes first because the next line picks the value or the error; the case name tells
    // which row failed.
    ASSERT_EQ(extracted.has_value(), c.extract_ok) << c.name;
    EXPECT_EQ(extracted ? *extracted : extracted.error(), c.extracted) << c.name;
    // The recovery gets the original input, not the result above, so each row tests the two
    // functions separately.
    const auto recovered = runner_recover_judged_artifact(c.input);
    ASSERT_EQ(recovered.has_value(), c.recover_ok) << c.name;
    EXPECT_EQ(recovered ? *recovered : recovered.error(), c.recovered) << c.name;
  }
}

TEST(JudgedArtifact, EntryAcceptsRawTextOnlyWhenAsked) {
  // The raw text comes back trimmed and without a fence.
  EXPECT_EQ(runner_judged_artifact("  Je propose une page.\n", true).value(), "Je propose une page.");
  // The same input without the option keeps the recovery's error.
  EXPECT_EQ(runner_judged_artifact("  Je propose une page.\n", false).error(), kUnrecoverable);
  // A readable block does not need the option.
  EXPECT_EQ(runner_judged_artifact("```js\nx\n```", false).value(), "```js\nx\n```");
}

}  // namespace
}  // namespace corvane
