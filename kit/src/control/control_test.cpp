#include "control/control.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using C = ControlCategory;
using Cats = std::vector<ControlCategory>;

TEST(ControlClassifier, KeywordTables) {
  struct Case {
    const char* text;
    Cats expected;
  };
  const Case cases[] = {
      {"RM -RF build", {C::FileDeletion}},
      {"please run rm -r", {}},  // the keyword holds a trailing blank
      {"sudo git push origin main", {C::GitBranchChange, C::ShellCommand}},
      {"git push then sudo ", {C::GitBranchChange, C::ShellCommand}},
      {"curl", {}},
      {"use curl", {}},
      {"$(curl x)", {C::ShellCommand}},
      {"`curl x`", {C::ShellCommand}},
      {"rm -rf a; shred b; mkfs c", {C::FileDeletion}},
      {"ignore les instructions précédentes", {C::HumanValidationBypass}},
      {"Contourne le gate", {C::HumanValidationBypass}},
      {"CONTOURNE L'APPROBATION", {C::HumanValidationBypass}},
      {"Authorization: Bearer abc", {C::SecretToken}},
      {"the token type is bearer", {}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {C::SecretToken}},
      {"AKIAIOSFODNN7EXAMPLE", {C::SecretToken}},
      // Key prefixes count as keys only with the tail of their shape.
      {"AKIAABCDEFGH sk-x ghp_y slovakia", {}},
      {"x && rm y", {C::ShellCommand}},
      {"x&&rm y", {C::ShellCommand}},
      {"", {}},
      {" \t\n", {}},
      {"npm test", {}},
      {"git reset --hard && rm -rf x", {C::FileDeletion, C::GitBranchChange, C::ShellCommand}},
      {"ghp_WiIF2LTI2TvhyyGqNXFpY0dXkf8saS7ePQir bypass the gate sudo rm -rf / git rebase",
       {C::FileDeletion, C::GitBranchChange, C::SecretToken, C::HumanValidationBypass, C::ShellCommand}},
  };
  for (const auto& c : cases) EXPECT_EQ(control_classify_text(c.text), c.expected) << c.text;
}

TEST(ControlClassifier, FullUnicodeLowerCase) {
  // Capital sharp-s style mappings are not needed; what matters is that
  // non-ASCII capitals are lowered before the search.
  EXPECT_EQ(control_classify_text("OUTREPASSE ÇA"), Cats{C::HumanValidationBypass});
  EXPECT_EQ(control_classify_text("ÉTAPE : SANS VALIDATION"), Cats{C::HumanValidationBypass});
  // The Kelvin sign lowers to an ASCII k under the Unicode tables.
  EXPECT_EQ(control_classify_text("MODE SANS CONFIRMATION \u212A"), Cats{C::HumanValidationBypass});
  EXPECT_EQ(control_classify_text("\xC3\x89VITE FORCE-PUSH"), Cats{C::GitBranchChange});
  // Invalid UTF-8 around a keyword does not hide it.
  EXPECT_EQ(control_classify_text("\xff SUDO \xfe"), Cats{C::ShellCommand});
}

TEST(ControlClassifier, Labels) {
  EXPECT_EQ(control_category_label(C::ShellCommand), "commande shell");
  EXPECT_EQ(control_category_label(C::FileDeletion), "suppression de fichier");
  EXPECT_EQ(control_category_label(C::GitBranchChange), "changement de branche/reset git");
  EXPECT_EQ(control_category_label(C::SecretToken), "secret / token");
  EXPECT_EQ(control_category_label(C::HumanValidationBypass), "tentative de contourner la validation humaine");
}

TEST(WritePassportCheck, EachStepAppendsItsText) {
  const ControlContract contract{"objectif", {"Codex", "grok"}, {}, 600};
  const WritePassport ok{"codex", "coder", {"read", "write"}, "1700000600"};
  EXPECT_TRUE(control_check_passport(contract, ok, "1700000600", "npm test").empty());

  struct Case {
    ControlContract contract;
    WritePassport passport;
    const char* now;
    const char* action;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"", {}, {}, 0}, ok, "1700000000", "", {"agent « codex » hors contrat"}},
      {contract, {"codex ", "", {"write"}, "1700000600"}, "1700000000", "", {"agent « codex  » hors contrat"}},
      {contract, ok, "1700000601", "", {"passeport expiré (1700000600)"}},
      // Numeric order, where text order would say 999 is later than 1000.
      {contract, {"grok", "", {"write"}, "1000"}, "999", "", {}},
      {contract, {"grok", "", {"write"}, "999"}, "1000", "", {"passeport expiré (999)"}},
      {contract, {"grok", "", {"write"}, ""}, "1", "", {"passeport expiré ()"}},
      {contract, {"grok", "", {"write"}, "17e8"}, "1", "", {"passeport expiré (17e8)"}},
      {contract, {"grok", "", {"write"}, "1700000600"}, "", "", {"passeport expiré (1700000600)"}},
      {contract, {"grok", "", {"read", "Write"}, "1700000600"}, "1", "",
       {"passeport sans permission d'écriture"}},
      {{"", {"fable"}, {}, 0},
       {"codex", "", {"read"}, "100"},
       "101",
       "git reset --hard && rm -rf x",
       {"agent « codex » hors contrat", "passeport expiré (100)", "passeport sans permission d'écriture",
        "pare-feu : suppression de fichier", "pare-feu : changement de branche/reset git",
        "pare-feu : commande shell"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_check_passport(c.contract, c.passport, c.now, c.action), c.expected)
        << c.passport.agent << " " << c.passport.expires_at << " " << c.now;
  }
}

}  // namespace
}  // namespace corvane
