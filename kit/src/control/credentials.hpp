#pragma once
// The one table of credential shapes of the program: vendor API keys and
// tokens (cloud AI vendors, GitHub, GitLab, Slack, Google, Hugging Face,
// Stripe, npm, SendGrid), cloud access key ids and signed web tokens, in the
// forms of the public secret-scanning lists. The redaction of stored texts,
// the firewall, the project profile check and the official clients' answer
// filter all ask it. Pure; linear in the text's length.
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {

// Where one credential lies in a text, in bytes: [begin, end).
struct CredentialSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first credential that starts at or after `from`. A prefix counts at the
// start of the text or after a character that is no ASCII letter or digit,
// and only with a tail of the vendor's characters and length, so words that
// merely begin like one ("risk-based", "npm_install", "SG.Paris", "eyJ"
// alone) are none.
std::optional<CredentialSpan> control_find_credential(std::string_view text, std::size_t from = 0);

// The text holds at least one credential.
bool control_holds_credential(std::string_view text);

}  // namespace corvane
