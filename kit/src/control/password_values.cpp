#include "control/credentials.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "control/credential_detail.hpp"
#include "control/screen_words.hpp"

namespace corvane {

using namespace credential_detail;

namespace {

// A password's name: lower-case ASCII, one blank standing for any run of
// blanks. "pwd" is a word of its own too (the shell's), so only an "=" just
// after it, blanks aside, makes it a name.
struct PasswordName {
  std::string_view words;
  bool sign_only = false;
};
constexpr PasswordName kPasswordNames[] = {{"password"}, {"passwd"}, {"pwd", true}, {"mot de passe"}};

// A sentence may set a few words between the name and its sign ("Le mot de
// passe administrateur est : ..."); a longer run is no such word.
constexpr std::size_t kPasswordWordsBetween = 4;
constexpr std::size_t kPasswordWordMax = 40;
// A value shorter than this is a word of the sentence, whatever it holds.
constexpr std::size_t kPasswordValueMin = 6;
// Credential characters alone, this many read as random.
constexpr std::size_t kPasswordRandomMin = 20;
// No word of a language runs this long: a longer value is one whatever it is.
constexpr std::size_t kPasswordValueLong = 64;

// Verbs that stand as a password's sign in a sentence: "Le mot de passe
// est ...", "The password is ...".
constexpr std::string_view kPasswordVerbs[] = {"est", "reste", "sera", "\xC3\xA9tait", "is", "was", "remains"};

bool password_verb(std::string_view word) {
  return std::ranges::any_of(kPasswordVerbs, [&](std::string_view verb) {
    return std::ranges::equal(word, verb, {}, ascii_fold);
  });
}

// Reads one password's name, its sign and its value from a given start.
// Between the name and the value, the blanks may hold one line feed in all:
// a line broken there, not a paragraph.
class PasswordReading {
 public:
  explicit PasswordReading(std::string_view text) : text_(text) {}

  // The value that follows the name `name` standing at `at`.
  std::optional<CredentialSpan> value_after(std::size_t at, const PasswordName& name) {
    line_feed_ = false;
    std::size_t i = name_end(at, name.words);
    if (i == std::string_view::npos) return std::nullopt;
    // A quote or an emphasis closing the name: "password": or **Mot de passe** :
    while (i < text_.size() && (text_[i] == '"' || text_[i] == '\'' || text_[i] == '*' || text_[i] == '`')) ++i;
    std::size_t sign = std::string_view::npos;
    for (std::size_t words = 0;; ++words) {
      const std::size_t past = skip_blanks(i);
      if (past < text_.size() && (text_[past] == '=' || (!name.sign_only && text_[past] == ':'))) {
        sign = past;
        break;
      }
      if (name.sign_only || words == kPasswordWordsBetween || past == i) return std::nullopt;
      std::size_t end = past;
      while (end < text_.size() && end - past <= kPasswordWordMax && word_char(text_[end]) &&
             blank_at(text_, end) == 0) {
        ++end;
      }
      if (end == past || end - past > kPasswordWordMax) return std::nullopt;
      i = end;
      if (password_verb(text_.substr(past, end - past))) {
        if (auto value = value_after_verb(i)) return value;
      }
    }
    return value_at(skip_blanks(sign + 1));
  }

 private:
  static bool word_char(char c) {
    return credential_alnum(c) || c == '-' || c == '\'' || c == '(' || c == ')' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  bool value_end_at(std::size_t at) const {
    return at >= text_.size() || text_[at] == '\n' || blank_at(text_, at) > 0;
  }

  std::size_t skip_blanks(std::size_t at) { return past_blanks(text_, at, line_feed_); }

  // The end of the name `words` at `at`, or npos. The name ends a word.
  std::size_t name_end(std::size_t at, std::string_view words) {
    for (const char w : words) {
      if (w == ' ') {
        const std::size_t past = skip_blanks(at);
        if (past == at) return std::string_view::npos;
        at = past;
      } else if (at >= text_.size() || ascii_fold(text_[at]) != w) {
        return std::string_view::npos;
      } else {
        ++at;
      }
    }
    return at < text_.size() && credential_alnum(text_[at]) ? std::string_view::npos : at;
  }

  // The value after a verb ending at `at` that stands as the sign ("Le mot
  // de passe est Xk9mP2qL"), unless a sign follows the verb ("est : ..."):
  // one that reads as no word of the sentence nor a number ("est trop
  // court"). When there is none, the verb was a word between and the line
  // feed it passed is still to come.
  std::optional<CredentialSpan> value_after_verb(std::size_t at) {
    const bool line_feed = line_feed_;
    const std::size_t past = skip_blanks(at);
    if (past < text_.size() && text_[past] != '=' && text_[past] != ':') {
      const auto value = value_at(past);
      if (value && !ordinary_word(text_.substr(value->begin, value->end - value->begin))) return value;
    }
    line_feed_ = line_feed;
    return std::nullopt;
  }

  // The value word opening at `begin`: inside its quotes when quoted, else
  // up to the next blank. Nothing when it is a word of plain language.
  std::optional<CredentialSpan> value_at(std::size_t begin) const {
    if (value_end_at(begin)) return std::nullopt;
    std::size_t end = begin;
    // Only as far as needed to judge it: a longer word is a value, read whole.
    while (!value_end_at(end) && end - begin <= kPasswordValueLong) ++end;
    CredentialSpan value{begin, end};
    const char open = text_[begin];
    if (open == '"' || open == '\'' || open == '`') {
      const std::size_t close = text_.substr(begin + 1, end - begin - 1).find(open);
      if (close != std::string_view::npos) value = {begin + 1, begin + 1 + close};
    }
    std::string_view core = text_.substr(value.begin, value.end - value.begin);
    while (!core.empty() && std::string_view("\"'`*([<").find(core.front()) != std::string_view::npos) {
      core.remove_prefix(1);
    }
    while (!core.empty() && std::string_view("\"'`*)]>.,;:!?").find(core.back()) != std::string_view::npos) {
      core.remove_suffix(1);
    }
    if (core.empty()) return std::nullopt;
    if (web_address(core) || (core.size() <= kPasswordValueLong && !random_looking(core))) return std::nullopt;
    if (value.end == end) {
      while (!value_end_at(value.end)) ++value.end;
    }
    return value;
  }

  // Where to change it ("Mot de passe : https://..."), not what it is.
  static bool web_address(std::string_view core) {
    const auto opens = [&](std::string_view scheme) {
      return core.size() > scheme.size() && std::ranges::equal(core.substr(0, scheme.size()), scheme, {}, ascii_fold);
    };
    return opens("http://") || opens("https://");
  }

  // Not a word of a sentence, nor code that fetches the password: letters
  // mixed with digits or with signs that neither words (hyphen, apostrophe)
  // nor code references ("os.environ[...]", "${...}", "self.password()")
  // hold, case changing inside a long word of letters, or a long run of
  // credential characters.
  static bool random_looking(std::string_view core) {
    if (core.size() < kPasswordValueMin) return false;
    constexpr std::string_view kPlainSigns = "-'._()[]{}\"$/";
    bool letters = false, digits = false, signs = false, inner_capital = false, only_letters = true, key_chars = true;
    for (std::size_t i = 0; i < core.size(); ++i) {
      const char c = core[i];
      const bool lower = c >= 'a' && c <= 'z';
      const bool upper = c >= 'A' && c <= 'Z';
      letters = letters || lower || upper;
      digits = digits || (c >= '0' && c <= '9');
      signs = signs || (!credential_alnum(c) && static_cast<unsigned char>(c) < 0x80 &&
                        kPlainSigns.find(c) == std::string_view::npos);
      inner_capital = inner_capital || (upper && i > 0 && core[i - 1] >= 'a' && core[i - 1] <= 'z');
      only_letters = only_letters && (lower || upper);
      key_chars = key_chars && credential_char(c);
    }
    return (letters && (digits || signs)) || (inner_capital && only_letters && core.size() >= 8) ||
           (key_chars && core.size() >= kPasswordRandomMin);
  }

  std::string_view text_;
  bool line_feed_ = false;
};

}  // namespace

namespace credential_detail {

std::size_t past_blanks(std::string_view text, std::size_t at, bool& line_feed) {
  while (at < text.size()) {
    if (text[at] == '\n' && !line_feed) {
      line_feed = true;
      ++at;
      continue;
    }
    const std::size_t n = blank_at(text, at);
    if (n == 0) break;
    at += n;
  }
  return at;
}

std::size_t blank_at(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == ' ' || c == '\t' || c == '\r') return 1;
  if (c != '\xC2' && c != '\xE2') return 0;
  if (text.substr(at, 2) == "\xC2\xA0") return 2;
  if (text.substr(at, 3) == "\xE2\x80\xAF") return 3;
  return 0;
}

}  // namespace credential_detail

std::vector<PasswordValue> control_find_password_values(std::string_view text) {
  std::vector<PasswordValue> found;
  PasswordReading reading(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = ascii_fold(text[i]);
    if ((c != 'p' && c != 'm') || (i > 0 && credential_alnum(text[i - 1]))) continue;
    for (const PasswordName& name : kPasswordNames) {
      if (name.words[0] != c) continue;
      if (const auto value = reading.value_after(i, name)) {
        found.push_back({i, *value});
        // On from the value's end: what a value holds names nothing.
        i = value->end - 1;
        break;
      }
    }
  }
  return found;
}

}  // namespace corvane
