#include "control/credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "control/control.hpp"
#include "credential_samples.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

using testing::kCredentialLookalikes;
using testing::kCredentialSamples;

std::string found_in(std::string_view text) {
  auto span = control_find_credential(text);
  return span ? std::string(text.substr(span->begin, span->end - span->begin)) : std::string("-");
}

// Each credential is found whole, whatever punctuation stands around it;
// an escaped one from its prefix's first escape to its tail's last one.
TEST(CredentialTable, FindsEveryShapeWhole) {
  for (const auto& sample : kCredentialSamples) {
    const std::string text(sample.text), credential(sample.credential());
    for (const std::string& around : {"clé " + text + " refusée", "(\"" + text + "\"),", "cle=" + text + ";suite",
                                      "{\"cle\":\"" + text + "\"}", text}) {
      EXPECT_EQ(found_in(around), credential) << around;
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

// Private key blocks, wrapped or cut, and Slack webhook addresses with or
// without their scheme, found whole; their look-alikes are none.
TEST(CredentialTable, KeyBlocksAndWebhooks) {
  const std::string sk = "sk-" + std::string(20, 'k');
  const std::string hook = "hooks.slack.com/services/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";
  struct Case {
    std::string text;
    std::string found;  // "-" for none
  };
  const Case cases[] = {
      {"clé -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\n-----END OPENSSH PRIVATE KEY----- fin",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz\n-----END OPENSSH PRIVATE KEY-----"},
      // Wrapped opening and closing lines.
      {"-----BEGIN RSA PRIVATE\nKEY-----\nMIIE\n-----END RSA PRIVATE\nKEY-----\nsuite",
       "-----BEGIN RSA PRIVATE\nKEY-----\nMIIE\n-----END RSA PRIVATE\nKEY-----"},
      {"x -----BEGIN\r\nEC PRIVATE KEY\n-----\nMHc\n-----END\nEC PRIVATE KEY----- y",
       "-----BEGIN\r\nEC PRIVATE KEY\n-----\nMHc\n-----END\nEC PRIVATE KEY-----"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----MIIF-----END ENCRYPTED PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----MIIF-----END ENCRYPTED PRIVATE KEY-----"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOY\n-----END PGP PRIVATE KEY BLOCK-----",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOY\n-----END PGP PRIVATE KEY BLOCK-----"},
      // A cut block runs to the end of the text.
      {"corps -----BEGIN PRIVATE KEY-----\nMIIEvQ", "-----BEGIN PRIVATE KEY-----\nMIIEvQ"},
      // A key's tail that runs into the armour after it: one credential.
      {sk + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- fin",
       sk + "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"},
      // Armour that opens no private key, or is none.
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "-"},
      {"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----", "-"},
      {"-----BEGIN PRIVATE KEYS-----\nx", "-"},
      {"-----BEGINPRIVATE KEY-----\nx", "-"},
      {"-----BEGIN PRIVATE KEY\nMIIE", "-"},
      {"-----BEGIN " + std::string(90, 'A') + " PRIVATE KEY-----\nx", "-"},
      // Slack webhooks, with or without their scheme, inside punctuation.
      {"(webhook https://" + hook + ") ce matin.", hook},
      {"poste sur " + hook + ".", hook},
      {"https://hooks.slack.com/workflows/T04KD9E3W/A07QY1MZ8/1234/abcd ok",
       "hooks.slack.com/workflows/T04KD9E3W/A07QY1MZ8/1234/abcd"},
      {"hooks.slack.com/services/T0/B0/a", "-"},
      {"hooks.slack.com/services/", "-"},
      {"webhooks.slack.com/services/T04KD9E3W/B07QY1MZ8/x", "-"},
      // A host name ignores case, so its address is read in any case.
      {"(webhook https://HOOKS.SLACK.COM/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3HdJ7s) ce matin.",
       "HOOKS.SLACK.COM/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3HdJ7s"},
      {"poste sur Hooks.Slack.com/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3HdJ7s.",
       "Hooks.Slack.com/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3HdJ7s"},
      {"HTTPS://hOOKS.sLACK.cOM/Workflows/T04KD9E3W/A07QY1MZ8/1234/abcd ok",
       "hOOKS.sLACK.cOM/Workflows/T04KD9E3W/A07QY1MZ8/1234/abcd"},
      {"HOOKS.SLACK.COM/services/T0/B0/a", "-"},
      {"WebHooks.Slack.com/services/T04KD9E3W/B07QY1MZ8/x", "-"},
      // Keys keep their own case.
      {"SK-" + std::string(20, 'k'), "-"},
      {"Ghp_" + std::string(20, 'k'), "-"},
      {"akia1S6R95GQBRY4CLCK", "-"},
      {"aiza" + std::string(30, 'k'), "-"},
      {"NPM_" + std::string(36, 'k'), "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(c.text), c.found) << c.text;

  // Every credential of a text, in order.
  const std::string text = "a " + sk + " b -----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY----- c " + hook;
  std::vector<std::string> all;
  for (const auto& span : control_find_credentials(text)) all.push_back(text.substr(span.begin, span.end - span.begin));
  EXPECT_EQ(all, (std::vector<std::string>{sk, "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----", hook}));
  EXPECT_TRUE(control_find_credentials(kCredentialLookalikes).empty());
}

// Escapes are read, whatever shape wears them and however deep; the span
// covers the escaped bytes. Escapes that spell no credential, or spell one
// too short, are none, and a text cut inside an escape is read safely.
TEST(CredentialTable, ShapesAreReadThroughTheirEscapes) {
  const std::string hook = R"(hooks.slack.com\/services\/T04KD9E3W\/B07QY1MZ8\/nG5xWq2pLr8ZtK0vYc3H)";
  const std::string sk = "sk-proj-" + std::string(20, 'k');
  const std::string form = "hooks.slack.com%5C%2Fservices%5C%2FT04KD9E3W%5C%2FB07QY1MZ8%5C%2FnG5xWq2p";
  struct Case {
    std::string text;
    std::string found;  // "-" for none
  };
  const Case cases[] = {
      // The tail ends where the escaped text goes on with something else.
      {R"({"w":")" + hook + R"(\",\"x\":1})", hook},
      {hook + R"(\nsuite)", hook},
      {hook + R"(\\nsuite)", hook},
      {hook + "%26canal=general", hook},
      {hook + R"(\u0026canal)", hook},
      {"cible=hooks.slack.com%2fservices%2fT04KD9E3W%2fB07QY1MZ8%2fnG5xWq2p&x",
       "hooks.slack.com%2fservices%2fT04KD9E3W%2fB07QY1MZ8%2fnG5xWq2p"},
      // The host name read in any case, escaped too; escapes spelling the prefix.
      {R"(HOOKS.SLACK.COM\/Services\/T04KD9E3W\/B07QY1MZ8\/x)", R"(HOOKS.SLACK.COM\/Services\/T04KD9E3W\/B07QY1MZ8\/x)"},
      {R"(\u0068ooks.slack.com\u002fservices/T04KD9E3W/B07QY1MZ8/x)",
       R"(\u0068ooks.slack.com\u002fservices/T04KD9E3W/B07QY1MZ8/x)"},
      // Other shapes: a JSON line end is a blank before a key, and a key
      // spelt through escapes is one.
      {R"("texte\n)" + sk + R"(\"")", sk},
      {R"("texte\\n)" + sk + R"(\\"")", sk},
      {"cle%3D" + sk + "%26", sk},
      {R"(\u0041KIA1S6R95GQBRY4CLCK)", R"(\u0041KIA1S6R95GQBRY4CLCK)"},
      {R"(\u0041KIA1S6R95GQBRY4CLCK\u0037)", "-"},  // one character too many
      {R"(cle\u0041KIA1S6R95GQBRY4CLCK)", "-"},      // not at the start of a word
      {"-----BEGIN%20RSA%20PRIVATE%20KEY-----%0AMIIE%0A-----END%20RSA%20PRIVATE%20KEY-----%0Afin",
       "-----BEGIN%20RSA%20PRIVATE%20KEY-----%0AMIIE%0A-----END%20RSA%20PRIVATE%20KEY-----"},
      // Look-alikes, and escapes cut short or spelling nothing.
      {R"({"page":"accueil\/contact"})", "-"},
      {R"(hooks.slack.com\/services\/T0\/B0\/a)", "-"},
      {"hooks.slack.com%2Fservices%2FT0%2FB0%2Fa", "-"},
      {R"(Hooks.Slack.com \/ risk-free %zz %2 \u00 \u00zz \)", "-"},
      // An escape cut at the end of the text is left out of the tail.
      {R"(hooks.slack.com\/services\/T04KD9E3W\/B07QY1MZ8\)", R"(hooks.slack.com\/services\/T04KD9E3W\/B07QY1MZ8)"},
      {R"(hooks.slack.com\/services\/T04KD9E3W\u00)", R"(hooks.slack.com\/services\/T04KD9E3W)"},
      {"hooks.slack.com/services/T04KD9E3W%2", "hooks.slack.com/services/T04KD9E3W"},
      {R"(hooks.slack.com\u00)", "-"},
      {R"(sk-proj\x-kkkkkkkkkkkkkkkkkkkkkkkk)", "-"},
      // Layers over layers, in any order: a JSON payload percent-encoded in a
      // form, JSON inside JSON percent-encoded, percent-encoding twice over,
      // a JSON-escaped percent sign or backslash, all in one address. The
      // tail ends where the layers go on with something else.
      {"payload=%7B%22w%22%3A%22https%3A%5C%2F%5C%2F" + form + "%22%7D", form},
      {form + "%5C%22%2C%5C%22x%5C%22", form},
      {"hooks.slack.com%5C%5C%2Fservices%5C%5C%2FT04KD9E3W%5C%5C%2FB07QY1MZ8%5C%5C%2Fx",
       "hooks.slack.com%5C%5C%2Fservices%5C%5C%2FT04KD9E3W%5C%5C%2FB07QY1MZ8%5C%5C%2Fx"},
      {R"(hooks.slack.com\u005c/services\u005C\u002FT04KD9E3W%5Cu002FB07QY1MZ8%255c%252f\u00252Fx)",
       R"(hooks.slack.com\u005c/services\u005C\u002FT04KD9E3W%5Cu002FB07QY1MZ8%255c%252f\u00252Fx)"},
      // The span opens at the prefix's first encoded byte; boundary and
      // letter case are read on what the layers spell.
      {"cible=https%253A%252F%252F%2568ooks.slack.com%252Fservices%252FT04KD9E3W%252FB07QY1MZ8%252Fx",
       "%2568ooks.slack.com%252Fservices%252FT04KD9E3W%252FB07QY1MZ8%252Fx"},
      {"%2541KIA1S6R95GQBRY4CLCK", "%2541KIA1S6R95GQBRY4CLCK"},
      {"x%2541KIA1S6R95GQBRY4CLCK", "-"},
      {"cle%253D" + sk + "%2526", sk},
      {"cle%25253D" + sk, sk},
      {"%2573k-proj-" + std::string(20, 'k'), "%2573k-proj-" + std::string(20, 'k')},
      {"%2553k-proj-" + std::string(20, 'k'), "-"},
      // Look-alikes through two layers, and layers cut short.
      {"dossier%5Cprojet%2Fsrc accueil%5C%2Fcontact %255C%252F %5Cu002f 50%25 %2525", "-"},
      {"hooks.slack.com%5C%2Fservices%5C%2FT0%5C%2FB0%5C%2Fa", "-"},
      {"hooks.slack.com%5C%2Fservices%5C%2FT04KD9E3W%5C%2FB07QY1MZ8%5C",
       "hooks.slack.com%5C%2Fservices%5C%2FT04KD9E3W%5C%2FB07QY1MZ8"},
      {"hooks.slack.com%255C%252Fservices%255C%252FT04KD9E3W%255",
       "hooks.slack.com%255C%252Fservices%255C%252FT04KD9E3W"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(c.text), c.found) << c.text;

  // Every credential of a text holding plain and escaped ones, in order, and
  // a private key block alone.
  const std::string pem = R"(-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----)";
  const std::string text = "a " + sk + R"( {"k":")" + pem + R"(","w":")" + hook + R"("} %2F)" + sk;
  std::vector<std::string> all;
  for (const auto& span : control_find_credentials(text)) all.push_back(text.substr(span.begin, span.end - span.begin));
  EXPECT_EQ(all, (std::vector<std::string>{sk, pem, hook, sk}));
  const std::string twice = text + " " + pem;
  std::vector<std::string> blocks;
  for (const auto& span : control_find_private_key_blocks(twice))
    blocks.push_back(twice.substr(span.begin, span.end - span.begin));
  EXPECT_EQ(blocks, (std::vector<std::string>{pem, pem}));
  // Read from inside its opening line on, what follows is a block cut at its
  // top; nothing before `from` is read.
  const auto from = control_find_private_key_block(text, text.find(pem) + 1);
  ASSERT_TRUE(from);
  EXPECT_EQ(text.substr(from->begin, from->end - from->begin), R"(MIIE\n-----END PRIVATE KEY-----)");
}

// Long runs of backslashes and percent signs, and escapes nested deep, are
// read once, and a search from an offset inside an escape starts at the next
// one.
TEST(CredentialTable, EscapesAreReadOnce) {
  const std::string hook = R"(hooks.slack.com\u002fservices\u002fT04KD9E3W\u002fB07QY1MZ8\u002fnG5xWq2p)";
  std::string text(300'000, '\\');
  for (int i = 0; i < 100'000; ++i) text += "%%2";
  for (int i = 0; i < 50'000; ++i) text += R"(hooks.slack.com\/services\/)";
  text += " " + hook;
  auto span = control_find_credential(text);
  ASSERT_TRUE(span);
  EXPECT_EQ(text.substr(span->begin, span->end - span->begin), hook);
  EXPECT_EQ(span->end, text.size());
  // However deep the layers: a slash percent-encoded 200,000 times over, a
  // backslash escaped by JSON 100,000 times over.
  std::string deep = "hooks.slack.com%";
  for (int i = 0; i < 200'000; ++i) deep += "25";
  deep += "2Fservices";
  for (int i = 0; i < 100'000; ++i) deep += R"(\u005c)";
  deep += "/T04KD9E3W/B07QY1MZ8/x";
  span = control_find_credential(deep);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 0u);
  EXPECT_EQ(span->end, deep.size());
  // From inside the prefix's first escape: what starts there is past.
  const std::string two = R"(\u0041KIA1S6R95GQBRY4CLCK AKIA1S6R95GQBRY4CLCK)";
  EXPECT_EQ(control_find_credential(two, 2)->begin, two.find(" AKIA") + 1);
}

// What no store may keep of a sample is the plain run after its last
// escape, never what is left of the escape's own layers.
TEST(CredentialTable, SamplesHideTheirLastPlainRun) {
  for (const auto& sample : kCredentialSamples) {
    EXPECT_TRUE(sample.text.ends_with(sample.secret())) << sample.text;
    EXPECT_EQ(sample.secret().find_first_of("\\%"), std::string_view::npos) << sample.text;
  }
  const std::pair<std::string_view, std::string_view> escaped[] = {
      {"https%3A%5C%2F", "Ms8vQz2TbK5pWx9LcN3rYd6H"},
      {"hooks.slack.com%5Cu002f", "Jd4tXw7NcQ1vZp6KmR8sLb3Y"},
      {"https%253A", "Gc2wNz7QxV4mLb9TpK5sRd1J"},
      {R"(hooks.slack.com\u00252F)", "Ty5mQc8ZnW2vRx4LbK7pHd9S"},
      {R"(https:\u002f)", "Pf9sLc3VmQ7xRb2NtK6wYz4J"},
      {R"(hooks.slack.com\\/)", "Zt3cVx9LmQ2wRb6NpK1sYh8D"},
      {"exemple.fr/", "Wc5nRz1QbL8yMk4XtP9dVh6F"},
  };
  for (const auto& [start, secret] : escaped) {
    const auto sample =
        std::ranges::find_if(kCredentialSamples, [&](const auto& s) { return s.text.starts_with(start); });
    ASSERT_NE(sample, std::end(kCredentialSamples)) << start;
    EXPECT_EQ(sample->secret(), secret) << start;
  }
}

// Each screen's words count only where they start a word; the key prefixes
// are the table's shapes, so "sk-learn" names nothing.
TEST(CredentialTable, EveryScreenReadsItsWordsAtTheStartOfAWord) {
  using W = CredentialWords;
  struct Case {
    std::string text;
    bool firewall, answer, profile;
  };
  const Case cases[] = {
      {"test -f risk-based.txt", false, false, false},
      {"test -d task-runner", false, false, false},
      {"test -f sk-learn.txt", false, false, false},
      {"test -f slovakia.csv", false, false, false},
      {"Approche risk-based retenue pour le task-runner.", false, false, false},
      {"pip install scikit-learn risk-free", false, false, false},
      {"test -f sk-" + std::string(20, 'a'), true, true, true},
      {"OPENAI_APIKEY=x", true, false, true},
      {"myapikey=x my_api_key=y", true, false, true},
      {"myapikey=x", false, false, false},
      {"Authorization: Basic dXNlcjpw", false, true, false},
      {"Bearer abc", true, true, true},
      {"unbearer abc", false, false, false},
      {"une PRIVATE KEY ici", true, false, true},
      {"-----BEGIN CERTIFICATE-----", true, false, false},
      {"My API KEY is x", false, true, false},
      {"db_password=1", false, false, true},
      {"dbpassword=1", false, false, false},
      {"SECRET_KEY=x", true, false, false},
  };
  for (const auto& c : cases) {
    const bool firewall = !control_classify_text(c.text).empty();
    EXPECT_EQ(firewall, c.firewall) << c.text;
    EXPECT_EQ(control_names_credential(c.text, W::Answer) || control_holds_credential(c.text), c.answer) << c.text;
    EXPECT_EQ(control_names_credential(c.text, W::Profile) || control_holds_credential(c.text), c.profile) << c.text;
  }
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

// An answer keeps its layout: only the lines with a credential, or naming
// one, go; code indentation and blank lines stay for the judge.
TEST(CredentialTable, AnAnswerLosesOnlyItsCredentialLines) {
  for (const auto& sample : testing::kCredentialSamples) {
    const std::string answer = fmt::format("def f():\n    return 1\n\npost to {} now\n  fin", sample.text);
    const std::string kept = control_answer_without_credentials(answer);
    EXPECT_EQ(kept, "def f():\n    return 1\n\n  fin") << sample.text;
  }
  const std::string key_block =
      "avant\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\napres";
  EXPECT_EQ(control_answer_without_credentials(key_block), "avant\napres");
  EXPECT_EQ(control_answer_without_credentials("x\nAuthorization: Basic abc\ny"), "x\ny");
  EXPECT_EQ(control_answer_without_credentials("risk-free\n\nsk-learn"), "risk-free\n\nsk-learn");
  EXPECT_EQ(control_answer_without_credentials(""), "");
}

// A private key block whose opening line was cut away (scrolled off a
// screen): its closing line runs back over the key text just above it, to
// the start of the text if need be; the first other line stops it.
TEST(CredentialTable, KeyBlocksCutAtTheirTop) {
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  const std::string a = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::string b = "QyNTUxOQAAACDk3m7UPfT0sVbQ9XcA1Pq2yR8nLzW4hJ6vKoE3sTgYdQAAAJhX1m2OV9Zt";
  const std::string c = "HycvNbiEnq8qgTexOBh1AAAAEGFuYUBleGVtcGxlLmNvbQECAwQFBg==";
  struct Case {
    std::string text;
    std::string found;  // "-" for none
  };
  const Case cases[] = {
      {a + "\n" + b + "\n" + c + "\n" + end + "\nFin.", a + "\n" + b + "\n" + c + "\n" + end},
      // Indented, as a client shows a quoted block.
      {"    " + a + "\r\n    " + c + "\r\n    " + end, "    " + a + "\r\n    " + c + "\r\n    " + end},
      // Ordinary text, an empty line or a key's closing line above stop it.
      {"Voici la clé :\n" + a + "\n" + end, a + "\n" + end},
      {"la fin du texte.\n" + a + "\n" + end, a + "\n" + end},
      {a + "\n\n" + b + "\n" + end, b + "\n" + end},
      {"fin " + end, end},
      {a + "\n" + c + end, a + "\n" + c + end},  // the last key text against the dashes
      {end + " suite", end},
      {"-----END RSA PRIVATE\nKEY-----", "-----END RSA PRIVATE\nKEY-----"},
      // A closing line that closes no private key, or is none.
      {a + "\n-----END CERTIFICATE-----", "-"},
      {a + "\n-----END PUBLIC KEY-----", "-"},
      {a + "\n-----END PRIVATE KEYS-----", "-"},
      {a + "\n-----ENDPRIVATE KEY-----", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(c.text), c.found) << c.text;

  // After a whole block, a second one cut at its top runs back to the first
  // one's end at most; each is found once, by every reader of blocks.
  const std::string whole = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----";
  const std::string text = "a\n" + whole + "\n" + b + "\n" + end + "\nsuite.\n" + c + "\n" + end;
  std::vector<std::string> all, blocks;
  for (const auto& span : control_find_credentials(text)) all.push_back(text.substr(span.begin, span.end - span.begin));
  for (const auto& span : control_find_private_key_blocks(text))
    blocks.push_back(text.substr(span.begin, span.end - span.begin));
  const std::vector<std::string> expected = {whole, b + "\n" + end, c + "\n" + end};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(blocks, expected);
  EXPECT_EQ(control_answer_without_credentials("Voici :\n" + a + "\n" + b + "\n" + end + "\nFin."), "Voici :\nFin.");
  // Escaped as JSON, its lines read through their escapes.
  const std::string json = R"({"cle":"x\n)" + a + R"(\n)" + b + R"(\n)" + end + R"("})";
  EXPECT_EQ(found_in(json), a + R"(\n)" + b + R"(\n)" + end);
}

// Many closing lines, key text above each, are read once.
TEST(CredentialTable, ClosingLinesAreReadOnce) {
  std::string text;
  for (int i = 0; i < 20'000; ++i) text += "QUJD\nREVG\n-----END PRIVATE KEY-----\n-----END CERTIFICATE-----\n";
  const auto found = control_find_credentials(text);
  ASSERT_EQ(found.size(), 20'000u);
  EXPECT_EQ(text.substr(found[1].begin, found[1].end - found[1].begin),
            "QUJD\nREVG\n-----END PRIVATE KEY-----");
}

// The rows a screen `columns` wide shows of `lines`: each line cut at the
// width, the rows after its first opening with `indent` blanks (a client
// that breaks its long lines itself) or none (the terminal). ASCII lines.
std::vector<std::string> screen_rows(const std::vector<std::string>& lines, std::size_t columns, std::size_t indent) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    std::string lead;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(columns - lead.size(), line.size() - at);
      rows.push_back(lead + line.substr(at, n));
      at += n;
      lead.assign(indent, ' ');
    } while (at < line.size());
  }
  return rows;
}

// The rows a client shows of `lines` inside a frame as wide as the screen:
// each row between "│ " and " │", the lines broken at the frame's inner
// width, a top and a bottom border around them. ASCII lines.
std::vector<std::string> framed_rows(const std::vector<std::string>& lines, std::size_t columns) {
  std::string top = "\u256d", bottom = "\u2570";
  for (std::size_t i = 2; i < columns; ++i) top += "\u2500", bottom += "\u2500";
  std::vector<std::string> rows = {top + "\u256e"};
  for (std::string row : screen_rows(lines, columns - 4, 0)) {
    row.resize(columns - 4, ' ');
    rows.push_back("\u2502 " + row + " \u2502");
  }
  rows.push_back(bottom + "\u256f");
  return rows;
}

// The rows that stay, one per line.
std::string kept_rows(const std::vector<std::string>& rows, std::size_t columns) {
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  const std::vector<bool> dropped = control_credential_rows(views, columns);
  EXPECT_EQ(dropped.size(), rows.size());
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!dropped[i]) kept.push_back(rows[i]);
  return fmt::format("{}", fmt::join(kept, "\n"));
}

// A credential cut into the rows of a screen is found across them, as the
// terminal cut it or as the client broke it and indented the rest: every row
// holding a part of it goes, and a line naming one goes in all its rows.
// Ordinary lines stay in their rows; without a width, rows are lines.
TEST(CredentialRows, CredentialsCutIntoScreenRowsGoWithEveryRow) {
  constexpr std::size_t kColumns = 80;
  const std::string hook_a = "https://hooks.slack.com/services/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";
  const std::string hook_b = "https://hooks.slack.com/services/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";
  std::string sk = "sk-proj-";
  while (sk.size() < 164) sk += "Xk9_mQ2-";
  sk.resize(164);
  const std::string ghp(testing::credential_sample("ghp_"));
  // A line whose first row ends after `kept` characters of the credential.
  const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kColumns - kept, ' ');
    return lead + credential;
  };
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  const std::vector<std::string> lines = {
      "Contribution : relire les alertes.",
      cut("Prod : ", hook_a, 68),          // inside the secret part
      cut("Garde : ", hook_b, 22),         // "hooks.slack.co" | "m/services/..."
      "Cle du projet : " + sk,             // over three rows
      cut("Jeton : ", ghp, 4),             // right after its prefix
      sentence,
      "Fin.",
  };
  const std::string own_terminal = "Contribution : relire les alertes.\n" + sentence.substr(0, 80) + "\n" +
                                   sentence.substr(80) + "\nFin.";
  const std::string own_indented = "Contribution : relire les alertes.\n" + sentence.substr(0, 80) + "\n  " +
                                   sentence.substr(80) + "\nFin.";
  // Its row end falls between "de" and "sk-": the middle row is no key.
  const std::string url = "Fiche du produit retenu pour ce poste : https://exemple.fr/mobilier/un-bureau-de"
                          "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60-cadre-noir-livraison-"
                          "sous-8-jours-reference-471";
  ASSERT_EQ(url.substr(78, 5), "desk-");
  const std::string token(100, 'Z');
  const std::string lookalikes(testing::kCredentialLookalikes);
  std::string wide;
  for (int i = 0; i < 39; ++i) wide += "鍵";
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const Case cases[] = {
      {"wrapped by the terminal", screen_rows(lines, kColumns, 0), own_terminal},
      {"broken by the client, indented", screen_rows(lines, kColumns, 2), own_indented},
      {"look-alikes and a long sentence", screen_rows({lookalikes, sentence}, kColumns, 0),
       fmt::format("{}", fmt::join(screen_rows({lookalikes, sentence}, kColumns, 0), "\n"))},
      {"look-alikes and a long sentence, indented", screen_rows({lookalikes, sentence}, kColumns, 2),
       fmt::format("{}", fmt::join(screen_rows({lookalikes, sentence}, kColumns, 2), "\n"))},
      // A row's start opens a word only after a blank at the break.
      {"a key opening a row after a blank at the break",
       screen_rows({std::string(79, 'a') + " " + sk, "Fin."}, kColumns, 0), std::string(79, 'a') + " \nFin."},
      {"a key opening a row after a blank opening it",
       screen_rows({"Debut.", std::string(80, 'a') + " " + sk, "Fin."}, kColumns, 0),
       "Debut.\n" + std::string(80, 'a') + "\nFin."},
      {"an address cut before a key's prefix", screen_rows({url, "Fin."}, kColumns, 0),
       fmt::format("{}\nFin.", fmt::join(screen_rows({url}, kColumns, 0), "\n"))},
      {"a line naming a credential", screen_rows({"Authorization: Bearer " + token, "Fin."}, kColumns, 0), "Fin."},
      {"named across the cut", screen_rows({std::string(73, 'x') + " bearer " + token, "Fin."}, kColumns, 0), "Fin."},
      {"wide characters fill the row", {wide + "sk", "-proj-" + sk.substr(8, 60), "Fin."}, "Fin."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;

  // Without a width, rows are lines: the answer filter's reading, which keeps
  // what follows a cut.
  const auto rows = screen_rows(lines, kColumns, 0);
  const std::string as_lines = control_answer_without_credentials(fmt::format("{}", fmt::join(rows, "\n")));
  EXPECT_EQ(kept_rows(rows, 0), as_lines);
  EXPECT_NE(as_lines.find(ghp.substr(4, 12)), std::string::npos);
}

// A frame, a blank at a break and the screen's top hide no credential: a
// framed line is read inside its frame and across the rows that fill it; a
// row ending on a blank is full, so the line goes on; a first row filled
// of a key's characters is the tail of a key cut at the top. Ordinary rows
// stay, frames around them included.
TEST(CredentialRows, FramesBlanksAndTheScreensTopHideNoCredential) {
  constexpr std::size_t kColumns = 80;
  constexpr std::size_t kInner = kColumns - 4;
  const std::string hooks[] = {
      "https://hooks.slack.com/services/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",
      "https://hooks.slack.com/services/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",
      "https://hooks.slack.com/services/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",
  };
  // A framed line whose first row ends after `kept` characters of the credential.
  const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kInner - kept, ' ');
    return lead + credential;
  };
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
  // A line whose first row ends on the blank after `words`.
  const auto on_blank = [&](const std::string& words, const std::string& value) {
    std::string lead = "Note";
    while (text_display_width(lead) + text_display_width(words) + 1 < kColumns) lead += '.';
    return lead + " " + words + " " + value;
  };
  std::string sk = "sk-proj-";
  while (sk.size() < 164) sk += "Xk9_mQ2-";
  sk.resize(164);

  const std::vector<std::string> framed = framed_rows(
      {"Contribution : relire les alertes.", cut("Prod : ", hooks[0], 72), cut("Garde : ", hooks[1], 22),
       cut("Equipe : ", hooks[2], 35), "Authorization: Bearer " + std::string(60, 'Z'), "Fin."},
      kColumns);
  const std::vector<std::string> blanks = screen_rows(
      {"Debut.", on_blank("Cle du service, API key", hex), on_blank("API", "key " + hex),
       on_blank("En-tete Authorization: Bearer", hex), "Fin."},
      kColumns, 0);
  // The same line cut one character later, as the terminal trims the row.
  std::vector<std::string> later = screen_rows({"Debut.", on_blank("Cle du service, API key", "x" + hex), "Fin."},
                                               kColumns, 0);
  std::vector<std::string> top = screen_rows({"Cle du projet : " + sk, "Fin."}, kColumns, 0);
  top.erase(top.begin());
  std::vector<std::string> top_indented = screen_rows({"Cle du projet : " + sk, "Fin."}, kColumns, 2);
  top_indented.erase(top_indented.begin());
  std::vector<std::string> top_framed = framed_rows({"Cle du projet : " + sk, "Fin."}, kColumns);
  top_framed.erase(top_framed.begin(), top_framed.begin() + 2);
  const std::string letters = "la-suite-du-chemin-de-fer-reste-ouverte-sans-interruption-sur-toute-la-ligne-est";
  ASSERT_EQ(letters.size(), kColumns);

  const auto kept_of = [](const std::vector<std::string>& rows, std::initializer_list<std::size_t> kept) {
    std::vector<std::string> out;
    for (std::size_t i : kept) out.push_back(rows[i]);
    return fmt::format("{}", fmt::join(out, "\n"));
  };
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const Case cases[] = {
      // Rows 2-7 hold the webhooks, rows 8-9 the line naming one.
      {"framed", framed, kept_of(framed, {0, 1, 10, 11})},
      {"cut on a blank", blanks, "Debut.\nFin."},
      {"cut one character later", later, "Debut.\nFin."},
      {"a key whose first row left the screen", top, "Fin."},
      {"indented, its first row gone", top_indented, "Fin."},
      {"framed, its first row gone", top_framed, kept_of(top_framed, {2, 3})},
      {"a first row of letters alone", {letters, "suite.", "Fin."}, letters + "\nsuite.\nFin."},
      {"a key's last row alone on the first row", {sk.substr(40, 60), "Fin."}, "Fin."},
      {"an ordinary first row", {"abc-def 0123456789abcdef0123456789abcdef", "Fin."},
       "abc-def 0123456789abcdef0123456789abcdef\nFin."},
  };
  ASSERT_EQ(framed.size(), 12u);
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;
}

// The margins a client draws on one side only, rows broken two columns short
// of the screen: a gutter "│ " or a quote's "> " at the left, a border " │"
// at the right with the text padded to it. One vector of rows per line.
enum class Margin { Gutter, Quote, Right };

std::vector<std::vector<std::string>> margin_rows(const std::vector<std::string>& lines, std::size_t columns,
                                                  Margin margin) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : lines) {
    out.emplace_back();
    for (std::string row : screen_rows({line}, columns - 2, 0)) {
      if (margin == Margin::Right) {
        row.resize(columns - 2, ' ');
        out.back().push_back(row + " \u2502");
      } else {
        out.back().push_back((margin == Margin::Gutter ? "\u2502 " : "> ") + row);
      }
    }
  }
  return out;
}

// A margin on one side is the screen's: taken off, the rows that fill the
// width inside it go on in the next, and a credential cut into them is found
// across them. Every row holding a part of one goes; the other lines stay.
TEST(CredentialRows, OneSidedMarginsHideNoCredential) {
  const std::string hooks[] = {
      "https://hooks.slack.com/services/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",
      "https://hooks.slack.com/services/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",
  };
  std::string sk = "sk-proj-";
  while (sk.size() < 164) sk += "Xk9_mQ2-";
  sk.resize(164);
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  for (const std::size_t columns : {80u, 132u}) {
    const std::size_t inner = columns - 2;
    // A line whose first row ends after `kept` characters of the credential.
    const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
      lead.resize(inner - kept, ' ');
      return lead + credential;
    };
    // A line whose first row ends with its words, then one whose first row
    // ends on the blank after them.
    const auto named = [&](std::size_t blanks) {
      std::string lead = "Note";
      while (lead.size() + 23 + blanks < inner) lead += '.';
      return lead + "Cle du service, API key 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
    };
    const std::vector<std::string> lines = {
        "Contribution : relire les alertes.",
        cut("Prod : ", hooks[0], 8 + 14),         // "https://hooks.slack.co" | "m/services/..."
        cut("Garde : ", hooks[1], 8 + 49 + 11),   // inside the secret
        "Cle du projet : " + sk,                  // over three rows at 80 columns
        sentence,
        named(0),
        named(1),
        "Fin.",
    };
    ASSERT_EQ(lines[5][inner - 1], 'y');
    ASSERT_EQ(lines[6][inner - 1], ' ');
    for (const Margin margin : {Margin::Gutter, Margin::Quote, Margin::Right}) {
      const auto by_line = margin_rows(lines, columns, margin);
      std::vector<std::string> rows, kept;
      for (std::size_t l = 0; l < by_line.size(); ++l) {
        rows.insert(rows.end(), by_line[l].begin(), by_line[l].end());
        if (l == 0 || l == 4 || l == 7) kept.insert(kept.end(), by_line[l].begin(), by_line[l].end());
      }
      if (columns == 80) {
        EXPECT_EQ(by_line[3].size(), 3u);
      }
      const std::string name = fmt::format("{} columns, margin {}", columns, static_cast<int>(margin));
      EXPECT_EQ(kept_rows(rows, columns), fmt::format("{}", fmt::join(kept, "\n"))) << name;
    }
  }
}

// A kept line one of whose rows, alone, would read as a credential (an
// address whose row break fell before "sk-") is given back glued, without
// the margin its rows stood behind.
TEST(CredentialRows, AKeptLineBehindAMarginIsGivenBackWithoutIt) {
  constexpr std::size_t kColumns = 80;
  std::string head = "Fiche : https://exemple.fr/mobilier/un-bureau-de";
  head.insert(6, kColumns - 2 - head.size(), ' ');
  const std::string rest = "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60";
  for (const Margin margin : {Margin::Gutter, Margin::Quote, Margin::Right}) {
    const auto by_line = margin_rows({head + rest, "Fin."}, kColumns, margin);
    std::vector<std::string> rows = by_line[0];
    rows.push_back(by_line[1][0]);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string_view> views(rows.begin(), rows.end());
    const CredentialScreenRows read = control_credential_screen_rows(views, kColumns);
    EXPECT_EQ(read.dropped, std::vector<bool>(3, false)) << static_cast<int>(margin);
    EXPECT_EQ(read.glued, (std::vector<bool>{false, true, false})) << static_cast<int>(margin);
    EXPECT_EQ(std::string(read.text[0]) + std::string(read.text[1]).substr(0, rest.size()), head + rest);
  }
}

// A line named a credential takes the rows of the name and of its value, not
// the rows joined to them only because they fill a frame or the screen: a
// table whose rows fill the frame exactly loses the one row naming a key.
TEST(CredentialRows, ALineNamingACredentialTakesOnlyTheRowsOfTheNameAndItsValue) {
  constexpr std::size_t kColumns = 80;
  // A table row exactly as wide as the frame's inside.
  const auto table_row = [&](std::string a, std::string b, std::string c) {
    a.resize(12, ' ');
    b.resize(28, ' ');
    c.resize(kColumns - 4 - 12 - 28 - 10, ' ');
    return "| " + a + " | " + b + " | " + c + " |";
  };
  const std::vector<std::string> table = {
      table_row("Service", "Acces", "Note"),
      "|" + std::string(14, '-') + "|" + std::string(30, '-') + "|" + std::string(kColumns - 4 - 48, '-') + "|",
      table_row("Slack", "webhook de l'equipe", "a renouveler en mars"),
      table_row("OpenAI", "API key du projet", "stockee dans le coffre"),
      table_row("GitHub", "jeton de lecture", "expire en juin"),
      table_row("Sentry", "DSN public", "sans secret"),
  };
  for (const auto& row : table) ASSERT_EQ(row.size(), kColumns - 4) << row;
  std::vector<std::string> lines = {"Inventaire des acces :"};
  lines.insert(lines.end(), table.begin(), table.end());
  lines.push_back("Fin de l'avis.");
  const std::vector<std::string> framed = framed_rows(lines, kColumns);
  std::vector<std::string> without = lines;
  without.erase(without.begin() + 4);
  const std::vector<std::string> framed_without = framed_rows(without, kColumns);
  std::vector<std::string> framed_kept = framed;
  framed_kept.erase(framed_kept.begin() + 5);

  // A long line naming a key in its second row: the rows before the name and
  // after its value stay.
  const std::string prose =
      "Pour la suite, la passerelle garde la meme configuration et relit chaque soir ses journaux ; "
      "l'API key 3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a reste dans le coffre du projet, et personne ne la "
      "recopie dans un ticket, un courriel ou un message de discussion.";
  const std::vector<std::string> prose_rows = screen_rows({prose, "Fin."}, kColumns, 0);
  ASSERT_EQ(prose_rows.size(), 5u);
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"framed table naming a key", framed, framed_kept},
      {"the same table without it", framed_without, framed_without},
      {"a long line naming a key", prose_rows, {prose_rows[0], prose_rows[2], prose_rows[3], "Fin."}},
      {"a name, then words, then a colon and the value",
       screen_rows({std::string(70, 'x') + " API key du service de paiement : " + std::string(48, 'Z'), "Fin."},
                   kColumns, 0),
       {"Fin."}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), fmt::format("{}", fmt::join(c.kept, "\n"))) << c.name;
}

// Names that share one long word, or one long run of signs, are read in a
// few steps each: a screen full of them is read at once.
TEST(CredentialRows, ManyNamesSharingALongWordAreReadOnce) {
  constexpr std::size_t kColumns = 200;
  std::string glued, spaced;
  for (int i = 0; i < 30'000; ++i) glued += "authorization:";
  glued += "x";
  for (int i = 0; i < 30'000; ++i) spaced += "API key :";
  spaced += std::string(200'000, ':') + "Zr8pXc3VnL6tQw1MbH5yKd2G";
  for (const auto& line : {glued, spaced}) {
    const auto rows = screen_rows({line, "Fin."}, kColumns, 0);
    EXPECT_EQ(kept_rows(rows, kColumns), "Fin.") << line.substr(0, 20);
  }
}

// The first row may be the tail of a line cut at the screen's top: its
// opening word goes, in every row it holds, when it is the tail of a known
// shape (a webhook's address from inside its host name, a key's last
// characters) or a run of credential characters that reads as random,
// whatever follows it on the row. An ordinary tail stays.
TEST(CredentialRows, TheScreensTopKeepsNoTailOfACredential) {
  constexpr std::size_t kColumns = 80;
  const std::string hook = "hooks.slack.com/services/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";
  const std::string ghp(testing::credential_sample("ghp_"));
  ASSERT_EQ(ghp.size(), 40u);
  const std::string sentence =
      "ment de la configuration, la garde relit chaque soir les alertes du canal principal et note dans le "
      "registre ce qui a change depuis la veille, sans rien recopier.";
  const std::string words_path = "mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur-plateau-en-chene";
  const std::string sizes_path = "0-chene/plateau-stratifie-pieds-telescopiques-2024";
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"a webhook cut in its host name", {hook.substr(1), "Fin."}, "Fin."},
      {"cut after its host name", {hook.substr(13), "Fin."}, "Fin."},
      {"cut inside its path", {hook.substr(20), "Fin."}, "Fin."},
      {"a token's tail, then words", {ghp.substr(4) + " : à révoquer.", "Fin."}, "Fin."},
      {"a webhook's B tail, then words", {hook.substr(37) + " : à révoquer.", "Fin."}, "Fin."},
      {"a token's last 30 characters alone", {ghp.substr(10), "Fin."}, "Fin."},
      {"the last 4 characters of B and the secret", {hook.substr(44), "Fin."}, "Fin."},
      {"a random token before a sentence",
       {"Zr8pXc3VnL6tQw1MbH5yKd2G puis la suite de la phrase sur le service.", "Fin."}, "Fin."},
      {"a tail filling its row, into the next",
       screen_rows({ghp.substr(4) + ghp.substr(4) + ghp.substr(4), "Fin."}, kColumns, 0), "Fin."},
      {"a long French sentence", screen_rows({sentence, "Fin."}, kColumns, 0),
       fmt::format("{}\nFin.", fmt::join(screen_rows({sentence}, kColumns, 0), "\n"))},
      {"a URL path of words", {words_path + " (catalogue 2024)", "Fin."}, words_path + " (catalogue 2024)\nFin."},
      {"a URL path with sizes and a year", {sizes_path, "Fin."}, sizes_path + "\nFin."},
      {"sizes and years", {"160x80-120x60-200x100-2024-2025 et 1500 W au total", "Fin."},
       "160x80-120x60-200x100-2024-2025 et 1500 W au total\nFin."},
      {"a name in capitals", {"AbstractSingletonProxyFactoryBean2024 reste tel quel.", "Fin."},
       "AbstractSingletonProxyFactoryBean2024 reste tel quel.\nFin."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;
}

// A password's value follows its name, a few words and its sign; a sentence
// about a password has none. "-" when the text gives none.
TEST(CredentialTable, PasswordValuesAndSentencesAboutThem) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {"password=Xk9mP2qL", "Xk9mP2qL"},
      {"password=motdepasse suite", "-"},
      {"POSTGRES_PASSWORD=Xk9mP2qL", "Xk9mP2qL"},
      // Code that fetches or compares a password holds none.
      {"login(user, password=password)", "-"},
      {R"(password = os.environ["DB_PASSWORD"])", "-"},
      {"password=self.getPassword()", "-"},
      {"if password == confirm:", "-"},
      {"password: ${{ secrets.DB_PASSWORD }}", "-"},
      {"def check(password: str) -> bool:", "-"},
      {"export DB_PASSWORD=hunter22", "hunter22"},
      {"password: hunter22", "hunter22"},
      {"password = hunter22 fin", "hunter22"},
      {"PASSWD: S3cr3t!x", "S3cr3t!x"},
      {"pwd=Xk9mP2qL", "Xk9mP2qL"},
      {"pwd: Xk9mP2qL", "-"},
      {"cd $(pwd)/build", "-"},
      {R"({"password": "Xk9#mP2q", "user": "bob"})", "Xk9#mP2q"},
      {R"({"password":"x","user":"bob"})", "-"},
      {"Password : `Tq7!mZ2#`", "Tq7!mZ2#"},
      {"Mot de passe : Tq7!mZ2#vL9", "Tq7!mZ2#vL9"},
      {"Le mot de passe administrateur est : Tq7!mZ2#vL9.", "Tq7!mZ2#vL9."},
      {"Le mot de passe de l'utilisateur est : Xk9mP2qL", "Xk9mP2qL"},
      {"Mot de passe\u00a0: Hb3$nW8*eR5", "Hb3$nW8*eR5"},
      {"**Mot de passe** : Hb3$nW8*eR5", "Hb3$nW8*eR5"},
      {"Le mot de\npasse est :\nHb3$nW8*eR5", "-"},  // two line feeds: no longer one line
      {"Le mot de passe est :\nHb3$nW8*eR5", "Hb3$nW8*eR5"},
      {"Mot de passe :\n\nHb3$nW8*eR5", "-"},
      {"Mot de passe : GrandeMaison", "GrandeMaison"},
      {"Mot de passe : qzxvbnmlkjhgfdsapoiuytre", "qzxvbnmlkjhgfdsapoiuytre"},
      {"Changez le mot de passe : il expire dans trente jours.", "-"},
      {"Le mot de passe doit compter au moins douze caractères, dont un chiffre.", "-"},
      {"Mot de passe oublié : cliquez sur le lien.", "-"},
      {"Mot de passe : (voir la fiche)", "-"},
      {"Mot de passe : aujourd'hui, peut-être.", "-"},
      {"Dernier changement du mot de passe : 12/03/2024", "-"},
      {"Mot de passe : 2FA", "-"},
      {"Mot de passe oublié : https://exemple.fr/reinitialiser?compte=42", "-"},
      {"Le mot de passe administrateur\u00a0est\u00a0: Xk9mP2qL", "Xk9mP2qL"},
      {"Le champ password: obligatoire", "-"},
      {"motdepasse: Xk9mP2qL passwords: Xk9mP2qL password_hash: Xk9mP2qL", "-"},
      {"/etc/passwd est lisible", "-"},
  };
  for (const auto& c : cases) {
    const auto found = control_find_password_values(c.text);
    const std::string value = found.empty() ? "-"
                                            : c.text.substr(found[0].value.begin,
                                                            found[0].value.end - found[0].value.begin);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_LE(found.size(), 1u) << c.text;
    // Its name stands before it.
    if (!found.empty()) {
      EXPECT_LT(found[0].name, found[0].value.begin) << c.text;
    }
  }
  const auto two = control_find_password_values("password=a1b2c3d4 puis pwd=Zz9yY8xX");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].name, 23u);
  // An answer loses the lines holding a password's name or value, only those.
  EXPECT_EQ(control_answer_without_credentials(
                "Debut.\nMot de passe : Tq7!mZ2#vL9\nChangez le mot de passe : il expire dans trente jours.\n"
                "Le mot de passe est :\nHb3$nW8*eR5\nFin."),
            "Debut.\nChangez le mot de passe : il expire dans trente jours.\nFin.");
}

// Names over and over, values read in part before being judged: the reading
// stays linear.
TEST(CredentialTable, PasswordNamesAreReadOnce) {
  std::string names;
  for (int i = 0; i < 20'000; ++i) names += "mot de passe administrateur est : password: ";
  EXPECT_TRUE(control_find_password_values(names + "voila").empty());
  const auto found = control_find_password_values(names + "Xk9mP2qL");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value.end, names.size() + 8);
  std::string equals;
  for (int i = 0; i < 20'000; ++i) equals += "password=";
  EXPECT_EQ(control_find_password_values(equals).size(), 1u);
  const std::string long_value = "password: " + std::string(200'000, 'a') + " fin";
  ASSERT_EQ(control_find_password_values(long_value).size(), 1u);
  EXPECT_EQ(control_find_password_values(long_value)[0].value.end, long_value.size() - 4);
}

// A password's name and its value, on one row or across a break (the value
// opening the next row, or after a blank in the last column), take the rows
// that hold them; a row of the line holding neither stays, and so do
// sentences about a password.
TEST(CredentialRows, PasswordValuesGoWithTheirRows) {
  const std::string value = "Tq7!mZ2#vL9@pX4rK8&w";
  const std::string change = "Changez le mot de passe : il expire dans trente jours.";
  const std::string rule = "Le mot de passe doit compter au moins douze caractères, dont un chiffre.";
  // A line whose first row, `columns` wide, ends with `words` and, when
  // `blank`, a blank in its last column; the value opens the next row.
  const auto at_break = [](std::size_t columns, const std::string& words, bool blank, const std::string& v) {
    std::string lead = "Acces :";
    while (lead.size() + words.size() + (blank ? 1 : 0) < columns) lead += ' ';
    return lead + words + (blank ? " " : "") + v;
  };
  const std::string prose(100, 'p');
  struct Case {
    std::string name;
    std::size_t columns;
    std::vector<std::string> lines;
    std::string kept;
  };
  const Case cases[] = {
      {"password= and a blank in the last column", 100, {"Debut.", at_break(100, "password=", true, value), "Fin."},
       "Debut.\nFin."},
      {"password= and the value opening the next row", 100,
       {"Debut.", at_break(100, "password=", false, value), "Fin."}, "Debut.\nFin."},
      {"password= on one row", 100, {"Debut.", "Connexion : password=" + value, "Fin."}, "Debut.\nFin."},
      // "token:" names nothing: its row stays, the key's goes.
      {"token: and a blank in the last column", 100,
       {"Debut.", at_break(100, "token:", true, "sk-proj-" + std::string(40, 'k') + "9"), "Fin."},
       "Debut.\n" + at_break(100, "token:", true, "") + "\nFin."},
      {"mot de passe on one row", 80, {"Debut.", "Mot de passe : " + value, change, rule, "Fin."},
       "Debut.\n" + change + "\n" + rule + "\nFin."},
      {"words between, across a blank at the break", 80,
       {"Debut.", at_break(80, "Le mot de passe administrateur est :", true, value), change, "Fin."},
       "Debut.\n" + change + "\nFin."},
      {"a row of the line holding neither stays", 100, {prose + " Mot de passe : " + value, "Fin."},
       prose + "\nFin."},
  };
  for (const auto& c : cases) {
    const auto rows = screen_rows(c.lines, c.columns, 0);
    EXPECT_EQ(kept_rows(rows, c.columns), c.kept) << c.name;
    EXPECT_EQ(kept_rows(screen_rows(c.lines, c.columns, 2), c.columns), c.kept) << c.name << ", indented";
  }
}

}  // namespace
}  // namespace corvane
