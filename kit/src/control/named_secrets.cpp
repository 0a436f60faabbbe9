#include "control/credentials.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "control/credential_detail.hpp"
#include "control/screen_words.hpp"

namespace corvane {

using namespace credential_detail;

// Its own namespace: the module's sources are built as one unit, and their
// helpers' names are short.
namespace named_secret_reading {
namespace {

// The most bytes of a value read before it is judged: no word runs longer,
// and a value found a secret is then read on to its end (a longer quoted
// one as a word from its opening quote). So however many names stand
// before one long value, each reads a few bytes.
constexpr std::size_t kValueRead = 64;
// The shortest value taken for its mix of kinds, and the shortest when
// signs are mixed in too ("Tq7!mZ2#").
constexpr std::size_t kRandomMin = 8;
constexpr std::size_t kSignedMin = 6;
// A value this long is a digest, a UUID or a key in one case (base32) when
// it holds this many hexadecimal digits or letter-digit crossings, or a key
// when one of its runs of letters and digits mixes kinds and splits into no
// words of code.
constexpr std::size_t kLongMin = 16;
constexpr std::size_t kCrossings = 4;
// A run of letters and digits of two kinds this long is no name of code,
// however its letters fall: a key.
constexpr std::size_t kKeyRun = 24;

// Authorisation schemes: the word after one is the value.
constexpr std::string_view kSchemes[] = {"bearer", "basic", "token"};

bool name_char(char c) { return credential_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Lower case 0, capitals 1, digits 2; anything else -1.
int char_kind(char c) { return (c >= 'a' && c <= 'z') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : digit(c) ? 2 : -1; }

// A name reads "-" as "_": "x-api-key" holds "api_key".
char name_fold(char c) { return c == '-' ? '_' : ascii_fold(c); }

bool holds_word(std::string_view name, std::string_view word) {
  for (std::size_t at = 0; at + word.size() <= name.size(); ++at) {
    if (std::ranges::equal(name.substr(at, word.size()), word, {}, name_fold)) return true;
  }
  return false;
}

// The first letters of the secret words, and the shortest of them: every
// word of a text is a name to try, so most are passed at these.
constexpr std::array<bool, 256> kWordLeads = [] {
  std::array<bool, 256> leads{};
  for (const std::string_view word : kSecretWords) leads[static_cast<unsigned char>(word[0])] = true;
  return leads;
}();
constexpr std::size_t kWordMin = std::ranges::min(kSecretWords, {}, &std::string_view::size).size();

bool names_secret(std::string_view name) {
  if (name.size() < kWordMin) return false;
  for (std::size_t at = 0; at + kWordMin <= name.size(); ++at) {
    const char c = ascii_fold(name[at]);
    if (!kWordLeads[static_cast<unsigned char>(c)]) continue;
    for (const std::string_view word : kSecretWords) {
      if (word[0] == c && at + word.size() <= name.size() &&
          std::ranges::equal(name.substr(at, word.size()), word, {}, name_fold)) {
        return true;
      }
    }
  }
  return false;
}

bool vowel(char c) { return std::string_view("aeiouyAEIOUY").find(c) != std::string_view::npos; }

// Splits into words of code: lower-case words and capitalised ones of two
// letters or more, each holding a vowel ("get", "User", "By"), runs of
// digits, and one run of capitals at most (an acronym: "XML", "GPT"); a
// capital before a capitalised word does not stand alone ("ABc"). Random
// characters leave a single letter, a run without vowels or several runs
// of capitals among the others ("Xk9m", "Bhq", "RWxoSFC").
bool code_words(std::string_view v) {
  std::size_t i = 0;
  bool acronym = false;
  while (i < v.size()) {
    const int kind = char_kind(v[i]);
    std::size_t j = i;
    while (j < v.size() && char_kind(v[j]) == kind) ++j;
    std::size_t word = i;
    bool lettered = kind == 0;
    if (kind == 1) {
      // The last capital opens the lower-case word after it.
      lettered = j < v.size() && char_kind(v[j]) == 0;
      const std::size_t capitals = j - i - (lettered ? 1 : 0);
      if (capitals == 1 || (capitals > 1 && acronym)) return false;
      acronym = acronym || capitals > 1;
      if (lettered) {
        word = j - 1;
        while (j < v.size() && char_kind(v[j]) == 0) ++j;
      }
    }
    const std::string_view letters = v.substr(word, j - word);
    if (lettered && (letters.size() < 2 || std::ranges::none_of(letters, vowel))) return false;
    i = j;
  }
  return true;
}

// How a value's letters and digits follow each other.
struct Shape {
  std::size_t alnum = 0;
  std::size_t changes = 0;    // between lower case, capitals and digits, next to each other
  std::size_t crossings = 0;  // between letters and digits, next to each other
  std::size_t hex = 0;
  bool lower = false, upper = false, digits = false, signs = false, hex_only = true, hex_letters = false;

  int kinds() const { return int{lower} + int{upper} + int{digits}; }
  // Changing kind at least every third character, as random ones do.
  bool changing() const { return kinds() >= 2 && 3 * changes >= alnum; }
};

Shape shape_of(std::string_view v) {
  Shape s;
  int previous = -1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    const int kind = char_kind(c);
    if (kind < 0) {
      s.signs = true;
    } else {
      ++s.alnum;
      s.lower = s.lower || kind == 0;
      s.upper = s.upper || kind == 1;
      s.digits = s.digits || kind == 2;
      if (previous >= 0 && previous != kind) {
        // A capital opening the value opens a word.
        if (!(i == 1 && previous == 1)) ++s.changes;
        if (previous == 2 || kind == 2) ++s.crossings;
      }
      if (hex_digit(c)) {
        ++s.hex;
        s.hex_letters = s.hex_letters || kind != 2;
      } else {
        s.hex_only = false;
      }
    }
    previous = kind;
  }
  return s;
}

// Mixes kinds as random characters do, in no words of code.
bool mixed_at_random(std::string_view v) { return v.size() >= kRandomMin && shape_of(v).changing() && !code_words(v); }

// A name of code standing for the value: parts of letters, digits and "_"
// joined by dots ("process.env.TOKEN", "config.apiKey"), or one or more
// before a call or a subscript ("get_token(", "os.environ[", "env("). No
// part reads as random.
bool code_reference(std::string_view v) {
  std::size_t i = 0, parts = 0;
  for (;;) {
    const std::size_t begin = i;
    if (i >= v.size() || !(letter(v[i]) || v[i] == '_')) return false;
    while (i < v.size() && (credential_alnum(v[i]) || v[i] == '_')) ++i;
    if (mixed_at_random(v.substr(begin, i - begin))) return false;
    ++parts;
    if (i == v.size()) return parts >= 2;
    if (v[i] == '(' || v[i] == '[') return true;
    if (v[i] != '.') return false;
    ++i;
  }
}

// The value's shape is a secret's (see control_find_named_secrets).
bool random_shape(std::string_view v) {
  const Shape s = shape_of(v);
  const bool words = code_words(v);
  if (!words && s.changing()) {
    if (v.size() >= kRandomMin) return true;
    if (v.size() >= kSignedMin && (s.lower || s.upper) && s.digits && s.signs) return true;
  }
  if (v.size() < kLongMin) return false;
  if (s.hex_only && s.hex >= kLongMin && s.hex_letters && s.digits) return true;
  if (s.crossings >= kCrossings) return true;
  // Its runs of letters and digits, one by one.
  for (std::size_t i = 0; i < v.size();) {
    std::size_t end = i;
    while (end < v.size() && credential_alnum(v[end])) ++end;
    const std::string_view run = v.substr(i, end - i);
    if (run.size() >= kRandomMin && shape_of(run).kinds() >= 2 && (!words || run.size() >= kKeyRun)) return true;
    i = end + 1;
  }
  return false;
}

// A reference to a secret kept elsewhere, or a mark standing for one.
bool reference_or_placeholder(std::string_view v) {
  const char c = v.front();
  return c == '$' || c == '%' || c == '{' || c == '<' || code_reference(v);
}

// One word of a value reads as a secret.
bool secret_word(std::string_view v) {
  // The shape first: most words fail it at once.
  if (v.empty() || !random_shape(v) || reference_or_placeholder(v) || ordinary_word(v)) return false;
  // An address: its password is read as one of its own.
  return v.find("://") == std::string_view::npos;
}

// A value found after a name.
struct Value {
  CredentialSpan span;
  std::size_t past = 0;  // where its reading stopped: past its closing quote, or its end
  bool quoted = false;
  bool cut = false;  // read to kValueRead only
};

class NamedReading {
 public:
  explicit NamedReading(std::string_view text) : text_(text) {}

  // After a name [begin, end) holding a secret word: its sign and value.
  // Where the reading goes on: past what was found, else past the name.
  std::size_t after_name(std::size_t begin, std::size_t end, std::vector<NamedSecret>& found) const {
    std::size_t i = end;
    // A quoted name's closing quote, a subscript's bracket: "token": or env["TOKEN"] =
    if (i < text_.size() && quote(text_[i])) ++i;
    if (i < text_.size() && text_[i] == ']') ++i;
    bool line_feed = false;
    i = skip_blanks(i, line_feed);
    if (i >= text_.size() || (text_[i] != ':' && text_[i] != '=')) return end;
    const char sign = text_[i];
    const char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
    if (next == sign) return end;  // "::" a scope, "==" a comparison
    i += (sign == ':' && next == '=') || (sign == '=' && next == '>') ? 2 : 1;
    const bool signed_on_its_line = !line_feed;
    i = skip_blanks(i, line_feed);
    // "TOKEN=" closing its line, then "API_KEY=...": a setting of its own.
    if (signed_on_its_line && line_feed && opens_setting(i)) return end;
    if (holds_word(text_.substr(begin, end - begin), "cookie")) {
      if (const auto past = cookie_pairs(begin, i, found)) return *past;
    }
    auto value = value_at(i);
    if (value && !value->quoted && scheme(*value) && value->past < text_.size() &&
        blank_at(text_, value->past) > 0) {
      bool same_line = true;
      value = value_at(skip_blanks(value->past, same_line));
    }
    if (!value || !secret(*value)) return end;
    const CredentialSpan span = read_on(*value);
    found.push_back({begin, span});
    return span.end;
  }

  // After a scheme [begin, end) and its "://": the address's password.
  std::size_t after_scheme(std::size_t begin, std::size_t end, std::vector<NamedSecret>& found) const {
    const std::size_t host = end + 3;
    std::size_t i = host, at_sign = std::string_view::npos;
    while (i < text_.size() && !authority_end(text_[i])) {
      if (text_[i] == '@') at_sign = i;
      ++i;
    }
    if (at_sign == std::string_view::npos) return host;
    const std::size_t colon = text_.substr(host, at_sign - host).find(':');
    if (colon == std::string_view::npos) return host;
    const CredentialSpan password{host + colon + 1, at_sign};
    const std::string_view v = text_.substr(password.begin, password.end - password.begin);
    if (v.empty() || reference_or_placeholder(v) || ordinary_word(v)) return host;
    found.push_back({begin, password});
    return password.end;
  }

 private:
  std::size_t skip_blanks(std::size_t at, bool& line_feed) const { return past_blanks(text_, at, line_feed); }

  // A name and its sign stand at `at`.
  bool opens_setting(std::size_t at) const {
    std::size_t k = at;
    while (k < text_.size() && name_char(text_[k])) ++k;
    return k > at && k < text_.size() && (text_[k] == '=' || text_[k] == ':');
  }

  static bool authority_end(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || quote(c);
  }

  bool unquoted_end(std::size_t at) const {
    switch (text_[at]) {
      case '\n':
      case '"':
      case '\'':
      case '`':
      case ',':
      case ';':
      case ')':
      case ']':
      case '}': return true;
      // An address's next parameter ("&state=..."); a password may hold one.
      case '&': return opens_setting(at + 1);
      default: return blank_at(text_, at) > 0;
    }
  }

  // The value at `at`: inside its quotes on its line, or a word up to its
  // end, a sentence's closing marks left out.
  std::optional<Value> value_at(std::size_t at) const {
    if (at >= text_.size() || text_[at] == '\n') return std::nullopt;
    std::size_t begin = at;
    if (quote(text_[at])) {
      std::size_t k = at + 1;
      while (k < text_.size() && k - at <= kValueRead && text_[k] != text_[at] && text_[k] != '\n') ++k;
      if (k < text_.size() && text_[k] == text_[at]) return Value{{at + 1, k}, k + 1, true, false};
      begin = at + 1;  // never closed: a word
    }
    std::size_t k = begin;
    while (k < text_.size() && k - begin < kValueRead && !unquoted_end(k)) ++k;
    const bool cut = k < text_.size() && !unquoted_end(k);
    std::size_t end = k;
    while (end > begin && std::string_view(".:!?").find(text_[end - 1]) != std::string_view::npos) --end;
    return Value{{begin, end}, k, false, cut};
  }

  // The span of a secret value read whole.
  CredentialSpan read_on(const Value& value) const {
    CredentialSpan span = value.span;
    if (value.cut) {
      while (span.end < text_.size() && !unquoted_end(span.end)) ++span.end;
    }
    return span;
  }

  std::string_view text_of(const Value& value) const {
    return text_.substr(value.span.begin, value.span.end - value.span.begin);
  }

  bool scheme(const Value& value) const {
    const std::string_view v = text_of(value);
    return std::ranges::any_of(kSchemes,
                               [&](std::string_view s) { return std::ranges::equal(v, s, {}, ascii_fold); });
  }

  // A quoted value may hold blanks ("Bearer ..."): one of its words is enough.
  bool secret(const Value& value) const {
    std::string_view v = text_of(value);
    if (!value.quoted) return secret_word(v);
    while (!v.empty()) {
      const std::size_t blank = std::min(v.find_first_of(" \t"), v.size());
      if (secret_word(v.substr(0, blank))) return true;
      v.remove_prefix(std::min(blank + 1, v.size()));
    }
    return false;
  }

  // A cookie's "name=value" pairs from `at`, separated by ";": each value
  // that reads as a secret is one, named by the header first, then by its
  // own name. Where the reading goes on (past the pairs, all judged), or
  // nothing when no pair opens there.
  std::optional<std::size_t> cookie_pairs(std::size_t header, std::size_t at,
                                          std::vector<NamedSecret>& found) const {
    std::size_t k = at;
    bool any = false, pairs = false;
    for (;;) {
      const std::size_t key = k;
      while (k < text_.size() && name_char(text_[k])) ++k;
      if (k == key || k >= text_.size() || text_[k] != '=') break;
      pairs = true;
      const auto value = value_at(k + 1);
      if (!value) {
        ++k;
        break;
      }
      k = value->past;
      if (secret(*value)) {
        const CredentialSpan span = read_on(*value);
        found.push_back({any ? key : header, span});
        any = true;
        k = std::max(k, span.end);
      }
      while (k < text_.size() && blank_at(text_, k) > 0) k += blank_at(text_, k);
      if (k >= text_.size() || text_[k] != ';') break;
      ++k;
      while (k < text_.size() && blank_at(text_, k) > 0) k += blank_at(text_, k);
    }
    if (!pairs) return std::nullopt;
    return k;
  }

  std::string_view text_;
};

// The bytes of the blank that ends at `at`, 0 when none (blank_at read
// backwards).
std::size_t blank_before(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  if (blank_at(text, at - 1) == 1) return 1;
  if (at >= 2 && blank_at(text, at - 2) == 2) return 2;
  if (at >= 3 && blank_at(text, at - 3) == 3) return 3;
  return 0;
}

// Every name stands before a sign, so the reading goes from sign to sign
// (rare in prose) and reads each name backwards from its sign: its blanks,
// one line feed among them, a subscript's bracket and a quote closing it,
// then its characters. A name opens with a letter, a digit or "_": not with
// the dots of a row's filler ("Accept: ...... Authorization:") nor a flag's
// dashes. A scheme stands right before its "://".
std::vector<NamedSecret> all_named_secrets(std::string_view text) {
  std::vector<NamedSecret> found;
  const NamedReading reading(text);
  std::size_t floor = 0;  // names start past what was read
  std::size_t colon = text.find(':'), equals = text.find('=');
  while (colon != std::string_view::npos || equals != std::string_view::npos) {
    const std::size_t sign = std::min(colon, equals);
    const bool scheme = text[sign] == ':' && text.substr(sign, 3) == "://";
    std::size_t end = sign;
    if (!scheme) {
      bool line_feed = false;
      for (std::size_t n; (n = blank_before(text, end)) > 0 || (end > 0 && text[end - 1] == '\n' && !line_feed);) {
        if (n == 0) line_feed = true;
        end -= n == 0 ? 1 : n;
      }
      if (end > 0 && text[end - 1] == ']') --end;
      if (end > 0 && quote(text[end - 1])) --end;
    }
    std::size_t begin = end;
    while (begin > floor && name_char(text[begin - 1])) --begin;
    while (begin < end && (text[begin] == '.' || text[begin] == '-')) ++begin;
    std::size_t next = 0;
    if (begin < end) {
      // "$TOKEN", "${TOKEN}": a reference, whatever follows it.
      const bool referenced =
          begin > 0 && (text[begin - 1] == '$' || (text[begin - 1] == '{' && begin > 1 && text[begin - 2] == '$'));
      if (scheme) {
        // A scheme's parts joined by "+" ("mongodb+srv://"), after what was found.
        std::size_t first = begin;
        while (first >= floor + 2 && text[first - 1] == '+' && name_char(text[first - 2])) {
          first -= 2;
          while (first > floor && name_char(text[first - 1])) --first;
        }
        next = reading.after_scheme(first, end, found);
      } else if (!referenced && names_secret(text.substr(begin, end - begin))) {
        next = reading.after_name(begin, end, found);
      }
    }
    floor = std::max({floor, next, sign + 1});
    if (colon < floor) colon = text.find(':', floor);
    if (equals < floor) equals = text.find('=', floor);
  }
  return found;
}

}  // namespace
}  // namespace named_secret_reading

namespace credential_detail {

std::vector<CredentialSpan> secret_value_lines(std::string_view text) {
  std::vector<CredentialSpan> found;
  for (const PasswordValue& p : control_find_password_values(text)) found.push_back({p.name, p.value.end});
  const std::size_t passwords = found.size();
  for (const NamedSecret& s : control_find_named_secrets(text)) found.push_back({s.name, s.value.end});
  if (passwords == 0 || passwords == found.size()) return found;
  return control_merged_spans(std::move(found));
}

}  // namespace credential_detail

std::vector<NamedSecret> control_find_named_secrets(std::string_view text) {
  return named_secret_reading::all_named_secrets(text);
}

}  // namespace corvane
