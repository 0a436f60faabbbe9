#include "diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(DiagRedact, Table) {
  const std::string r = "<redacted>";
  const Case cases[] = {
      // White space folding, Unicode White_Space included.
      {"", ""},
      {" \t\r\n \n", ""},
      {"a  b\tc\r\nd", "a b c d"},
      {"a\u00A0b\u3000c\u2028d", "a b c d"},
      {"a\x1F" "b", "a\x1F" "b"},  // not white space
      // Keywords.
      {"password hunter2", r + " " + r},
      {"PASSWORD=abc suite", r + " suite"},
      {"authorization: bearer abc123", r + " " + r + " " + r},
      {"Authorization: Bearer abc123 fin", r + " " + r + " " + r + " fin"},
      {"token token suite", r + " " + r + " suite"},
      {"le password", "le " + r},
      {"tokens=x secret_key=y", "tokens=x secret_key=y"},
      // Safe form: authorisation schemes and quoted keys keep no credential.
      {"Authorization: Basic xyz", r + " " + r + " " + r},
      {"authorization BASIC xyz fin", r + " " + r + " " + r + " fin"},
      {"en-tête Basic dXNlcjpwYXNz fin", "en-tête Basic " + r + " fin"},
      {"\"password\": x", "\"password\": " + r},
      {"\"token\": \"abc\", \"n\": 1", "\"token\": " + r + " \"n\": 1"},
      {"{\"password\":\"x\",\"user\":\"bob\"}", "{\"password\":<redacted>,\"user\":\"bob\"}"},
      {"{\"API_KEY\":12345}", "{\"API_KEY\":<redacted>}"},
      {"\"access_token\":\"a\\\"b\" fin", "\"access_token\":<redacted> fin"},
      {"\"secret\": \"deux mots\" fin", "\"secret\": " + r + " " + r + " fin"},
      {"\"password\":\"deux mots\" fin", "\"password\":<redacted> " + r + " fin"},
      {"\"etat\": \"ok\" \"passe\":1", "\"etat\": \"ok\" \"passe\":1"},
      // Safe form: a keyword closed by its separator redacts the next word too.
      {"password: hunter2 suite", r + " " + r + " suite"},
      {"token= abc suite", r + " " + r + " suite"},
      {"api_key: password: x y", r + " " + r + " " + r + " y"},
      {"cookie=a=b suite", r + " suite"},
      // Paths end the text.
      {"lecture de /home/u/x.txt échouée", "lecture de <path>"},
      {"3 / 4", "3 <path>"},
      {"C:\\dir", "<path>"},
      {"c:/x", "<path>"},
      {"\\\\serveur\\partage", "<path>"},
      {"C:\\ suite", "C:\\ suite"},
      {"(\"/etc/passwd\") x", "<path>"},
      {"file:///tmp/x", "<path>"},
      {"password /etc/x suite", r + " " + r + " suite"},  // the value wins over the path
      // Web addresses.
      {"voir HTTPS://EXEMPLE.fr/a", "voir <url>"},
      {"http://x", "<url>"},
      {"(https://exemple.fr)", "(https://exemple.fr)"},
      // IP addresses.
      {"192.168.1.20,", "<ip>"},
      {"(10.0.0.1)", "<ip>"},
      {"::1", "<ip>"},
      {"fe80::1:2", "<ip>"},
      {"::ffff:192.0.2.1", "<ip>"},
      {"2001:db8:0:0:0:0:2:1", "<ip>"},
      {"01.2.3.4", "01.2.3.4"},
      {"256.1.1.1", "256.1.1.1"},
      {"10.0.0.1:8080", "10.0.0.1:8080"},
      {"12:30", "12:30"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"1::2::3", "1::2::3"},
      // E-mail and tmux targets.
      {"1.2@beta", "<email>"},
      {"ecrire a jean@exemple.fr", "ecrire a <email>"},
      {"%12", "<tmux>"},
      {"50 %", "50 <tmux>"},
      {"%a", "%a"},
      // Non-ASCII look-alikes are not lowered, so not recognised.
      {"pаssword x", "pаssword x"},  // Cyrillic a
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag_redact_text(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(DiagRedact, CutAt360Characters) {
  EXPECT_EQ(diag_redact_text(std::string(500, 'x')), std::string(360, 'x'));
  // Characters, not bytes: 400 two-byte letters keep 360 of them.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "é";
  std::string expected;
  for (int i = 0; i < 360; ++i) expected += "é";
  EXPECT_EQ(diag_redact_text(accents), expected);
  // The cut can fall inside a token.
  const std::string text = std::string(355, 'a') + " password x";
  EXPECT_EQ(diag_redact_text(text), std::string(355, 'a') + " <red");
  // A huge input keeps the same bound.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "mot ";
  EXPECT_EQ(diag_redact_text(many).size(), 360u);
}

TEST(DiagRedact, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(diag_redact_text("a\xFF" "b c"), "a\uFFFD" "b c");
}

TEST(DiagRedact, AddressTests) {
  for (const char* ok : {"0.0.0.0", "255.255.255.255", "1.2.3.4"}) EXPECT_TRUE(diag_is_ipv4(ok)) << ok;
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.04", ""}) {
    EXPECT_FALSE(diag_is_ipv4(bad)) << bad;
  }
  for (const char* ok : {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1::1.2.3.4", "ABCD::ef"}) {
    EXPECT_TRUE(diag_is_ipv6(ok)) << ok;
  }
  for (const char* bad : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::", ":1:2:3:4:5:6:7:8", "12345::", "1:::2",
                          "1.2.3.4::", "1:2:3:4:5:6:7:1.2.3.4", "fe80::1%eth0", "[::1]", "::g"}) {
    EXPECT_FALSE(diag_is_ipv6(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane
