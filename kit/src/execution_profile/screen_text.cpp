/*
 * Splits and trims UTF-8 text into views of the caller's buffer, without copying characters.
 * Forward scans decode one code point at a time; trimming at the end steps back to a possible
 * start and decodes forward again from there. A malformed byte counts as a single character that
 * is not white space, so scans move on past it and trimming stops at it. The views are valid only
 * as long as the text they point into.
 */
#include "execution_profile/screen_text.hpp"

#include "platform/text.hpp"

namespace corvane {
namespace {

// The code point starting at `i` and its length; a broken sequence counts as
// one byte that is not white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // The lead byte's high bits give the length: 110 for two bytes, 1110 for three, 11110 for four.
  // Anything else, such as a stray continuation byte, gives 0.
  std::size_t n = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C2 A0 that
  // is 2 shifted to 0x80, plus 0x20, which makes U+00A0.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  len = n;
  return cp;
}

bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= 0x09 && b <= 0x0D);
  }
  return text_is_white_space(decode_at(s, i, len));
}

// Start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  // Needs `end` above zero. It steps back over at most three continuation bytes, as the longest
  // UTF-8 sequence has four.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::vector<std::string_view> screen_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last piece is always added, so empty text gives one empty line. A carriage return at
      // its end stays, since no line feed follows.
      lines.push_back(text.substr(start));
      return lines;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
}

std::string_view screen_trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t i = start_before(text, end);
    std::size_t len = 0;
    // The sequence must end exactly at `end`. With C2 A0 80 the start found is C2, whose blank
    // ends one byte early, so the stray 80 stops the trimming.
    if (!space_at(text, i, len) || i + len != end) break;
    end = i;
  }
  return text.substr(0, end);
}

std::string_view screen_trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!space_at(text, begin, len)) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view screen_trim(std::string_view text) { return screen_trim_end(screen_trim_start(text)); }

std::vector<std::string_view> screen_words(std::string_view text) {
  std::vector<std::string_view> words;
  // `word` is the start of the open word, or npos between words, so a run of blanks adds nothing.
  std::size_t i = 0, word = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 0;
    if (space_at(text, i, len)) {
      if (word != std::string_view::npos) words.push_back(text.substr(word, i - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string_view::npos) words.push_back(text.substr(word));
  return words;
}

}  // namespace corvane
