#include "official_cli/core/interpret.hpp"

#include <gtest/gtest.h>

#include "credential_samples.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::string_literals;
using testing::ScopedEnv;
using testing::TempDir;

OfficialCliOutput out(std::string stdout_bytes, std::string stderr_bytes = "", int code = 0) {
  OfficialCliOutput o;
  o.stdout_bytes = std::move(stdout_bytes);
  o.stderr_bytes = std::move(stderr_bytes);
  o.exit_code = code;
  return o;
}

class OfficialCliInterpret : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"CORVANE_HOME", home.path().string()};
  bool paused(const char* agent) {
    return std::filesystem::exists(home.path() / "cli-quota" / (std::string(agent) + ".until"));
  }
};

TEST_F(OfficialCliInterpret, UsageLimitWinsOverExitCodeAndAnswer) {
  auto r = official_cli_interpret_output("codex", out("", "Error: you hit your usage limit", 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OfficialCliErrorKind::UsageLimit);
  EXPECT_EQ(r.error().message, "codex : quota CLI saturé ; relance après refill, sans reset");
  EXPECT_TRUE(paused("codex"));

  // Standard output is read too: an answer quoting the phrase loses itself.
  auto quoted = official_cli_interpret_output("fable", out("the user may hit your usage limit\n"));
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().kind, OfficialCliErrorKind::UsageLimit);
  EXPECT_TRUE(paused("fable"));
}

TEST_F(OfficialCliInterpret, LoginPhrasesCountOnStandardErrorWhenTheExitIsZero) {
  auto ok = official_cli_interpret_output("fable", out("Then please log in to the site.\n"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "Then please log in to the site.");

  auto err = official_cli_interpret_output("fable", out("answer", "Please Log In first"));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, OfficialCliErrorKind::Authentication);
  EXPECT_EQ(err.error().message, "fable : authentification CLI requise");

  // A failed exit reads both streams, and the login wins over the exit code.
  auto failed = official_cli_interpret_output("codex", out("Not Logged In", "", 3));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, OfficialCliErrorKind::Authentication);
}

TEST_F(OfficialCliInterpret, ExitCodesAndInputErrors) {
  auto two = official_cli_interpret_output("codex", out("x", "boom", 2));
  EXPECT_EQ(two.error().message, "codex : CLI officielle terminée en erreur (exit code: 2)");
  EXPECT_EQ(two.error().kind, OfficialCliErrorKind::Failed);
  auto nt = official_cli_interpret_output("codex", out("x", "", static_cast<int>(0xC0000005u)));
  EXPECT_EQ(nt.error().message, "codex : CLI officielle terminée en erreur (exit code: 0xc0000005)");

  auto o = out("answer");
  o.input_error = IoError::from_errno(EPIPE);
  auto broken = official_cli_interpret_output("fable", o);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message.starts_with("écriture du prompt CLI interrompue : "));
}

TEST_F(OfficialCliInterpret, GrokResults) {
  struct Case {
    std::string stdout_bytes;
    std::string expected;  // answer or error message
    OfficialCliErrorKind kind;
    bool ok;
  };
  using K = OfficialCliErrorKind;
  const Case cases[] = {
      {R"( {"type":"result","text":"Bonjour","stopReason":"end_turn"} )", "Bonjour", K::Ready, true},
      {R"({"type":"error","text":"x","stopReason":"end_turn"})", "grok : erreur CLI declaree", K::Failed, false},
      {R"({"text":"x"})", "grok : fin de consultation non attestee", K::Failed, false},
      {R"({"text":"x","stopReason":null})", "grok : fin de consultation non attestee", K::Failed, false},
      {R"({"stopReason":"end_turn"})", "grok : texte de consultation absent", K::Failed, false},
      {R"({"stopReason":"refusal"})", "grok : consultation refusee", K::Failed, false},
      {R"({"stopReason":"content_filter"})", "grok : consultation refusee", K::Failed, false},
      {R"({"stopReason":"cancelled"})", "grok : consultation annulee", K::Cancelled, false},
      {R"({"stopReason":"max_tokens"})", "grok : consultation incomplete", K::Failed, false},
      {R"({"stopReason":"End_Turn","text":"x"})", "grok : fin de consultation non attestee", K::Failed, false},
      {R"({"a":1}{"b":2})", "grok : sortie JSON CLI vide ou invalide", K::Failed, false},
      {"", "grok : sortie JSON CLI vide ou invalide", K::Failed, false},
      {R"({"text":"a","text":"b","stopReason":"end_turn"})", "grok : sortie JSON CLI vide ou invalide", K::Failed, false},
      {R"({"text":5,"stopReason":"end_turn"})", "grok : sortie JSON CLI vide ou invalide", K::Failed, false},
      {R"(["x"])", "grok : sortie JSON CLI vide ou invalide", K::Failed, false},
  };
  for (const auto& c : cases) {
    auto r = official_cli_interpret_output("grok", out(c.stdout_bytes));
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.stdout_bytes << " -> " << r.error().message;
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value()) << c.stdout_bytes;
      EXPECT_EQ(r.error().message, c.expected) << c.stdout_bytes;
      EXPECT_EQ(r.error().kind, c.kind) << c.stdout_bytes;
    }
  }
}

TEST_F(OfficialCliInterpret, CleaningDropsNulsBlankAndCredentialLines) {
  auto r = official_cli_interpret_output(
      "fable", out("  line one\r\n\r\n    indented code\r\nAuthorization: Bearer abc\r\nkey sk-1234567890abcdefghij\n"
                   "third\0 line\n"s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "line one\nindented code\nthird line");

  auto only_secret = official_cli_interpret_output("fable", out("Authorization: Bearer xyz\n"));
  ASSERT_FALSE(only_secret.has_value());
  EXPECT_EQ(only_secret.error().message, "sortie CLI vide après nettoyage ou hors limite");

  EXPECT_TRUE(official_cli_interpret_output("fable", out(std::string(131072, 'a'))).has_value());
  EXPECT_FALSE(official_cli_interpret_output("fable", out(std::string(131073, 'a'))).has_value());
}

// A line holding a credential of the shared table is dropped whole; a line
// of look-alikes stays.
TEST(OfficialCliFilter, DropsEveryLineHoldingACredential) {
  std::string answer = "Voici la réponse.\n";
  for (const auto& sample : testing::kCredentialSamples) {
    answer += "  export CLE=\"" + std::string(sample.text) + "\"\n";
  }
  answer += std::string(testing::kCredentialLookalikes) + "\nFin.";
  EXPECT_EQ(official_cli_filter_secret_lines(answer),
            "Voici la réponse.\n" + std::string(testing::kCredentialLookalikes) + "\nFin.");
}

// A private key block goes whole, from its opening line to its closing one,
// wrapped lines included; the lines around it and ordinary words stay.
TEST(OfficialCliFilter, DropsEveryLineOfAPrivateKeyBlock) {
  const std::string body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  struct Case {
    std::string answer, kept;
  };
  const Case cases[] = {
      {"Voici la clé :\n```\n-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "\n" + body + "\n" + body +
           "\n-----END OPENSSH PRIVATE KEY-----\n```\nApproche risk-based retenue pour le task-runner.",
       "Voici la clé :\n```\n```\nApproche risk-based retenue pour le task-runner."},
      {"avant -----BEGIN RSA PRIVATE\nKEY-----\n" + body + "\n-----END RSA PRIVATE\nKEY----- après\nsuite",
       "suite"},
      // A cut block takes the rest of the answer with it.
      {"début\n  -----BEGIN EC PRIVATE KEY-----\n  " + body, "début"},
      {"pip install sk-learn\nMy api key is x\nfin", "pip install sk-learn\nfin"},
  };
  for (const auto& c : cases) EXPECT_EQ(official_cli_filter_secret_lines(c.answer), c.kept) << c.answer;
}

// A client answering in JSON prints addresses with escaped slashes: the
// line that holds one goes like the plain form's, for grok too, whose JSON
// result wraps the answer in one more level of escapes.
TEST_F(OfficialCliInterpret, AnEscapedCredentialTakesItsLineWithIt) {
  const std::string hook = R"(hooks.slack.com\/services\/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)";
  const std::string kept = R"(Voici la config. {"page":"accueil\/contact"} Hooks.Slack.com risk-free)";
  const std::string answer = kept + "\n" + R"({"webhook": "https:\/\/)" + hook + "\"}\n" +
                             R"({"cle":"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----"})" +
                             "\ncible=https%3A%2F%2Fhooks.slack.com%2Fservices%2FT04KD9E3W2B%2FB07QY1MZ8AC%2FnG5x" +
                             "\nFin.";
  auto codex = official_cli_interpret_output("codex", out(answer + "\n"));
  ASSERT_TRUE(codex) << codex.error().message;
  EXPECT_EQ(*codex, kept + "\nFin.");
  Json grok = {{"type", "result"}, {"text", answer}, {"stopReason", "end_turn"}};
  const std::string printed = grok.dump();
  ASSERT_NE(printed.find(R"(\\/services\\/)"), std::string::npos) << printed;
  auto read = official_cli_interpret_output("grok", out(printed));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, kept + "\nFin.");
}

TEST(OfficialCliFilter, KeepsInnerTextAndLosesIndentation) {
  EXPECT_EQ(official_cli_filter_secret_lines("a\n\n  b  \nMy API KEY is x\nc"), "a\nb\nc");
  EXPECT_EQ(official_cli_filter_secret_lines(""), "");
  EXPECT_TRUE(official_cli_auth_failure("ERROR: Invalid API Key"));
  EXPECT_FALSE(official_cli_auth_failure("all fine"));
}

}  // namespace
}  // namespace corvane
