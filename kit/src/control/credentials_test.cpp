#include "control/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

#include "control/control.hpp"
#include "credential_samples.hpp"

namespace corvane {
namespace {

using testing::kCredentialLookalikes;
using testing::kCredentialSamples;

std::string found_in(std::string_view text) {
  auto span = control_find_credential(text);
  return span ? std::string(text.substr(span->begin, span->end - span->begin)) : std::string("-");
}

// Each credential is found whole, whatever punctuation stands around it.
TEST(CredentialTable, FindsEveryShapeWhole) {
  for (const auto& sample : kCredentialSamples) {
    const std::string credential(sample.text);
    for (const std::string& text : {"clé " + credential + " refusée", "(\"" + credential + "\"),",
                                    "cle=" + credential + ";suite", credential}) {
      EXPECT_EQ(found_in(text), credential) << text;
    }
  }
  EXPECT_FALSE(control_holds_credential(kCredentialLookalikes));
}

// The lengths and alphabets of the shapes, one step each side of the limit.
TEST(CredentialTable, LimitsOfTheShapes) {
  const std::string a24(24, 'a'), a36(36, 'a'), b22(22, 'B'), b43(43, 'c');
  const std::string header = "eyJhbGciOiJIUzI1NiJ9", claims = "eyJzdWIiOiIxMjM0NTY3ODkwIn0";
  struct Case {
    std::string text;
    std::string found;  // "-" for none
  };
  const Case cases[] = {
      {"npm_" + a36, "npm_" + a36},
      {"npm_" + a36.substr(1), "-"},
      {"npm_" + a36.substr(1) + "-x", "-"},  // a dash ends the tail
      {"sk_live_" + a24, "sk_live_" + a24},
      {"sk_live_" + a24.substr(1), "-"},
      {"task_live_" + a24, "-"},  // not at the start of a word
      {"pk_live_" + a24, "-"},    // publishable keys are public
      {"SG." + b22 + "." + b43, "SG." + b22 + "." + b43},
      {"SG." + b22.substr(1) + "." + b43, "-"},
      {"SG." + b22 + "." + b43.substr(1), "-"},
      {"SG." + b22 + b43, "-"},
      // The first "SG." opens no key; the second one, inside its tail, does.
      {"SG.SG." + b22 + "." + b43, "SG." + b22 + "." + b43},
      {header + "." + claims + ".sig0123456789", header + "." + claims + ".sig0123456789"},
      {header + "." + claims + ".sig012345", "-"},
      {header + "." + claims + ".", "-"},
      {header + "." + claims, "-"},
      {header + "." + header + ".sig0123456789", header + "." + header + ".sig0123456789"},
      {header + ".abc" + claims + ".sig0123456789", "-"},
      {"AKIA1S6R95GQBRY4CLCK", "AKIA1S6R95GQBRY4CLCK"},
      {"AKIA1S6R95GQBRY4CLCK7", "-"},
      {"AKIA1S6R95GQBRY4CLCk", "-"},
      {"AKIA1S6R95GQBRY4CLCKx", "-"},
      {"AKIA1S6R95GQBRY4CLCK-x", "AKIA1S6R95GQBRY4CLCK"},
      {"xoxr-" + std::string(9, '1'), "-"},
      {"hf_" + std::string(30, 'Z'), "hf_" + std::string(30, 'Z')},
      {"hf_" + std::string(29, 'Z'), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(c.text), c.found) << c.text;
}

// A word made of one prefix over and over is read once: the scan ends, and a
// real token after it is still found.
TEST(CredentialTable, RepeatedPrefixesAreReadOnce) {
  const std::string jwt(testing::credential_sample("eyJ"));
  std::string text;
  for (int i = 0; i < 200'000; ++i) text += "-eyJ";
  text += " " + jwt;
  auto span = control_find_credential(text);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, text.size() - jwt.size());
  EXPECT_EQ(span->end, text.size());
  // Searching on from a given offset skips what lies before it.
  EXPECT_FALSE(control_find_credential(text, span->begin + 1));
}

TEST(CredentialTable, FirewallCountsEveryShapeAsASecret) {
  for (const auto& sample : kCredentialSamples) {
    const std::string text = "Relis la page avec la clé " + std::string(sample.text) + " puis réponds";
    EXPECT_EQ(control_classify_text(text), std::vector<ControlCategory>{ControlCategory::SecretToken}) << text;
  }
  EXPECT_TRUE(control_classify_text(kCredentialLookalikes).empty());
}

}  // namespace
}  // namespace corvane
