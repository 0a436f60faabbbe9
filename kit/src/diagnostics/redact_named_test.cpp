#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "credential_samples.hpp"
#include "diagnostics/redact.hpp"

namespace corvane {
namespace redact_named {
namespace {

// What the journal hides of a secret told by its name: a vendor's setting
// and a quoted key by its own words, a password in a sentence through the
// password values (a verb standing as the sign). A sentence about a
// password keeps its words.
TEST(DiagRedactNamed, SecretsToldByTheirNames) {
  const std::string r = "<redacted>";
  const std::string v = testing::key_characters(36, 9);
  const std::string p = "Tq7!mZ2#vL9@pX4r";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"client_secret: '" + v + "' fin", r + " " + r + " fin"},
      {"{\"token\": \"" + v + "\", \"n\": 1}", "{\"token\": " + r + " \"n\": 1}"},
      {"Le mot de passe est " + p + ".", "Le mot de passe est " + r},
      {"Le mot de passe de la base reste " + p + " jusqu'à lundi.",
       "Le mot de passe de la base reste " + r + " jusqu'à lundi."},
      {"Le mot de passe est trop court.", "Le mot de passe est trop court."},
      {"Le mot de passe sera envoyé par courrier.", "Le mot de passe sera envoyé par courrier."},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_redact_text(c.input), c.expected) << c.input;
  EXPECT_EQ(diag_redact_text("The password is " + p + ".").find(p), std::string::npos);
}

// Names that only hold a secret word, and a web address's password: their
// values go, the words around them stay; a name's ordinary value stays.
TEST(DiagRedactNamed, ValuesAfterNamesHoldingASecretWord) {
  const std::string v = testing::key_characters(36, 21);
  for (const std::string& line :
       {"export GITHUB_TOKEN=" + v + " puis relance", "MISTRAL_API_KEY=" + v + " puis relance",
        "JWT_SECRET=" + v + " puis relance", "SESSION_COOKIE=" + v + " puis relance",
        "-H 'x-api-key: " + v + "' puis relance", "DATABASE_URL=postgres://app:" + v + "@db.internal/app puis relance"}) {
    const std::string out = diag_redact_text(line);
    EXPECT_EQ(out.find(v.substr(0, 12)), std::string::npos) << out;
    EXPECT_NE(out.find("puis relance"), std::string::npos) << out;
  }
  for (const std::string_view kept : {"max_tokens: 4096 puis relance", "password_min_length = 12 puis relance"})
    EXPECT_EQ(diag_redact_text(kept), kept);
}

}  // namespace
}  // namespace redact_named
}  // namespace corvane
