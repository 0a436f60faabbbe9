#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/credential_detail.hpp"
#include "control/credentials.hpp"
#include "credential_samples.hpp"

namespace corvane {
namespace told_by_name {
namespace {

using testing::key_characters;

std::string value_of(std::string_view text, const NamedSecret& s) {
  return std::string(text.substr(s.value.begin, s.value.end - s.value.begin));
}

// What the reader finds in `text`: each value, in order.
std::vector<std::string> values_in(std::string_view text) {
  std::vector<std::string> out;
  for (const NamedSecret& s : control_find_named_secrets(text)) out.push_back(value_of(text, s));
  return out;
}

// Ordinary lines an answer sets around a secret: sentences, a note, a
// header, a command, words of mixed case, a file's name, lines without a
// full stop. None names or holds a secret, so all stay.
const std::vector<std::string> kBefore = {
    "Voici la configuration du service.",
    "Host: api.example.com",
    "curl -sS https://api.example.com/v1/models -H \"Accept: application/json\"",
    "config/app.yaml",
};
const std::vector<std::string> kAfter = {
    "Note : relire la page.",
    "JavaScript doit être activé.",
    "Content-Type: application/json",
    "Étape 2 : relancer le service",
    "getUserName() renvoie le nom complet.",
};

std::string answer_around(const std::string& line, std::size_t k) {
  return fmt::format("{}\n{}\n{}\n{}", kBefore[k % kBefore.size()], kBefore[(k + 1) % kBefore.size()], line,
                     kAfter[k % kAfter.size()]);
}
std::string answer_without(std::size_t k) {
  return fmt::format("{}\n{}\n{}", kBefore[k % kBefore.size()], kBefore[(k + 1) % kBefore.size()],
                     kAfter[k % kAfter.size()]);
}

// Names holding a secret word, in every form a file, a header or a command
// writes them, with random values of 32 to 40 characters: the value is
// found whole after its name, and the answer loses that line only.
TEST(NamedSecrets, EveryNameInEveryForm) {
  const std::vector<std::string> names = {
      "AWS_SECRET_ACCESS_KEY", "JWT_SECRET", "GITHUB_TOKEN", "SECRET_KEY", "ACCESS_TOKEN", "MISTRAL_API_KEY",
      "api_key", "x-api-key", "X-Api-Key", "client_secret", "token", "apiKey", "SESSION_COOKIE",
      "STRIPE_SECRET", "refreshToken", "DB_PASSWORD", "Authorization", "my.app.secret", "OPENAI_APIKEY",
  };
  const std::vector<std::string> forms = {
      "{}={}",     "{}=\"{}\"",   "{}: '{}'",  "\"{}\": \"{}\",",   "export {}={}",
      "{} = `{}`", "    {} := {}", "{}:\n  {}", "  '{}' => '{}',", "  -H \"{}: {}\" \\",
  };
  const std::string_view signs[] = {"-_", "+/", ""};
  std::uint32_t seed = 1;
  for (const std::string& name : names) {
    for (const std::string& form : forms) {
      ++seed;
      const std::string value = key_characters(32 + seed % 9, seed, signs[seed % 3]);
      const std::string line = fmt::format(fmt::runtime(form), name, value);
      const auto found = control_find_named_secrets(line);
      ASSERT_EQ(found.size(), 1u) << line;
      EXPECT_EQ(value_of(line, found[0]), value) << line;
      EXPECT_EQ(found[0].name, line.find(name)) << line;
      EXPECT_EQ(control_answer_without_credentials(answer_around(line, seed)), answer_without(seed)) << line;
    }
  }
}

// Lines naming the secret words with no secret after them: code that
// fetches or compares one, references, placeholders, numbers, words,
// types, sentences. The reader finds nothing; each line stays in its answer
// (but those the Answer words take: "Authorization:", "Bearer ").
TEST(NamedSecrets, NamesWithoutASecret) {
  std::vector<std::string> lines(std::begin(testing::kLinesNamingNoSecret), std::end(testing::kLinesNamingNoSecret));
  lines.insert(lines.end(), {
      "API_KEY=<your-api-key>",
      "The password is incorrect.",
      "Le token : voir la doc.",
      "secret_santa: Alice",
      "tokens: 12",
      "password: \"\"",
      "cookie_name: session",
      "Content-Type: application/json",
      "\"token\": null,",
      "api_key: None",
      "SECRET_KEY=${SECRET_KEY}",
      "api_key: ${{ secrets.MISTRAL_API_KEY }}",
      "set TOKEN=%GITHUB_TOKEN%",
      "apiKey: process.env.OPENAI_API_KEY,",
      "SECRET_KEY = settings.SECRET_KEY",
      "token = os.environ[\"GITHUB_TOKEN\"]",
      "token = os.getenv(\"GITHUB_TOKEN\")",
      "api_key = env(\"API_KEY\")",
      "SECRET_KEY = get_random_secret_key()",
      "refreshToken: getUserById2(id),",
      "const token = await fetchToken();",
      "const token = accessTokenV2;",
      "bearer: AuthenticationOptions",
      "token = $(cat ~/.config/gh/token)",
      "echo \"${GITHUB_TOKEN:-absent}\"",
      "API_KEY=xxxxxxxxxxxxxxxxxxxxxxxx",
      "API_KEY=XXXX-XXXX-XXXX-XXXX",
      "password: '***'",
      "token: …",
      "secret: ...",
      "tokenizer: cl100k_base",
      "secret_name: my-app-secret-v2",
      "token_model: gpt-4o-mini-2024-07-18",
      "TOKEN_URL=https://auth.example.com/oauth/token",
      "token_expires_at: 2024-01-15T10:30:00Z",
      "if token == expected:",
      "def check(token: str) -> bool:",
      "private readonly apiKey: ApiKeyService;",
      "auto kind = Token::Kind;",
      "secretKey: SecretKeySpec",
      "token => token.value",
      "Tokenizer: GPT2TokenizerFast",
      "SECRET_KEY=YOUR_SECRET_KEY_HERE",
      "session_cookie: SameSite=Lax",
      "Cookie: theme=dark; lang=fr",
      "docs/token.md:42: voir la section",
  });
  std::size_t k = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(values_in(line), std::vector<std::string>{}) << line;
    const std::string answer = answer_around(line, k++);
    EXPECT_EQ(control_answer_without_credentials(answer), answer) << line;
  }
  for (const std::string line : {"Authorization: Bearer ${TOKEN}", "-H \"Authorization: Bearer $API_KEY\"",
                                 "Authorization: Basic <identifiants>"}) {
    EXPECT_EQ(values_in(line), std::vector<std::string>{}) << line;
  }
}

// A scheme passes the value on; a cookie's pairs are each read; a value may
// open the line after its name; a shorter value counts when it mixes
// letters, digits and signs, or its shape is a digest's or a base32 key's.
TEST(NamedSecrets, SchemesCookiesBreaksAndShapes) {
  const std::string v = key_characters(36, 71);
  struct Case {
    std::string text;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"Authorization: Bearer " + v, {v}},
      {"-H \"Authorization: Token " + v + "\"", {v}},
      {"\"authorization\": \"Bearer " + v + "\"", {"Bearer " + v}},
      {"Cookie: session=" + v, {v}},
      {"Cookie: theme=dark; session_id=" + v + "; csrftoken=" + v + "; lang=fr", {v, v}},
      {"Set-Cookie: id=" + v + "; Path=/; HttpOnly", {v}},
      {"MISTRAL_API_KEY=\n  " + v, {v}},
      {"\"token\":\n\"" + v + "\"", {v}},
      {"token:\n\n" + v, {}},
      {"api_key: Tq7!mZ", {"Tq7!mZ"}},
      {"api_key: Tq7mZa", {}},
      {"token: 550e8400-e29b-41d4-a716-446655440000", {"550e8400-e29b-41d4-a716-446655440000"}},
      {"secret: JBSWY3DPEHPK3PXP", {"JBSWY3DPEHPK3PXP"}},
      {"secret: wJalrXUtnFEMI", {"wJalrXUtnFEMI"}},
      {"Le secret : " + v + ".", {v}},
      {"env[\"API_KEY\"] = \"" + v + "\"", {v}},
      {"config.apiKey = '" + v + "';", {v}},
      {"https://example.com/callback?access_token=" + v + "&state=abc", {v}},
      {"token=" + v + " puis secret=" + v, {v, v}},
      {"Le secret\u00a0: " + v, {v}},
      {"DB_PASSWORD=Tq7&mZ2#vL9@pX4r fin", {"Tq7&mZ2#vL9@pX4r"}},
      {"TOKEN=\nAPI_KEY=" + v, {v}},
  };
  for (const auto& c : cases) EXPECT_EQ(values_in(c.text), c.values) << c.text;
}

// A web address's password, whatever its user (none too), with the
// scheme's start for its name; references, placeholders and words are none.
TEST(NamedSecrets, PasswordsOfWebAddresses) {
  const std::string word = key_characters(16, 12, ""), chars = key_characters(20, 13);
  struct Case {
    std::string text;
    std::string password;  // "-" for none
  };
  const Case cases[] = {
      {"DATABASE_URL=postgres://app:" + word + "@db.internal:5432/app", word},
      {"REDIS_URL=redis://:" + chars + "@cache:6379/0", chars},
      {"git clone https://oauth2:" + chars + "@gitlab.example.com/equipe/depot.git", chars},
      {"mongodb+srv://admin:hunter2@cluster0.example.net/db", "hunter2"},
      {"\"url\": \"amqp://guest:" + word + "@rabbit:5672/\"", word},
      {"postgres://app:${DB_PASSWORD}@db:5432/app", "-"},
      {"postgres://app:<mdp>@db:5432/app", "-"},
      {"redis://:***@cache:6379/0", "-"},
      {"postgres://user:password@localhost/db", "-"},
      {"https://jean@example.com/profil", "-"},
      {"http://localhost:8080/status", "-"},
      {"https://example.com/a:b@c", "-"},
  };
  for (const auto& c : cases) {
    const auto found = control_find_named_secrets(c.text);
    if (c.password == "-") {
      EXPECT_TRUE(found.empty()) << c.text;
      const std::string answer = answer_around(c.text, 0);
      EXPECT_EQ(control_answer_without_credentials(answer), answer) << c.text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(value_of(c.text, found[0]), c.password) << c.text;
    const std::size_t scheme = c.text.find("://");
    EXPECT_EQ(found[0].name, c.text.find_last_of(" =\"", scheme) + 1) << c.text;
    EXPECT_EQ(control_answer_without_credentials(answer_around(c.text, 1)), answer_without(1)) << c.text;
  }
}

// A password told in a sentence: a verb stands as its sign, and the value
// after it is one only when it reads as no word nor number.
TEST(NamedSecrets, PasswordsInSentences) {
  const std::vector<std::string> sentences = {
      "Le mot de passe est {}.",
      "The password is {}.",
      "Le mot de passe de la base reste {} jusqu'à lundi.",
      "Your password was {} until today",
      "Le mot de passe sera {} demain.",
      "Le mot de passe était {}, puis il a changé.",
      "The admin password remains `{}`.",
  };
  std::uint32_t seed = 300;
  for (const std::string& sentence : sentences) {
    const std::string password = key_characters(12 + seed % 5, seed, "!#%&*@");
    ++seed;
    const std::string line = fmt::format(fmt::runtime(sentence), password);
    const auto found = control_find_password_values(line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_NE(line.substr(found[0].value.begin, found[0].value.end - found[0].value.begin).find(password),
              std::string::npos)
        << line;
    EXPECT_EQ(control_answer_without_credentials(answer_around(line, seed)), answer_without(seed)) << line;
  }
  for (const std::string line :
       {"Le mot de passe est trop court.", "The password is incorrect.", "The password was reset yesterday.",
        "Le mot de passe reste valable 90 jours.", "Le mot de passe sera envoyé par courrier.",
        "Le mot de passe est : voir le coffre.", "The password is 12345678.", "if password is None:"}) {
    EXPECT_TRUE(control_find_password_values(line).empty()) << line;
    const std::string answer = answer_around(line, 2);
    EXPECT_EQ(control_answer_without_credentials(answer), answer) << line;
  }
}

// Each of the eight secret words names a secret, alone, inside a longer name
// or with "-" for "_"; the line spans run from the name to the value, in
// order, over a line feed too.
TEST(NamedSecrets, TheEightWordsAndTheirLineSpans) {
  std::string text;
  std::vector<std::string> values;
  std::uint32_t seed = 500;
  for (const std::string_view word : kSecretWords) {
    std::string dashed(word);
    for (char& c : dashed) c = c == '_' ? '-' : c;
    for (const std::string& name : {std::string(word), "MY_" + std::string(word) + "_VALUE", dashed}) {
      values.push_back(key_characters(34, seed++));
      text += name + "=" + values.back() + "\nFin de la ligne.\n";
    }
  }
  EXPECT_EQ(values_in(text), values);

  const std::string v = key_characters(36, 9);
  const std::string broken = "Voici :\nGITHUB_TOKEN=\n" + v + "\nFin.";
  const auto spans = credential_detail::secret_value_lines(broken);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(broken.substr(spans[0].begin, spans[0].end - spans[0].begin), "GITHUB_TOKEN=\n" + v);
  EXPECT_EQ(control_answer_without_credentials(broken), "Voici :\nFin.");
  // A name closing its line before a setting of its own names nothing.
  const std::string next = "TOKEN=\nAPI_KEY=" + v;
  const auto own = credential_detail::secret_value_lines(next);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].begin, next.find("API_KEY"));
}

// Names over and over, values read in part before being judged, pairs and
// addresses without end: the reading stays linear and finds what follows.
TEST(NamedSecrets, RepeatedNamesAreReadOnce) {
  const std::string v = key_characters(40, 3);
  for (const std::string& unit : {std::string("token="), std::string("Cookie: cookie=a=b; "),
                                  std::string("token: \"token: "), std::string("x://a:b"),
                                  std::string("secret:token:")}) {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += unit;
    text += "\napi_key=" + v;
    const auto found = control_find_named_secrets(text);
    ASSERT_FALSE(found.empty()) << unit;
    EXPECT_EQ(value_of(text, found.back()), v) << unit;
  }
  const std::string long_value = "token: " + key_characters(200'000, 5) + " fin";
  const auto found = control_find_named_secrets(long_value);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value.end, long_value.size() - 4);
}

}  // namespace
}  // namespace told_by_name
}  // namespace corvane
