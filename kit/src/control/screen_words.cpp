#include "control/screen_words.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "control/credential_detail.hpp"

namespace corvane::credential_detail {

namespace {

// Lower case 0, capitals 1, digits 2; anything else -1.
int char_kind(char c) { return (c >= 'a' && c <= 'z') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2 : -1; }

// How a run mixes lower case, capitals and digits: how many of them it
// holds, of which kinds, and how often one follows another of another kind
// (a capital opening a word, "Garde", counts no change).
struct Mix {
  std::size_t count = 0, changes = 0;
  std::array<bool, 3> kinds{};
  std::size_t kind_count() const { return static_cast<std::size_t>(std::ranges::count(kinds, true)); }
  // Changing at least every third character, as random characters do.
  bool changing() const { return 3 * changes >= count; }
};

Mix mix_of(std::string_view run) {
  Mix mix;
  int previous = -1;
  for (const char c : run) {
    const int kind = char_kind(c);
    if (kind >= 0) {
      ++mix.count;
      mix.kinds[static_cast<std::size_t>(kind)] = true;
      mix.changes += previous >= 0 && previous != kind;
    }
    previous = kind;
  }
  if (run.size() >= 2 && char_kind(run[0]) == 1 && char_kind(run[1]) == 0) --mix.changes;
  return mix;
}

// Reads as random: letters of both cases and digits, mixed through it, as
// a key's tail does and a name in capitals, a size or a year does not.
bool reads_random(std::string_view run) {
  const Mix mix = mix_of(run);
  return mix.kind_count() == 3 && mix.changing();
}

// A long run of hexadecimal digits, letters and digits both: a key or a
// digest written in hexadecimal.
bool reads_hexadecimal(std::string_view run) {
  std::size_t count = 0;
  bool letter = false, digit = false;
  for (const char c : run) {
    if (!credential_alnum(c)) continue;
    if (!hex_digit(c)) return false;
    ++count;
    letter = letter || c > '9';
    digit = digit || c <= '9';
  }
  return count >= 32 && letter && digit;
}

// The shortest run of credential characters taken for the tail of a key cut
// at the screen's top: a shorter piece of a key tells nothing of it.
constexpr std::size_t kCutKeyMin = 12;
// The shortest tail of an "sk-" key.
constexpr std::size_t kSkTailMin = 20;
// A Slack webhook's secret, its address's last part.
constexpr std::size_t kWebhookSecret = 24;

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The tail of a webhook's address cut inside its path's ids: what is left of
// them (capitals and digits, each closed by "/"), then its secret of 24
// letters and digits, whatever their mix, closing the address.
std::optional<std::size_t> cut_webhook_tail_end(std::string_view text, std::size_t at) {
  std::size_t i = at, slash = std::string_view::npos;
  while (i < text.size() && (upper_or_digit(text[i]) || text[i] == '/')) {
    if (text[i] == '/') slash = i;
    ++i;
  }
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t end = slash + 1;
  while (end < text.size() && credential_alnum(text[end])) ++end;
  if (end - slash - 1 != kWebhookSecret || (end < text.size() && text[end] == '/')) return std::nullopt;
  return end;
}

// Capitals and digits only, mixed through it: an access key id's tail.
bool reads_key_id(std::string_view run) {
  const Mix mix = mix_of(run);
  return !mix.kinds[0] && mix.kind_count() == 2 && mix.changing();
}

// The longest word of a slug ("anticonstitutionnellement" has 25 letters).
constexpr std::size_t kWordMax = 30;

// A word of a path or a name, not a run of a key: letters in one case,
// capitalised, or changing case once or twice ("macOS", "iPhone"); digits;
// a short mix of both ("v2", "Q3", "ext4", "160x80", "i18n"). Its changes
// between lower case, capitals and digits, when it is one.
std::optional<std::size_t> word_changes(std::string_view word) {
  if (word.size() > kWordMax || !std::ranges::all_of(word, [](char c) { return char_kind(c) >= 0; })) {
    return std::nullopt;
  }
  const std::size_t changes = mix_of(word).changes;
  if (changes > 1 && (changes > 3 || word.size() > 10)) return std::nullopt;
  return changes;
}

// A slug's words (word_changes), joined by hyphens or underscores, two
// words at least, that do not read as random all through (a key's letters
// and digits change every other character or so, a slug's seldom).
bool slug(std::string_view tail) {
  if (!tail.empty() && (tail.back() == '-' || tail.back() == '_')) tail.remove_suffix(1);
  std::size_t words = 0, letters_digits = 0, changes = 0;
  while (!tail.empty()) {
    const std::size_t end = tail.find_first_of("-_");
    const std::string_view word = tail.substr(0, end);
    const auto word_changed = word_changes(word);
    if (word.empty() || !word_changed) return false;
    ++words;
    letters_digits += word.size();
    changes += *word_changed;
    tail.remove_prefix(end == std::string_view::npos ? tail.size() : end + 1);
  }
  return words >= 2 && 3 * changes < letters_digits;
}

}  // namespace

std::optional<std::size_t> cut_credential_end(std::string_view text, std::size_t at) {
  if (auto end = cut_address_end(text, at)) return end;
  if (auto end = cut_webhook_tail_end(text, at)) return end;
  std::size_t end = at;
  while (end < text.size() && credential_char(text[end])) ++end;
  const std::string_view run = text.substr(at, end - at);
  if (run.size() >= kCutKeyMin && (reads_random(run) || reads_hexadecimal(run) || reads_key_id(run))) return end;
  // A token's parts, the cut before or inside one: read past their dots,
  // and each part alone (a token's ids, then its secret).
  std::size_t begin = at;
  while (begin < text.size() && text[begin] == '.') ++begin;
  end = begin;
  while (end < text.size() && (credential_char(text[end]) || text[end] == '.')) ++end;
  while (end > begin && text[end - 1] == '.') --end;  // a sentence's full stop
  const auto random = [](std::string_view part) {
    return part.size() >= kCutKeyMin && (reads_random(part) || reads_key_id(part));
  };
  std::string_view parts = text.substr(begin, end - begin);
  if (random(parts)) return end;
  while (!parts.empty()) {
    const std::size_t part = std::min(parts.find_first_of("-_."), parts.size());
    if (random(parts.substr(0, part))) return end;
    parts.remove_prefix(std::min(part + 1, parts.size()));
  }
  return std::nullopt;
}

bool slug_opening(std::string_view word) {
  constexpr std::string_view prefix = "sk-";
  return word.starts_with(prefix) && word.size() >= prefix.size() + kSkTailMin && slug(word.substr(prefix.size()));
}

namespace {

// Punctuation that opens or closes a word of a sentence, quotes and
// guillemets among them.
constexpr std::string_view kOpeningMarks[] = {"(", "[", "{", "\"", "'", "`", "*", "<", "\u00AB", "\u201C", "\u2018"};
constexpr std::string_view kClosingMarks[] = {".", ",", ";", ":", "!", "?", ")", "]", "}", "\"", "'", "`",
                                              "*", ">", "\u00BB", "\u201D", "\u2019", "\u2026"};

std::string_view strip_marks(std::string_view word) {
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view mark : kOpeningMarks) {
      if (word.starts_with(mark)) {
        word.remove_prefix(mark.size());
        more = true;
      }
    }
    for (const std::string_view mark : kClosingMarks) {
      if (word.ends_with(mark)) {
        word.remove_suffix(mark.size());
        more = true;
      }
    }
  }
  return word;
}

// One part of a word: digits alone, or letters in one case or capitalised.
bool plain_part(std::string_view part) {
  if (part.empty()) return false;
  std::size_t lower = 0, upper = 0, digits = 0, cased = 0;
  bool capitalised = true;
  for (const char c : part) {
    const int kind = char_kind(c);
    if (kind < 0 && static_cast<unsigned char>(c) < 0x80) return false;
    lower += kind == 0;
    digits += kind == 2;
    if (kind == 1) {
      ++upper;
      capitalised = capitalised && cased == 0;
    }
    cased += kind == 0 || kind == 1;
  }
  if (digits > 0) return cased == 0;
  return upper == 0 || lower == 0 || capitalised;
}

// The bytes of what joins two parts of a word at its start: an apostrophe
// (the typographic one too), a hyphen, a dot or a comma; 0 when none.
std::size_t joint_size(std::string_view rest) {
  if (rest.starts_with("\u2019")) return 3;
  const char c = rest.front();
  return c == '\'' || c == '-' || c == '.' || c == ',' ? 1 : 0;
}

}  // namespace

bool ordinary_word(std::string_view word) {
  word = strip_marks(word);
  if (std::ranges::none_of(word, credential_alnum)) return true;
  for (;;) {
    std::size_t end = 0, joint = 0;
    while (end < word.size() && (joint = joint_size(word.substr(end))) == 0) ++end;
    if (!plain_part(word.substr(0, end))) return false;
    if (end == word.size()) return true;
    word.remove_prefix(end + joint);
  }
}

}  // namespace corvane::credential_detail
