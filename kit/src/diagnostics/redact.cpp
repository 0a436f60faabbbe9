#include "diagnostics/redact.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "control/credentials.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Credential names of the vendors' own settings, which stand before their
// value like the keywords (the control module's kSecretWords, the names the
// answer filter reads too) do. Also matched as the end of a longer name
// (AWS_SECRET_ACCESS_KEY, MY_APP_CLIENT_SECRET).
constexpr std::array<std::string_view, 6> kCredentialNames = {
    "secret_access_key", "session_token", "access_token", "refresh_token", "client_secret", "private_key",
};

// What the word after the current one must become.
enum class Pending {
  None,
  // After a bare keyword: the next word is its value, whatever it is.
  Value,
  // After a keyword closed by its "=" or ":" ("password:", "token="): the next
  // word is its value too; when that word is itself a keyword (the scheme of
  // "Authorization: Bearer <token>"), it passes the duty on.
  ValueAfterSeparator,
  // Inside a quoted value that spans several words: up to its closing quote.
  QuotedRest,
};

// Authorisation schemes: the word after one is the credential.
constexpr std::array<std::string_view, 3> kSchemes = {"basic", "bearer", "token"};

bool is_scheme(std::string_view lower) {
  for (std::string_view s : kSchemes) {
    if (lower == s) return true;
  }
  return false;
}

bool holds_keyword(std::string_view lower) {
  for (std::string_view k : kSecretWords) {
    if (lower.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// The offset just past the closing quote of the JSON string that opens at
// `open`, or npos when it does not close within the text.
std::size_t quoted_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool ascii_is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool ascii_is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `text` with each of `spans` (in order, none overlapping) replaced by
// `token`; nothing when there is none.
std::optional<std::string> with_spans_replaced(std::string_view text, const std::vector<CredentialSpan>& spans,
                                               std::string_view token) {
  if (spans.empty()) return std::nullopt;
  std::string out;
  std::size_t pos = 0;
  for (const CredentialSpan& span : spans) {
    out.append(text.substr(pos, span.begin - pos));
    out += token;
    pos = span.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Private key blocks of the credential table become one token before the
// text is cut into words: the key body spans many of them, and an escaped
// block ("\n" for its line ends) is one word. Nothing when the text holds no
// such block.
std::optional<std::string> without_private_key_blocks(std::string_view text) {
  return with_spans_replaced(text, control_find_private_key_blocks(text), " <redacted> ");
}

// A password's value given after its name ("mot de passe : ...", "pwd=...",
// words between them too), and a secret's after a name holding a secret
// word ("GITHUB_TOKEN=...", "x-api-key: ...", a URL's password), become one
// token each before the text is cut into words: the name may be several
// words, or hold a keyword inside a longer name. Nothing when the text
// gives none.
std::optional<std::string> without_secret_values(std::string_view text) {
  std::vector<CredentialSpan> values;
  for (const PasswordValue& found : control_find_password_values(text)) values.push_back(found.value);
  for (const NamedSecret& found : control_find_named_secrets(text)) values.push_back(found.value);
  // Both readers may find one value: each is hidden once.
  return with_spans_replaced(text, control_merged_spans(std::move(values)), "<redacted>");
}

// Splits at Unicode White_Space, one word at a time.
class WordSplitter {
 public:
  explicit WordSplitter(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    while (pos_ < text_.size()) {
      const std::size_t n = space_len(pos_);
      if (n == 0) break;
      pos_ += n;
    }
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && space_len(pos_) == 0) pos_ += char_len(pos_);
    return text_.substr(start, pos_ - start);
  }

 private:
  // Byte length of the white-space character at `at`, 0 when it is not one.
  std::size_t space_len(std::size_t at) const {
    const auto c = static_cast<unsigned char>(text_[at]);
    if (c < 0x80) return ascii_is_space(c) ? 1 : 0;
    UChar32 cp;
    const std::size_t n = decode(at, cp);
    return cp >= 0 && text_is_white_space(static_cast<char32_t>(cp)) ? n : 0;
  }

  std::size_t char_len(std::size_t at) const {
    if (static_cast<unsigned char>(text_[at]) < 0x80) return 1;
    UChar32 cp;
    return decode(at, cp);
  }

  std::size_t decode(std::size_t at, UChar32& cp) const {
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    auto i = static_cast<int32_t>(at);
    U8_NEXT(s, i, static_cast<int32_t>(text_.size()), cp);
    return static_cast<std::size_t>(i) - at;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The keyword rule: the whole word is a keyword, or a keyword directly
// followed by "=" or ":". Returns what the next word must become.
std::optional<Pending> keyword_rule(std::string_view lower) {
  // "password:" and "token=" stand before their value; "token=abc" carries it.
  const auto after_name = [&](std::size_t name_end) -> std::optional<Pending> {
    if (lower.size() == name_end) return Pending::Value;
    const char sep = lower[name_end];
    if (sep != '=' && sep != ':') return std::nullopt;
    if (lower.size() == name_end + 1) return Pending::ValueAfterSeparator;
    return Pending::None;
  };
  for (std::string_view k : kSecretWords) {
    if (!starts_with(lower, k)) continue;
    if (auto rule = after_name(k.size())) return rule;
  }
  const std::string_view name = lower.substr(0, lower.find_first_of("=:"));
  for (std::string_view k : kCredentialNames) {
    if (name.size() < k.size() || name.substr(name.size() - k.size()) != k) continue;
    if (name.size() > k.size() && ascii_is_alnum(name[name.size() - k.size() - 1])) continue;
    return after_name(name.size());
  }
  return std::nullopt;
}

// Quoted keys, as JSON writes them: the value of a key whose name holds a
// keyword ("token":"abc", "api_key":42, {"password":"x"}) becomes
// "<redacted>", the key itself stays. Returns the rewritten word and what the
// next word must become (the value, when the word ends at the colon), or
// nothing when the word holds no such key.
std::optional<std::pair<std::string, Pending>> quoted_key_rule(std::string_view word) {
  if (word.find('"') == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  Pending next = Pending::None;
  std::size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '"') {
      out += word[i++];
      continue;
    }
    const std::size_t end = quoted_end(word, i);
    if (end == std::string_view::npos) {
      out.append(word.substr(i));
      break;
    }
    const std::string_view name = word.substr(i + 1, end - i - 2);
    out.append(word.substr(i, end - i));
    i = end;
    if (i >= word.size() || word[i] != ':' || !holds_keyword(ascii_lower(name))) continue;
    out += ':';
    ++i;
    changed = true;
    if (i >= word.size()) {
      next = Pending::Value;  // "token": "abc"
      break;
    }
    out += "<redacted>";
    if (word[i] == '"') {
      const std::size_t value_end = quoted_end(word, i);
      if (value_end == std::string_view::npos) {
        next = Pending::QuotedRest;  // a quoted value with blanks in it
        break;
      }
      i = value_end;
    } else {
      while (i < word.size() && word[i] != ',' && word[i] != '}' && word[i] != ']') ++i;
    }
  }
  if (!changed) return std::nullopt;
  return std::pair{std::move(out), next};
}

// A value word that opens a quote without closing it: the words up to the
// closing quote belong to the value.
bool opens_quoted_run(std::string_view word) {
  return !word.empty() && word[0] == '"' && quoted_end(word, 0) == std::string_view::npos;
}

// Where the punctuation that closes a sentence or a bracket after a web
// address begins: "(voir https://x/a)." keeps its ")." after the token.
std::size_t url_end(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && std::string_view(")]}>.,;:!?'\"").find(word[end - 1]) != std::string_view::npos) --end;
  return end;
}

bool in_path_trim_set(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' || c == ']';
}

bool is_path_word(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && in_path_trim_set(word[b])) ++b;
  while (e > b && in_path_trim_set(word[e - 1])) --e;
  const std::string_view t = word.substr(b, e - b);
  if (t.empty()) return false;
  if (t[0] == '/') return true;
  if (t.size() >= 2 && t[0] == '\\' && t[1] == '\\') return true;
  if (t.size() >= 7 && starts_with(t, "file://")) return true;
  if (t.size() >= 4 && t[1] == ':' && (t[2] == '\\' || t[2] == '/')) return true;
  return false;
}

bool in_address_keep_set(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':';
}

bool is_ip_word(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && !in_address_keep_set(word[b])) ++b;
  while (e > b && !in_address_keep_set(word[e - 1])) --e;
  const std::string_view t = word.substr(b, e - b);
  return diag_is_ipv4(t) || diag_is_ipv6(t);
}

bool is_tmux_target(std::string_view word) {
  if (word.empty() || word[0] != '%') return false;
  for (char c : word.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Groups of one to four hexadecimal digits separated by single colons, the
// last one possibly a dotted IPv4 address (counted as two groups). Returns
// the number of groups, or nothing.
std::optional<int> ipv6_groups(std::string_view part, bool ipv4_allowed_last) {
  if (part.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = part.find(':', start);
    const std::string_view g = part.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_allowed_last && g.find('.') != std::string_view::npos) {
      if (!diag_is_ipv4(g)) return std::nullopt;
      return groups + 2;
    }
    if (g.empty() || g.size() > 4) return std::nullopt;
    for (char c : g) {
      if (!is_hex(c)) return std::nullopt;
    }
    ++groups;
    if (last) return groups;
    start = colon + 1;
  }
}

}  // namespace

bool diag_is_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view p = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3) return false;
    int value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (p.size() > 1 && p[0] == '0')) return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool diag_is_ipv6(std::string_view text) {
  if (text.size() < 2) return false;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const auto groups = ipv6_groups(text, true);
    return groups && *groups == 8;
  }
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const std::string_view left = text.substr(0, gap);
  const std::string_view right = text.substr(gap + 2);
  const auto l = ipv6_groups(left, false);
  const auto r = ipv6_groups(right, true);
  // The gap stands for at least one group of zeros.
  return l && r && *l + *r <= 7;
}

std::string diag_redact_credentials(std::string_view input) {
  std::string out;
  std::size_t pos = 0;
  for (const CredentialSpan& found : control_find_credentials(input)) {
    out.append(input.substr(pos, found.begin - pos));
    out += "<redacted>";
    pos = found.end;
  }
  out.append(input.substr(pos));
  return out;
}

std::string diag_redact_text(std::string_view input) {
  std::string lossy;
  std::string_view text = input;
  if (!text_is_valid_utf8(text)) {
    lossy = text_utf8_lossy(text);
    text = lossy;
  }
  if (auto unkeyed = without_private_key_blocks(text)) {
    lossy = std::move(*unkeyed);
    text = lossy;
  }
  if (auto hidden = without_secret_values(text)) {
    lossy = std::move(*hidden);
    text = lossy;
  }

  std::string out;
  std::size_t out_chars = 0;
  Pending pending = Pending::None;
  bool after_authorization = false;  // the pending value follows "authorization"
  bool first = true;
  auto emit = [&](std::string_view word) {
    if (!first) {
      out += ' ';
      ++out_chars;
    }
    first = false;
    out += word;
    for (char c : word) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++out_chars;
    }
  };

  WordSplitter words(text);
  for (;;) {
    auto next = words.next();
    // An empty or blank text is one empty word.
    if (!next && !first) break;
    const std::string_view word = next.value_or(std::string_view{});
    // Words past the cut can change nothing that is kept.
    if (out_chars > kRedactMaxChars) break;

    const std::string lower = ascii_lower(word);
    if (pending == Pending::QuotedRest) {
      emit("<redacted>");
      if (word.find('"') != std::string_view::npos) pending = Pending::None;
    } else if (pending != Pending::None) {
      const Pending was = pending;
      const bool scheme_follows = after_authorization && is_scheme(lower);
      pending = Pending::None;
      after_authorization = false;
      emit("<redacted>");
      if (was == Pending::ValueAfterSeparator) {
        if (auto chained = keyword_rule(lower); chained && *chained != Pending::None) pending = *chained;
      }
      // "Authorization: Basic <credential>": the scheme passes the duty on.
      if (scheme_follows) pending = Pending::Value;
      // "password = x", as settings files write it: the value follows the sign.
      if (word == "=" || word == ":") pending = was;
      if (opens_quoted_run(word)) pending = Pending::QuotedRest;
    } else if (starts_with(lower, "http://") || starts_with(lower, "https://")) {
      // The whole address goes, a key in it too; the punctuation after it stays.
      emit("<url>" + std::string(word.substr(url_end(word))));
    } else if (control_holds_credential(word)) {
      // Whole: an escaped address ("https:\/\/hooks...", "?u=https%3A%2F%2F...")
      // is neither a web address nor a path to this reading.
      emit("<redacted>");
    } else if (auto rule = keyword_rule(lower)) {
      emit("<redacted>");
      pending = *rule;
      after_authorization = pending != Pending::None && starts_with(lower, "authorization");
    } else if (lower == "basic") {
      emit(word);  // the scheme word itself is no secret
      pending = Pending::Value;
    } else if (auto quoted = quoted_key_rule(word)) {
      emit(quoted->first);
      pending = quoted->second;
    } else if (is_path_word(word)) {
      emit("<path>");
      break;  // the words after a path are dropped
    } else if (is_ip_word(word)) {
      emit("<ip>");
    } else if (word.find('@') != std::string_view::npos && word.find('.') != std::string_view::npos) {
      emit("<email>");
    } else if (is_tmux_target(word)) {
      emit("<tmux>");
    } else {
      emit(word);
    }
    if (!next) break;
  }

  if (out_chars > kRedactMaxChars) {
    std::size_t chars = 0, i = 0;
    for (; i < out.size(); ++i) {
      if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
        if (chars == kRedactMaxChars) break;
        ++chars;
      }
    }
    out.resize(i);
  }
  return out;
}

}  // namespace corvane
