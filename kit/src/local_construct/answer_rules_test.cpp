/*
 * Checks the path rules, the block extraction, the bounding of diagnostics and the prompt text,
 * mostly by exact strings. The functions are called directly, without a project or a model, so a
 * changed French message or prompt wording fails here first.
 */
#include <gtest/gtest.h>

#include "local_construct/local_construct.hpp"

namespace corvane {
namespace {

// The closing slashes matter: they are what keeps `srcx/a.rs` outside `src/`.
const std::vector<std::string> kPrefixes = {"src/", "tests/", "scripts/"};

TEST(LocalConstructPath, AcceptsAndRefusesByTheRulesInOrder) {
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  // The length 7 keeps the NUL byte inside the string, which a plain literal would end there.
  // `C:\x` passes the absolute-path rule, which looks only at a leading slash or backslash, and
  // falls at the prefixes.
  const Case cases[] = {
      {"./src/main.rs", ""},
      {" ././tests/a_test.rs ", ""},
      {"src", ""},
      {"scripts/x.sh", ""},
      {"", "chemin cible vide"},
      {" ./ ", "chemin cible vide"},
      {"/etc/x", "chemin absolu interdit"},
      {"\\x", "chemin absolu interdit"},
      {"src/../x", "remontée de chemin (`..`) interdite"},
      {"src/a..b.rs", "remontée de chemin (`..`) interdite"},
      {std::string("src/a\0b", 7), "chemin invalide"},
      {"C:\\x", "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
      {"srcx/a.rs", "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
      {"docs/a.md", "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
  };
  for (const auto& c : cases) {
    auto r = local_construct_check_path(c.path, kPrefixes);
    if (c.refusal.empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is when there is
      // an error to read.
      EXPECT_TRUE(r) << c.path << " : " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.refusal) << c.path;
    }
  }
  // The starts-with rule compares bytes only; an empty list accepts nothing.
  EXPECT_TRUE(local_construct_check_path("srcx/a.rs", {"src"}));
  EXPECT_EQ(local_construct_check_path("src/a.rs", {}).error(), "chemin hors préfixes autorisés ()");
}

TEST(LocalConstructFirstBlock, TakesTheFirstNonBlankClosedBlock) {
  struct Case {
    std::string answer;
    std::optional<LocalFencedBlock> block;
  };
  // Only line feeds are cut from the end of a body, so the carriage return stays. The blank `py`
  // block is passed over whole and the `rs` one is taken.
  const Case cases[] = {
      {"```rust  \nfn main() {}\n```", LocalFencedBlock{"rust", "fn main() {}"}},
      {"```\nx\n\n\n```", LocalFencedBlock{std::nullopt, "x"}},
      {"```\nligne\r\n```", LocalFencedBlock{std::nullopt, "ligne\r"}},
      {"```py\n  \n```\ntexte\n```rs\ncode\n```", LocalFencedBlock{"rs", "code"}},
      {"fn main() {}\n```rust\nfn main() {}", std::nullopt},
      {"```rust fn main() {}```", std::nullopt},
      {"pas de bloc", std::nullopt},
      {"```\n\n```", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_construct_first_block(c.answer), c.block) << c.answer;
}

TEST(LocalConstructDiagnostic, RedactedTrimmedAndBoundedTo600Characters) {
  const std::string long_text(1000, 'e');
  const auto bounded = local_construct_bound_diagnostic("  " + long_text + "\n");
  EXPECT_EQ(bounded, std::string(600, 'e') + "…");
  const std::string accents(600, 'x');
  // Exactly 600 characters fit, so no ellipsis is added.
  EXPECT_EQ(local_construct_bound_diagnostic(accents), accents);
  // 599 letters and two `é` make 601 characters: the bound counts characters, not bytes, and keeps
  // the first `é`.
  EXPECT_EQ(local_construct_bound_diagnostic(std::string(599, 'a') + "éé"), std::string(599, 'a') + "é…");
  // The text after the path goes as well, not only the path.
  EXPECT_EQ(local_construct_gate_diagnostic("échec de /home/moi/projet/src/a.txt : vide"), "échec de <path>");
}

TEST(LocalConstructPrompt, RepairRequestOnlyWithANonBlankDiagnostic) {
  const std::string base =
      "OBJECTIF :\nfais-le\n\nFICHIER CIBLE (relatif) : src/a.rs\nÉcris le contenu COMPLET de ce fichier, rien "
      "d'autre hors du fence.";
  EXPECT_EQ(local_construct_prompt("  fais-le \n", "src/a.rs", std::nullopt), base);
  // A diagnostic of blanks alone gives the same prompt as none.
  EXPECT_EQ(local_construct_prompt("fais-le", "src/a.rs", std::string(" \n")), base);
  EXPECT_EQ(local_construct_prompt("fais-le", "src/a.rs", std::string("rouge")),
            base + "\n\nLE GATE A ÉCHOUÉ. Corrige le fichier en tenant compte de ce diagnostic (borné) :\nrouge\n"
                   "Réécris le fichier COMPLET corrigé.");
  // The size is in bytes; a prompt edit that changes its length must change this number too.
  EXPECT_EQ(kLocalConstructSystemPrompt.size(), 216u);
}

}  // namespace
}  // namespace corvane
