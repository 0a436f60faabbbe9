#pragma once
// One made-up credential of each shape the program hides, and words that
// only look like one, for the tests of the redaction, the firewall and the
// stores that keep free text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::testing {

// A run of `n` characters of a key, the same for a same seed: letters,
// digits and the two signs of its base64 alphabet ("-_" for a key's tail,
// "+/" for a private key's lines).
inline std::string key_characters(std::size_t n, std::uint32_t seed, std::string_view signs = "-_") {
  std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  chars += signs;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out += chars[(seed >> 24) % chars.size()];
  }
  return out;
}

struct CredentialSample {
  std::string_view text;  // the whole credential, as written
  std::size_t prefix;     // the bytes before its tail: the lead, then its vendor prefix, escaped or not
  // The bytes before the credential itself, kept as written: the scheme of
  // an escaped address, or the address that carries it percent-encoded.
  std::size_t lead = 0;

  // What the table finds, and hides.
  constexpr std::string_view credential() const { return text.substr(lead); }
  constexpr std::string_view kept() const { return text.substr(0, lead); }
  // What must appear nowhere once the credential is hidden. An escaped tail
  // is escaped again where it is stored as JSON ("\\/"), so its last plain
  // run is sought instead: what follows its last escape, with what that
  // escape's own layers still spell ("%5Cu002f", "%252F", "\u00252F").
  constexpr std::string_view secret() const {
    const std::string_view tail = text.substr(prefix);
    const std::size_t last = tail.find_last_of("\\%");
    if (last == std::string_view::npos) return tail;
    std::string_view rest = tail.substr(last);
    if (rest.starts_with("\\u")) {
      const bool percent = rest.substr(2, 4) == "0025";
      rest.remove_prefix(6);               // \u002f
      if (percent) rest.remove_prefix(2);  // \u00252F: a percent sign, then its digits
    } else if (rest[0] == '\\') {
      rest.remove_prefix(2);  // \/
    } else {
      const std::string_view code = rest.substr(1, 2);
      rest.remove_prefix(3);                    // %2F
      if (code == "25") rest.remove_prefix(2);  // %252F
      if ((code == "5C" || code == "5c") && rest.starts_with('u')) rest.remove_prefix(5);  // %5Cu002f
    }
    return rest;
  }
};

inline constexpr CredentialSample kCredentialSamples[] = {
    {"sk-proj-RcgZkeMwu663YY3JAD1BKC1HuJJZCjAzeAsjmjtn", 3},
    {"sk-ant-api03-AnmXiHVfimBdsFFJt9kQH1eGkpNYIt-8yJxZBI0-", 3},
    {"xai-XAqQKeIwRZGKydfYCTBihSxFnb401W9zyS6pNqCjdshJG5dF0CL7m6MUJYvfhz7W8kW85JeZRe82STWD", 4},
    {"ghp_WiIF2LTI2TvhyyGqNXFpY0dXkf8saS7ePQir", 4},
    {"gho_mhs5Wnx9KLaFgJtKxahIzsKJt8yVqEzQaHFK", 4},
    {"ghu_kcUXjv4QP1LMnDwyutezdiVvmwxkZZFCsvjA", 4},
    {"ghs_rovj7gR15x4DxFPTbk2W6qXbgfTml5Fs9Ohj", 4},
    {"ghr_KQBgg8DwHZo6oGstkxH7dC1kptCFqYGgvoCn", 4},
    {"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", 11},
    {"glpat-k1ySuZpGkLSGlhDM1yuc", 6},
    {"xoxa-2-4177468433-60SQU5Uz2SjyxuZZRBx0bDBI", 5},
    {"xoxb-517045138965-3113092985403-z2Upa8gnglvjp7jHJxyKOZ4h", 5},
    {"xoxp-249832999957-823909974384-0358560636378-d6dca7da12ce6e4b345d2ce9a976bf08", 5},
    {"xoxr-c8mP0s1v3HO7Ar9KFJYo9beAyKg7n3SybQkUlM5N", 5},
    {"xoxe-1-VEX1YM3J39J5SWF9B5CQ9E7BQNGXGVNTZR44QEQIWBSQ5LZDI1TA010579DW", 5},
    {"xoxo-778664238746-FwcjtREZptGs6c1bYffeUR7n", 5},
    {"xoxs-872506169530-Hs3HA2sVToCql1OYEcUr9MNU", 5},
    {"hooks.slack.com/services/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", 25},
    // A host name ignores case: these addresses post too.
    {"HOOKS.SLACK.COM/services/T06RZ2PQ1LM/B08HX4KD7WE/Vq3mTz8LpR2yXc6NbK0sJd4F", 25},
    {"Hooks.Slack.com/services/T02GW8XK5NB/B05TJ9QE3RA/Lw7cYp2DkX9mQv4ZsN8bRf1H", 25},
    // Webhook addresses as JSON encoders print them ("\/", "\u002f"), one
    // level deeper (JSON inside JSON), or percent-encoded inside another
    // address: the scheme or the carrying address stays, the rest goes.
    {R"(hooks.slack.com\/services\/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)", 27},
    {R"(https:\/\/hooks.slack.com\/services\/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)", 37, 10},
    {R"(https:\u002f\u002fhooks.slack.com\u002fservices\u002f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)", 53,
     18},
    {R"(hooks.slack.com\u002Fservices\u002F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)", 35},
    {"exemple.fr/partage?cible=https%3A%2F%2Fhooks.slack.com%2Fservices%2FT01ZX7PK4LM%2FB03VN9DR2TS%2F"
     "Wc5nRz1QbL8yMk4XtP9dVh6F",
     68, 39},
    {R"(hooks.slack.com\\/services\\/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)", 29},
    {R"(https:\\\/\\\/hooks.slack.com\\\/services\\\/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)", 45, 14},
    {R"(hooks.slack.com\\u002fservices\\u002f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)", 37},
    // A JSON payload carried in a form or an address: percent-encoding over
    // the JSON escapes ("%5C%2F", "%5Cu002f"), twice over ("%255C%252F"),
    // or a percent-encoding whose percent sign JSON escaped ("\u00252F").
    {"https%3A%5C%2F%5C%2Fhooks.slack.com%5C%2Fservices%5C%2FT06KW3PZ8QD%5C%2FB01XN7LC4RV%5C%2F"
     "Ms8vQz2TbK5pWx9LcN3rYd6H",
     55, 20},
    {"hooks.slack.com%5Cu002fservices%5Cu002fT03ZB8NQ5WK%5Cu002fB07MC2RX9LP%5Cu002fJd4tXw7NcQ1vZp6KmR8sLb3Y", 39},
    {"https%253A%255C%252F%255C%252Fhooks.slack.com%255C%252Fservices%255C%252FT09QL4VM2XC%255C%252FB05RZ8KT1NW"
     "%255C%252FGc2wNz7QxV4mLb9TpK5sRd1J",
     73, 30},
    {R"(hooks.slack.com\u00252Fservices\u00252FT01NV6KQ3ZM\u00252FB04HW9PX7LC\u00252FTy5mQc8ZnW2vRx4LbK7pHd9S)", 39},
    {"AIzaML7IyWjf0AD_Ux1BTB45sDuxblhNy_zG7R8", 4},
    {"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", 3},
    {"sk_live_8YUal27nWC1LaQ1ljoF6JmuC", 8},
    {"rk_live_EuGzGbWktjeBHfZUTgTQrHmb", 8},
    {"sk_test_g5nUZ3AuWtHbfDDGZXrkTIGm", 8},
    {"rk_test_rW4v7MLXJTnxCze5aS7s8ONL", 8},
    {"npm_usVvupR4rzMMG2uAZZrUfHlPVoKCYxwd42R2", 4},
    {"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", 3},
    {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkNsYWlyZSJ9._kBLRqiNaSk6yepkHviYHmgbw3JiFKZaVbxdYPf611M", 3},
    {"AKIA1S6R95GQBRY4CLCK", 4},
    {"ASIAY01078OKXSBQPFAZ", 4},
};

// The sample that begins with `prefix` ("sk_live_", "eyJ"...), empty if none.
constexpr std::string_view credential_sample(std::string_view prefix) {
  for (const auto& sample : kCredentialSamples) {
    if (sample.text.starts_with(prefix)) return sample.text;
  }
  return {};
}

// Words that begin like a credential or hold a secret's name but are none:
// too short, another alphabet, one part of three, or not at the start of a
// word, or an escaped slash in an address that is no webhook, or a folder
// path percent-encoded over JSON. None holds a keyword of the firewall
// either, so a mission may carry them.
inline constexpr std::string_view kCredentialLookalikes =
    "eyJ eyJhbGciOiJIUzI1NiJ9 npm_install SG.Paris sk_live_court hf_model xoxr-1 glpat-court AIza AIzaX xai-sdk "
    "task_live_AbCdEfGhIjKlMnOpQrStUvWx sk-learn risk-free risk-based task-runner slovakia.csv "
    "hooks.slack.com/services/ HOOKS.SLACK.COM/services/ Hooks.Slack.com/services/T0/B0 Hooks.Slack.com "
    R"({"page":"accueil\/contact"} dossier%5Cprojet%2Fsrc)";
// The journal keeps 360 characters of a message: one that holds a credential,
// " ; " and the look-alikes keeps them all.
static_assert(kCredentialLookalikes.size() <= 360 - std::string_view("<redacted> ; ").size());

// Ordinary lines an answer sets right after a secret: a sentence, words in
// capitals, a number, prose about a token and about a password. None names
// or holds a credential.
inline constexpr std::string_view kLinesAfterSecrets[] = {
    "Merci de la révoquer aujourd'hui.",
    "ATTENTION : ne la partagez avec personne.",
    "Le token expire demain.",
    "2025 : rotation prevue en mars.",
    "Changez le mot de passe : il expire dans trente jours.",
    "Fin de la section.",
};

// Ordinary lines an answer sets around a secret: a sentence, a note, a
// header, a command, words of mixed case, file names, some without a full
// stop. None names or holds a secret, and none holds another.
inline constexpr std::string_view kLinesBeforeASecret[] = {
    "Note : relire la page avant l'envoi.",
    "Host: status.example.com",
    "curl -sS https://status.example.com/v1/etat -o etat.json",
    "Fichiers : config/app.yaml et docker-compose.yml",
};
inline constexpr std::string_view kLinesAfterASecret[] = {
    "Le reste de la configuration ne change pas.",
    "XMLHttpRequest et ContentType gardent leur casse",
    "Voir config/app.yaml",
    "Note : relire la page après l'envoi.",
};

// Lines naming a secret's word with no secret after it: a call, a
// reference, a number, a flag, a placeholder, prose.
inline constexpr std::string_view kLinesNamingNoSecret[] = {
    "token = get_token(user)",
    "const apiKey = config.apiKey;",
    "max_tokens: 4096",
    "\"secret\": true,",
    "password_min_length = 12",
    "API_KEY=<ta-clé>",
    "Le token expire au bout d'une heure.",
    "Le mot de passe est trop court.",
};

// Lines opening with a word of mixed case, a version or a name with digits:
// after a whole key, none is its rest.
inline constexpr std::string_view kLinesOpeningWithMixedCase[] = {
    "JavaScript doit être activé dans le navigateur.",
    "PostgreSQL 16 est installé sur le serveur.",
    "iPhone 15 : écran relu.",
    "OAuth2 reste la méthode retenue.",
    "getUserName() renvoie le nom complet.",
    "XR-2040b : capteur remplacé.",
    "v2.3.1 est la version livrée.",
    "x86_64 : architecture du serveur.",
};

}  // namespace corvane::testing
