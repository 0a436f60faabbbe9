#pragma once
// What the readers of credentials share inside this module: the characters
// of the table's shapes, the words each screen takes for a credential's
// name, the shapes cut at a row's edge, and the marking of rows.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "control/credentials.hpp"

namespace corvane::credential_detail {

constexpr char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool credential_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool base64_char(char c) { return credential_alnum(c) || c == '+' || c == '/' || c == '='; }
// A character of some key's tail: base64 in either alphabet.
constexpr bool credential_char(char c) { return base64_char(c) || c == '-' || c == '_'; }

// The bytes of the blank at `at`, 0 when none: blank, tab, carriage return,
// and the no-break spaces French sets before its colon.
std::size_t blank_at(std::string_view text, std::size_t at);
// Past the blanks at `at`, and one line feed among them in all (`line_feed`
// tells whether one was passed already): a line broken there, not a
// paragraph.
std::size_t past_blanks(std::string_view text, std::size_t at, bool& line_feed);

// The words of one screen (see CredentialWords), lower-case ASCII.
std::span<const std::string_view> credential_words(CredentialWords words);
// `word` stands at `at`, ASCII letters compared without case; a word opening
// with a letter or digit must open a word of the text too.
bool word_at(std::string_view text, std::size_t at, std::string_view word);

// The end of an address of the table whose opening was cut away (a screen's
// top cut it inside its host name or its path), when `at` opens what is
// left of it: the rest of its prefix, then its tail.
std::optional<std::size_t> cut_address_end(std::string_view text, std::size_t at);

// The word (the last of a row that the screen's edge cut) opens a
// credential that may run on past the cut: a shape's prefix followed by
// nothing but its tail's characters, an address of the table cut inside
// its host name or path, or a name of the Answer words waiting for its
// value. What is complete is found by the table itself; this is what the
// table cannot know from one side of a cut.
bool credential_opening(std::string_view word);
// The word ends with a name whose value the next row may hold
// ("Authorization:", "Bearer"): the part of credential_opening that names.
bool credential_name_opening(std::string_view word);

// Every password's name and every named secret's (control_find_password_values,
// control_find_named_secrets) with its value, from the name's first byte to
// the value's last, in order, those that overlap made one ("DB_PASSWORD=..."
// is both); a value on the line after "NAME=" makes one span over the line
// feed.
std::vector<CredentialSpan> secret_value_lines(std::string_view text);

// One row of a text, in bytes: [begin, end), its line feed left out.
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Marks every row that holds a part of one of `spans`. Both lists are in
// order, so one walk does it.
void mark_rows(std::span<const CredentialSpan> spans, std::span<const RowRange> rows, std::vector<bool>& dropped);

// The lines of `written` to drop, each row a line of its own: those holding
// a credential or a part of one, a password's name or value, a named
// secret's name or value, or a name of the Answer words.
std::vector<bool> credential_lines(std::string_view written, std::span<const RowRange> rows);

}  // namespace corvane::credential_detail
