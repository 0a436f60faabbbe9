#include "diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "credential_samples.hpp"

namespace corvane {
namespace {

using testing::kCredentialLookalikes;
using testing::kCredentialSamples;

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
      // A password's value after its name, whatever the name.
      {"mot de passe : Tq7!mZ2#vL9 suite", "mot de passe : " + r + " suite"},
      {"Le mot de passe administrateur est\u00a0: Tq7!mZ2#vL9.", "Le mot de passe administrateur est : " + r},
      {"pwd=Xk9mP2qL suite", "pwd=" + r + " suite"},
      {"passwd: S3cr3t!x suite", "passwd: " + r + " suite"},
      {"Changez le mot de passe : il expire.", "Changez le mot de passe : il expire."},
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
      // The punctuation after an address stays; a key inside one goes with it.
      {"(webhook https://exemple.fr/hook) ce matin.", "(webhook <url>) ce matin."},
      {"voir https://exemple.fr/a?b=1.", "voir <url>."},
      {"(webhook https://hooks.slack.com/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3H), fin",
       "(webhook <url>), fin"},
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

// Credentials in the shapes of the public secret-scanning lists, one per
// French sentence; the sentence around each stays.
TEST(DiagRedact, VendorCredentialShapes) {
  const std::string r = "<redacted>";
  const Case cases[] = {
      {"clé refusée sk-proj-AbCdEf1234567890AbCdEf1234567890xyz par le service", "clé refusée " + r + " par le service"},
      {"clé sk-ant-api03-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abc invalide", "clé " + r + " invalide"},
      {"ancienne clé sk-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghij expirée", "ancienne clé " + r + " expirée"},
      {"jeton ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 révoqué", "jeton " + r + " révoqué"},
      {"jeton gho_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 et ghs_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789 vus",
       "jeton " + r + " et " + r + " vus"},
      {"jeton github_pat_11ABCDEFG0123456789_abcdefghijKLMNOP vu", "jeton " + r + " vu"},
      {"webhook xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx rejeté", "webhook " + r + " rejeté"},
      {"jetons xoxa-2-1234567890-abcdef et xoxp-1234567890-abcdef vus", "jetons " + r + " et " + r + " vus"},
      {"la clé AIzaSyA1234567890abcdefghijklmnopqrstu a fuité", "la clé " + r + " a fuité"},
      {"accès glpat-AbCdEfGhIjKlMnOpQrSt refusé", "accès " + r + " refusé"},
      {"modèle privé hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 introuvable", "modèle privé " + r + " introuvable"},
      {"identifiant AKIAIOSFODNN7EXAMPLE inconnu", "identifiant " + r + " inconnu"},
      {"session ASIAY34FZKBOKMUTVV7A expirée", "session " + r + " expirée"},
      // Inside punctuation and after a separator.
      {"(clé=\"sk-proj-AbCdEf1234567890AbCdEf12\") refusée", r + " refusée"},
      {"cle:AKIAIOSFODNN7EXAMPLE, fin", r + " fin"},
      // Cloud secret settings with their value, in every form a file writes them.
      {"aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY lu", r + " lu"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY lu", r + " " + r + " " + r + " lu"},
      {"export AWS_SECRET_ACCESS_KEY: wJalrXUtnFEMI lu", "export " + r + " " + r + " lu"},
      {"secret_access_key wJalrXUtnFEMI lu", r + " " + r + " lu"},
      {"AWS_SESSION_TOKEN=FwoGZXIvYXdzE my-app-client_secret=x lu", r + " " + r + " lu"},
      {"client_secret: abc123 lu", r + " " + r + " lu"},
      {"{\"aws_secret_access_key\":\"wJalr\"} lu", "{\"aws_secret_access_key\":<redacted>} lu"},
      {"password = hunter2 fin", r + " " + r + " " + r + " fin"},
      // Private key blocks, cut into words or kept on one JSON line.
      {"clé -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc\n-----END RSA PRIVATE KEY----- jointe",
       "clé " + r + " jointe"},
      {"{\"k\":\"-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1r\\n-----END OPENSSH PRIVATE KEY-----\"} fin",
       "{\"k\":\" " + r + " \"} fin"},
      {"corps -----BEGIN PRIVATE KEY----- MIIEvQIBADANBg coupé", "corps " + r},
      {"clé -----BEGIN RSA PRIVATE\nKEY-----\nMIIEowIBAAKCAQEA\n-----END RSA\nPRIVATE KEY----- jointe",
       "clé " + r + " jointe"},
      // A block whose opening line was cut away: its key text goes with its closing line.
      {"journal :\nb3BlbnNzaC1rZXktdjEAAAAA\nQyNTUxOQAAACDk3m7U==\n-----END OPENSSH PRIVATE KEY----- jointe",
       "journal : " + r + " jointe"},
      // A Slack webhook written without its scheme.
      {"poste sur hooks.slack.com/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3H ce matin",
       "poste sur " + r + " ce matin"},
      // Look-alikes stay as written.
      {"une approche risk-based avec AKIA seul", "une approche risk-based avec AKIA seul"},
      {"AKIA1234 ASIAN ASIAY34FZKBOKMUTVV7AB desk-top sk-learn", "AKIA1234 ASIAN ASIAY34FZKBOKMUTVV7AB desk-top sk-learn"},
      {"ghp_ court hf_model glpat-x AIzaX xoxb-1 tokens=1200", "ghp_ court hf_model glpat-x AIzaX xoxb-1 tokens=1200"},
      {"-----BEGIN CERTIFICATE----- MIIB", "-----BEGIN CERTIFICATE----- MIIB"},
      {"secret_access_keys=1 mysecret_access_key=2", "secret_access_keys=1 mysecret_access_key=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag_redact_text(c.input), c.expected) << "input: " << c.input;
  }
}

// Every shape of the credential table, alone or inside punctuation, becomes
// one token; the look-alikes beside it stay as written.
TEST(DiagRedact, EveryShapeOfTheCredentialTable) {
  const std::string r = "<redacted>";
  const std::string lookalikes(kCredentialLookalikes);
  for (const auto& sample : kCredentialSamples) {
    const std::string credential(sample.text);
    EXPECT_EQ(diag_redact_text(credential + " ; " + lookalikes), r + " ; " + lookalikes);
    EXPECT_EQ(diag_redact_text("{\"cle\":\"" + credential + "\"} fin"), r + " fin");
    EXPECT_EQ(diag_redact_text("(" + credential + "), fin"), r + " fin");
  }
  EXPECT_EQ(diag_redact_text("risk-based npm_installer SG.Lyon.Paris eyJ.eyJ.x"),
            "risk-based npm_installer SG.Lyon.Paris eyJ.eyJ.x");
}

// A text kept whole loses its credentials and nothing else: blanks, line
// ends, paths, keywords and length stay.
TEST(DiagRedact, CredentialsOnlyKeepsTheRestOfTheText) {
  const std::string r = "<redacted>";
  const std::string stripe(testing::credential_sample("sk_live_")), jwt(testing::credential_sample("eyJ"));
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Mission :\n  clé=" + stripe + ",\tlire /home/u/x password x",
       "Mission :\n  clé=" + r + ",\tlire /home/u/x password x"},
      {"Authorization: Bearer " + jwt + "\n", "Authorization: Bearer " + r + "\n"},
      {jwt + " " + stripe, r + " " + r},
      {"clé -----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY----- jointe", "clé " + r + " jointe"},
      {"clé\n-----BEGIN OPENSSH PRIVATE\nKEY-----\nb3Bl\n-----END OPENSSH PRIVATE\nKEY-----\nfin", "clé\n" + r + "\nfin"},
      {"(webhook https://hooks.slack.com/services/T04KD9E3W/B07QY1MZ8/nG5xWq2pLr8ZtK0vYc3H) ce matin.",
       "(webhook https://" + r + ") ce matin."},
      {std::string(kCredentialLookalikes), std::string(kCredentialLookalikes)},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_redact_credentials(c.input), c.expected) << c.input;
  std::string every, expected;
  for (const auto& sample : kCredentialSamples) {
    every += "\n- " + std::string(sample.text);
    expected += "\n- " + std::string(sample.kept()) + r;
  }
  EXPECT_EQ(diag_redact_credentials(every), expected);
}

// A webhook address in its escaped forms goes whole, whether the word that
// holds it is a JSON text, an address or a setting; the word-by-word reading
// keeps its own tokens for the rest, and the look-alikes stay.
TEST(DiagRedact, EscapedCredentialsGoWhole) {
  const std::string r = "<redacted>";
  const std::string json = R"(hooks.slack.com\/services\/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)";
  const std::string unicode = R"(hooks.slack.com\u002Fservices\u002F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)";
  const std::string deeper = R"(hooks.slack.com\\\/services\\\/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)";
  const std::string percent = "hooks.slack.com%2Fservices%2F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";
  const std::string pem = R"(-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----)";
  struct Escaped {
    std::string input;
    std::string text;         // diag_redact_text
    std::string credentials;  // diag_redact_credentials
  };
  const Escaped cases[] = {
      {"alerte https:" + std::string(R"(\/\/)") + json + " ok", "alerte " + r + " ok",
       "alerte https:" + std::string(R"(\/\/)") + r + " ok"},
      {R"({"webhook":"https:\/\/)" + json + R"("})", r, R"({"webhook":"https:\/\/)" + r + R"("})"},
      {R"({"webhook": "https:\u002F\u002F)" + unicode + R"("})", R"({"webhook": )" + r,
       R"({"webhook": "https:\u002F\u002F)" + r + R"("})"},
      {R"("{\"w\":\"https:\\\/\\\/)" + deeper + R"(\"}")", r, R"("{\"w\":\"https:\\\/\\\/)" + r + R"(\"}")"},
      // Inside another address: the address token, or the whole word.
      {"(voir https://exemple.fr/?cible=https%3A%2F%2F" + percent + ").", "(voir <url>).",
       "(voir https://exemple.fr/?cible=https%3A%2F%2F" + r + ")."},
      {"(https://exemple.fr/?cible=https%3A%2F%2F" + percent + ")", r, "(https://exemple.fr/?cible=https%3A%2F%2F" + r + ")"},
      {"cible=https%3A%2F%2F" + percent + "&x=1", r, "cible=https%3A%2F%2F" + r + "&x=1"},
      {"/hook?u=" + json + " fin", r + " fin", "/hook?u=" + r + " fin"},
      // A JSON-escaped private key block.
      {R"({"cle":")" + pem + R"("} fin)", R"({"cle":" )" + r + R"( "} fin)", R"({"cle":")" + r + R"("} fin)"},
      {R"(Hooks.Slack.com {"page":"accueil\/contact"} risk-free)", R"(Hooks.Slack.com {"page":"accueil\/contact"} risk-free)",
       R"(Hooks.Slack.com {"page":"accueil\/contact"} risk-free)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag_redact_text(c.input), c.text) << c.input;
    EXPECT_EQ(diag_redact_credentials(c.input), c.credentials) << c.input;
    for (const std::string& out : {diag_redact_text(c.input), diag_redact_credentials(c.input)}) {
      EXPECT_EQ(out.find("nG5xWq2p"), std::string::npos) << out;
      EXPECT_EQ(out.find("MIIEvQ"), std::string::npos) << out;
    }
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
