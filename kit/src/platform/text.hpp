#pragma once
// Unicode text helpers on ICU: decoding, White_Space trimming, full case
// mapping. Texts are UTF-8 std::strings throughout the program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Invalid UTF-8 sequences become U+FFFD.
std::string text_utf8_lossy(std::string_view bytes);
bool text_is_valid_utf8(std::string_view bytes);
// Characters with the Unicode White_Space property.
bool text_is_white_space(char32_t cp);
// Removes White_Space characters at both ends (input taken as UTF-8).
std::string text_trim_ws(std::string_view text);
// The same, as a view into `text` (no copy).
std::string_view text_trim_ws_view(std::string_view text);
// The words of a text split at runs of White_Space characters (UTF-8); no
// empty word.
std::vector<std::string_view> text_split_ws(std::string_view text);
// Full Unicode case mapping (root locale).
std::string text_to_lower(std::string_view text);
std::string text_to_upper(std::string_view text);
// ASCII letters only.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// The lines of a text split at line feeds, a carriage return before a feed
// removed; a final feed starts no empty line and an empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

// Number of Unicode scalar values.
std::size_t text_char_count(std::string_view text);
// Columns a terminal gives the text: 2 for each East Asian wide or fullwidth
// character, 0 for combining marks, format and control characters and the
// other zero-width ones, 1 for any other (an invalid sequence included).
std::size_t text_display_width(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view text_utf8_prefix(std::string_view text, std::size_t max_bytes);
// The first n characters (Unicode scalar values) of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);

// The identifier rule of every record id shown or stored: ASCII letters,
// digits and - _ . : kept in order, anything else dropped, at most `maximum`
// kept. The result may be empty.
bool is_identifier_char(char c);
std::string keep_identifier_chars(std::string_view text, std::size_t maximum);
// The same rule applied to `text` itself, without allocating.
void keep_identifier_chars_in_place(std::string& text, std::size_t maximum);

// What text_strip_terminal_controls counts against its bound.
enum class TextBound { bytes, chars };

struct StrippedText {
  std::string text;
  // The bound was reached and the rest of the input left unread.
  bool bounded = false;
};

// Terminal output made plain: an ESC drops everything up to and including the
// next character in 0x40..0x7E, C0 and C1 controls other than newline and tab
// are dropped, invalid UTF-8 becomes U+FFFD. Stops as soon as the kept text
// holds `limit` bytes or characters.
StrippedText text_strip_terminal_controls(std::string_view raw, std::size_t limit, TextBound unit);

// An unsigned decimal: an optional leading "+" then one or more ASCII digits,
// nothing else (no blank), value in range. Anything else gives nothing.
std::optional<std::uint64_t> text_parse_u64(std::string_view text);
std::optional<std::uint32_t> text_parse_u32(std::string_view text);

}  // namespace corvane
