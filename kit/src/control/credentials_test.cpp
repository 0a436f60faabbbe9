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

}  // namespace
}  // namespace corvane
