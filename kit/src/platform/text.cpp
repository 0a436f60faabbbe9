/*
 * Decodes, trims, splits, case-maps, measures, cuts and parses UTF-8 text. Functions that need
 * whole characters step through the bytes with ICU's U8_NEXT or U8_PREV, which give a negative
 * code for an ill-formed sequence; the function then stops, treats it as an ordinary character or
 * puts U+FFFD in its place. Those that need just character boundaries test for continuation bytes
 * (10xxxxxx) and decode nothing. Results typed as string_view point into the caller's text, so
 * that text must outlive them. No state is kept between calls.
 */
#include "platform/text.hpp"
#include "platform/text_chars.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvane {

std::string text_utf8_lossy(std::string_view bytes) {
  if (text_is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    const int32_t start = i;
    // Moves i on by at least one byte even when the sequence is ill-formed, so the loop ends; each
    // such sequence yields one U+FFFD.
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

bool text_is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    // Thirty-two, then eight ASCII bytes at a time: most texts read here are
    // plain ASCII, some of them megabytes long (patches, page copies).
    while (n - i >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, s + i, sizeof words);
      // A byte above 0x7F has its top bit set, so one test of the OR covers all 32 bytes. On a hit
      // i stays put and the narrower steps below find the place.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) break;
      i += 32;
    }
    if (n - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool text_is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

namespace {
// ASCII White_Space: tab, line feed, vertical tab, form feed, carriage return, space.
bool ascii_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

std::string_view text_trim_ws_view(std::string_view text) {
  // Most texts start and end in ASCII: settle those without decoding.
  while (!text.empty() && ascii_ws(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && ascii_ws(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // A non-ASCII end may still be white space, such as U+00A0 or U+3000, so the text is then
  // decoded. The loops below test ASCII spaces again because removing such a character can uncover
  // one.
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                       static_cast<unsigned char>(text.back()) < 0x80)) {
    return text;
  }
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence is not white space: it ends the trimming and stays in the result.
    if (c < 0 || !text_is_white_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  int32_t end = n;
  // Stopping at begin keeps the length below from going negative; a text of white space alone has
  // begin equal to n and gives an empty view.
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (c < 0 || !text_is_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> text_split_ws(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  // Start of the open word, or -1 between words. For "ab c" it is 0 until the space at 2 pushes
  // "ab", then 3, and the tail "c" is pushed after the loop. Ill-formed bytes count as part of a
  // word.
  int32_t word = -1;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool space = c >= 0 && text_is_white_space(static_cast<char32_t>(c));
    if (space && word >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(at - word)));
      word = -1;
    } else if (!space && word < 0) {
      word = at;
    }
  }
  if (word >= 0) words.push_back(text.substr(static_cast<std::size_t>(word)));
  return words;
}

std::string text_trim_ws(std::string_view text) { return std::string(text_trim_ws_view(text)); }

namespace {

// `text` through one of ICU's root-locale full case mappings.
template <class Map>
std::string case_mapped(std::string_view text, Map map) {
  // The mapping works on UTF-16, so the text is converted both ways and ill-formed input comes
  // back as U+FFFD. The length can change: "ß" in upper case is "SS".
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// `text` with the ASCII letters from `from` shifted to the other case.
std::string ascii_case_shifted(std::string_view text, char from, char to) {
  std::string out(text);
  for (auto& c : out) {
    // Bytes of multi-byte characters fall outside the range whether char is signed or not, so they
    // pass through unchanged and the length stays the same.
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string text_to_lower(std::string_view text) {
  return case_mapped(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

std::string text_to_upper(std::string_view text) {
  return case_mapped(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string ascii_lower(std::string_view text) { return ascii_case_shifted(text, 'A', 'a'); }

std::string ascii_upper(std::string_view text) { return ascii_case_shifted(text, 'a', 'A'); }

std::size_t text_char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Counts the bytes that start a character: "é" is C3 A9 and counts once, as A9 is a
    // continuation byte.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

// Combining marks, format and control characters (a soft hyphen is shown
// all the same), and the Hangul vowels and final consonants that join the
// syllable before them.
bool zero_width(UChar32 c) {
  // Has to come before the category test, since U+00AD is itself a format character.
  if (c == 0xAD) return false;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR || type == U_CONTROL_CHAR ||
         (c >= 0x1160 && c <= 0x11FF);
}

}  // namespace

std::size_t text_display_width(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  std::size_t width = 0;
  for (int32_t i = 0; i < n;) {
    // Printable ASCII is one column without a lookup. Tab, newline and DEL are left to the
    // decoding path, where they count 0 as controls.
    if (s[i] >= 0x20 && s[i] < 0x7F) {
      ++width;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      ++width;
    } else if (!zero_width(c)) {
      const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
      width += east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
    }
  }
  return width;
}

std::string_view text_utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // If it continues a character, the cut moves back to that character's start: "aé" with a maximum
  // of 2 gives "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Checked at the start of the next character, so the last one kept has all its bytes: "éa"
    // with n of 1 returns at index 2.
    if (count == n) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

std::string keep_identifier_chars(std::string_view text, std::size_t maximum) {
  std::string out;
  for (char c : text) {
    if (out.size() >= maximum) break;
    if (is_identifier_char(c)) out += c;
  }
  return out;
}

void keep_identifier_chars_in_place(std::string& text, std::size_t maximum) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < maximum; ++i) {
    // kept is at most i, so a write can't overwrite a byte still to be read: "a/b" moves b to
    // index 1 and is resized to 2.
    if (is_identifier_char(text[i])) text[kept++] = text[i];
  }
  text.resize(kept);
}

StrippedText text_strip_terminal_controls(std::string_view raw, std::size_t limit, TextBound unit) {
  StrippedText out;
  const std::size_t per_unit = unit == TextBound::chars ? 4 : 1;
  // A UTF-8 character takes at most 4 bytes, hence the factor. This only sizes the buffer; the
  // bound itself is enforced in the loop.
  out.text.reserve((limit >= raw.size() ? raw.size() : std::min(raw.size(), limit * per_unit)) + 32);
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  const int32_t n = static_cast<int32_t>(raw.size());
  std::size_t chars = 0;
  bool in_escape = false;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // The state lasts until a closing character is found, so an ESC without one drops the rest of
    // the text.
    if (in_escape) {
      if (c >= 0x40 && c <= 0x7E) in_escape = false;
      continue;
    }
    if (c == 0x1B) {
      in_escape = true;
      continue;
    }
    const bool control = c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F));
    if (control && c != '\n' && c != '\t') continue;
    if (c < 0) {
      out.text += "\xEF\xBF\xBD";
    } else {
      out.text.append(raw.data() + start, static_cast<std::size_t>(i - start));
    }
    ++chars;
    // Tested after the append, so a character is kept whole and a byte limit can be passed by up
    // to 3 bytes: "abcé" with a limit of 4 keeps 5. Dropped characters don't count.
    if ((unit == TextBound::chars ? chars : out.text.size()) >= limit) {
      out.bounded = true;
      break;
    }
  }
  return out;
}

std::optional<std::uint64_t> text_parse_u64(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it is removed here; a second sign fails the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With the digits already checked, this catches overflow: 18446744073709551616 gives nothing
  // rather than a wrapped value.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> text_parse_u32(std::string_view text) {
  auto value = text_parse_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A carriage return goes only when a feed follows it: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::size_t text_tab_fields(std::string_view line, std::span<std::string_view> fields) {
  std::size_t count = 0;
  // An empty line still fills one empty field, and "a\tb\tc" cut into two gives "a" and "b".
  // Entries past the returned count are left as they were, so callers must check it, as
  // text_tab_rows does.
  while (count < fields.size()) {
    const auto tab = line.find('\t');
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line = line.substr(tab + 1);
  }
  return count;
}

// The caller must pass `at` below the text's size, as the first byte is read without a check.
TextChar text_char_at(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  // Reports one byte however many U8_NEXT passed over, so a caller that advances by this length
  // looks at the following byte next.
  if (c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - at};
}

// Mirror of text_char_at: `end` is one past the character wanted and must be above 0. For "aé"
// with an end of 3 it gives é and a length of 2.
TextChar text_char_before(std::string_view text, std::size_t end) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(s, 0, i, c);
  if (c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), end - static_cast<std::size_t>(i)};
}

// ICU counts letters and decimal digits of any script here, so an Arabic-Indic digit passes but
// "½" does not.
bool text_is_letter_or_digit(char32_t code) { return u_isalnum(static_cast<UChar32>(code)) != 0; }

}  // namespace corvane
