/*
 * Pins both checks at their edges: the longest accepted length and the one past it, what trimming
 * removes, and the exact error texts, which carry the caller's label for identifiers.
 */
#include "operator/identifiers.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(OperatorIdentifiers, IdentifierRule) {
  EXPECT_EQ(operator_validate_identifier(std::string(120, 'a'), "demande").value(), std::string(120, 'a'));
  // The trailing no-break space goes too: trimming knows more than ASCII white space, else its
  // bytes would fail the character rule.
  EXPECT_EQ(operator_validate_identifier(" \t op-1_2.3:x\u00a0", "demande").value(), "op-1_2.3:x");
  for (const std::string& bad : {std::string(121, 'a'), std::string(), std::string("   "), std::string("a b"),
                                std::string("caf\u00e9"), std::string("a/b"), std::string("a%b")}) {
    auto r = operator_validate_identifier(bad, "projet");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "identifiant projet invalide");
  }
  EXPECT_EQ(operator_validate_identifier("", "agent").error(), "identifiant agent invalide");
}

TEST(OperatorIdentifiers, FingerprintSyntax) {
  const std::string upper(64, 'A');
  EXPECT_EQ(operator_validate_sha256("  " + upper + "\n").value(), std::string(64, 'a'));
  EXPECT_EQ(operator_validate_sha256(std::string(64, '7')).value(), std::string(64, '7'));
  // The last case is 64 characters long, but its space is in the middle, where trimming can't
  // reach.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                std::string(), std::string(32, 'a') + " " + std::string(31, 'a')}) {
    auto r = operator_validate_sha256(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "empreinte SHA-256 invalide");
  }
}

}  // namespace
}  // namespace corvane
