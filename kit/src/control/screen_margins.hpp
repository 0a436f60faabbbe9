#pragma once
// How a screen lays out an answer's rows: the margins a client draws beside
// its text (a gutter, a quote, a border, a frame, a code viewer's numbered
// gutter), found by where they stand rather than by what draws them, and
// the room each row leaves its text between them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::credential_detail {

// A blank of a screen's row.
constexpr bool screen_blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && screen_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A mark of a margin: the column it stands at and the character drawing it.
struct MarginMark {
  std::uint32_t column = 0;
  char32_t glyph = 0;
  bool operator==(const MarginMark&) const = default;
};

// Marks of one margin, nested ("> > ", a table inside a frame).
inline constexpr std::size_t kMarginMarksMax = 4;

struct MarginMarks {
  std::array<MarginMark, kMarginMarksMax> marks{};
  std::size_t count = 0;
  bool operator==(const MarginMarks& other) const;
};

// One row as the screen lays it out.
struct ScreenRow {
  std::size_t begin = 0;  // the row's text, in bytes of the row: inside its margins
  std::size_t end = 0;
  std::size_t room = 0;   // the columns its text may fill
  MarginMarks left;       // the margins taken off, from the outside in
  MarginMarks right;
  bool numbered = false;  // a number stands in its left margin (a new line of a file)
  bool has_margin() const { return left.count > 0 || right.count > 0; }
};

// The layout of rows shown on a screen `columns` wide. At the left a margin
// is blanks, an optional number followed by a blank, then one or more marks
// (characters that are no letter, digit or blank), each followed by a blank
// or the row's end; at the right the same mirrored, without a number. A
// margin is the screen's only where its marks stand at the same columns, in
// the same characters, on a neighbouring row (the number may change or be
// blank), or where one row stands between two marks of the same character
// (a frame one row high). Whatever draws it: bullets, a diff's signs or
// code are taken for a margin only when they stand like one.
std::vector<ScreenRow> screen_layout(std::span<const std::string_view> rows, std::size_t columns);

// Where a row's text starts past whatever margin may open it, taken for the
// screen's or not, past the blanks after it, past marks before a blank
// ("+++ ", "-> ") and past marks outside ASCII drawn against the text: a
// row read as the rest of the row above it, whatever its client drew
// before it.
std::size_t past_left_margin(std::string_view row);

// Where a row's text starts past a number opening it, marks and blanks
// after it ("  13 ", "  13: "); 0 when no number opens it.
std::size_t past_row_number(std::string_view row);

// Places in a row, none repeated: where its text may start or end past more
// or less of what may open or close it.
struct RowEdges {
  std::array<std::size_t, 6> at{};
  std::size_t count = 0;
  auto begin() const { return at.begin(); }
  auto end() const { return at.begin() + static_cast<std::ptrdiff_t>(count); }
};
// Where the text starts: its first character that is no blank, past its
// left margin (past_left_margin), and past each of its first words made
// of digits and marks only (a number, marks).
RowEdges row_starts(std::string_view row);
// Where the text ends before what may close it: its closing blanks, marks
// after a blank (a border, a closing mark), then marks outside ASCII or a
// backslash drawn against the text ("abc\\", "abc↩").
std::size_t end_before_marks(std::string_view row);
// Where the text ends: before its closing blanks; then, earlier, before
// marks after a blank (a border, a closing mark) and before marks outside
// ASCII or a backslash drawn against the text ("abc\", "abc↩"); then
// before one ASCII mark against the text ("abc|").
RowEdges row_ends(std::string_view row);

// The bytes of the mark that ends `text`: its last character when it is a
// backslash or a mark outside ASCII, no letter, digit or blank ("↩" or "⏎"
// that an editor draws in the last column of a row going on); 0 when it
// ends otherwise.
std::size_t closing_mark_size(std::string_view text);

}  // namespace corvane::credential_detail
