#pragma once
// One made-up credential of each shape the program hides, and words that
// only look like one, for the tests of the redaction, the firewall and the
// stores that keep free text.
#include <cstddef>
#include <string_view>

namespace corvane::testing {

struct CredentialSample {
  std::string_view text;  // the whole credential
  std::size_t prefix;     // the bytes of its vendor prefix
  // What must appear nowhere once the credential is hidden.
  constexpr std::string_view secret() const { return text.substr(prefix); }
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
// word. None holds a keyword of the firewall either, so a mission may carry
// them.
inline constexpr std::string_view kCredentialLookalikes =
    "eyJ eyJhbGciOiJIUzI1NiJ9 npm_install SG.Paris sk_live_court hf_model xoxr-1 glpat-court AIza AIzaX xai-sdk "
    "task_live_AbCdEfGhIjKlMnOpQrStUvWx sk-learn risk-free risk-based task-runner slovakia.csv "
    "hooks.slack.com/services/ HOOKS.SLACK.COM/services/ Hooks.Slack.com/services/T0/B0";

}  // namespace corvane::testing
