#include "control/credentials.hpp"

#include <array>
#include <cstdint>
#include <iterator>

namespace corvane {
namespace {

enum class Tail : std::uint8_t { Base64Url, AlnumUnderscore, AlnumDash, Alnum, UpperDigit };

// A further part of a shape: a fixed lead, then at least `min_tail`
// characters of the shape's tail. A lead never begins with a tail character,
// so each run of tail characters ends where the next lead must stand.
struct CredentialPart {
  std::string_view lead;
  std::size_t min_tail = 0;
};

struct CredentialShape {
  std::string_view prefix;
  Tail tail;
  std::size_t min_tail;
  std::array<CredentialPart, 2> more{};
  // One part whose tail is exactly `min_tail` long: no letter or digit follows.
  bool exact = false;
};

constexpr CredentialShape kCredentialShapes[] = {
    // OpenAI and Anthropic (sk-, sk-proj-, sk-ant-api03-...), xAI.
    {"sk-", Tail::Base64Url, 20},
    {"xai-", Tail::Alnum, 40},
    // GitHub personal, OAuth, user, server and refresh tokens; fine-grained tokens.
    {"ghp_", Tail::AlnumUnderscore, 20},
    {"gho_", Tail::AlnumUnderscore, 20},
    {"ghu_", Tail::AlnumUnderscore, 20},
    {"ghs_", Tail::AlnumUnderscore, 20},
    {"ghr_", Tail::AlnumUnderscore, 20},
    {"github_pat_", Tail::AlnumUnderscore, 20},
    // GitLab personal access tokens.
    {"glpat-", Tail::Base64Url, 20},
    // Slack app, bot, user, refresh, configuration and legacy tokens.
    {"xoxa-", Tail::AlnumDash, 10},
    {"xoxb-", Tail::AlnumDash, 10},
    {"xoxp-", Tail::AlnumDash, 10},
    {"xoxr-", Tail::AlnumDash, 10},
    {"xoxe-", Tail::AlnumDash, 10},
    {"xoxo-", Tail::AlnumDash, 10},
    {"xoxs-", Tail::AlnumDash, 10},
    // Google API keys.
    {"AIza", Tail::Base64Url, 30},
    // Hugging Face access tokens.
    {"hf_", Tail::Alnum, 30},
    // Stripe secret and restricted keys; test keys open the account's test data.
    {"sk_live_", Tail::Alnum, 24},
    {"rk_live_", Tail::Alnum, 24},
    {"sk_test_", Tail::Alnum, 24},
    {"rk_test_", Tail::Alnum, 24},
    // npm access tokens.
    {"npm_", Tail::Alnum, 36},
    // SendGrid: SG.<22>.<43>.
    {"SG.", Tail::Base64Url, 22, {{{".", 43}}}},
    // Signed JSON web tokens: eyJ<header>.eyJ<claims>.<signature>.
    {"eyJ", Tail::Base64Url, 10, {{{".eyJ", 10}, {".", 10}}}},
    // AWS access key ids, long-lived and temporary.
    {"AKIA", Tail::UpperDigit, 16, {}, true},
    {"ASIA", Tail::UpperDigit, 16, {}, true},
};
constexpr std::size_t kShapeCount = std::size(kCredentialShapes);

// The bytes that open some prefix: every other position is passed at once.
constexpr std::array<bool, 256> kCredentialLeads = [] {
  std::array<bool, 256> leads{};
  for (const auto& shape : kCredentialShapes) leads[static_cast<unsigned char>(shape.prefix[0])] = true;
  return leads;
}();

bool credential_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool in_credential_tail(char c, Tail tail) {
  switch (tail) {
    case Tail::Base64Url: return credential_alnum(c) || c == '-' || c == '_';
    case Tail::AlnumUnderscore: return credential_alnum(c) || c == '_';
    case Tail::AlnumDash: return credential_alnum(c) || c == '-';
    case Tail::Alnum: return credential_alnum(c);
    case Tail::UpperDigit: return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return false;
}

std::size_t tail_run_end(std::string_view text, std::size_t at, Tail tail) {
  while (at < text.size() && in_credential_tail(text[at], tail)) ++at;
  return at;
}

// The end of a credential of `shape` whose first tail is [start, end), or
// nothing when the rest of the shape is not there.
std::optional<std::size_t> credential_end(const CredentialShape& shape, std::string_view text, std::size_t start,
                                          std::size_t end) {
  const std::size_t n = end - start;
  if (shape.exact) {
    if (n != shape.min_tail || (end < text.size() && credential_alnum(text[end]))) return std::nullopt;
    return end;
  }
  if (n < shape.min_tail) return std::nullopt;
  for (const CredentialPart& part : shape.more) {
    if (part.lead.empty()) break;
    if (text.substr(end, part.lead.size()) != part.lead) return std::nullopt;
    const std::size_t part_start = end + part.lead.size();
    end = tail_run_end(text, part_start, shape.tail);
    if (end - part_start < part.min_tail) return std::nullopt;
  }
  return end;
}

}  // namespace

std::optional<CredentialSpan> control_find_credential(std::string_view text, std::size_t from) {
  // Per shape, where its last scanned first tail ended. A later start inside
  // that run ends at the same place with a shorter tail, so it fails the same
  // way: skipping it keeps the scan linear ("-eyJ-eyJ-eyJ..." is read once).
  std::array<std::size_t, kShapeCount> scanned_to{};
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!kCredentialLeads[static_cast<unsigned char>(text[i])]) continue;
    if (i > 0 && credential_alnum(text[i - 1])) continue;  // "risk-based" holds no "sk-" key
    for (std::size_t s = 0; s < kShapeCount; ++s) {
      const CredentialShape& shape = kCredentialShapes[s];
      if (shape.prefix[0] != text[i] || text.substr(i, shape.prefix.size()) != shape.prefix) continue;
      const std::size_t start = i + shape.prefix.size();
      if (!shape.exact && start <= scanned_to[s]) continue;
      const std::size_t end = tail_run_end(text, start, shape.tail);
      scanned_to[s] = end;
      if (auto found_end = credential_end(shape, text, start, end)) return CredentialSpan{i, *found_end};
    }
  }
  return std::nullopt;
}

bool control_holds_credential(std::string_view text) { return control_find_credential(text).has_value(); }

}  // namespace corvane
