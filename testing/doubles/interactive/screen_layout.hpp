#pragma once
// How the interactive client double lays its transcript out on the pane:
// wrapped as a terminal wraps, broken by the client itself with an indent,
// inside a frame, behind a margin or a code viewer's numbered gutter, the
// rows that go on marked as an editor marks them. See README.md ("set frame").
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace interactive_double {

// Bytes of the UTF-8 sequence that `lead` opens (1 for a stray byte).
std::size_t utf8_len(unsigned char lead);
// Characters of a UTF-8 text.
int char_count(const std::string& s);
// Columns a UTF-8 text takes on a terminal: wide characters take two,
// combining marks none.
int display_width(const std::string& s);

// Cuts a line into rows of at most `cols` characters, as a terminal wraps;
// with an indent, each row after the first opens with that many spaces, as
// a client that breaks its long lines itself lays them out.
std::vector<std::string> wrap(const std::string& line, int cols, int indent);

// The settings a line is laid out with when it joins the transcript.
struct LineLayout {
  std::string frame;  // "set frame": on, left, right, quote, margin, numbered; anything else plain
  std::string margin_left, margin_right;  // frame margin
  std::optional<std::string> margin_first;  // frame margin: a line's first row, else margin_left
  std::string gutter_mark;                  // frame numbered; "none" draws a blank
  std::optional<std::string> gutter_next_mark;  // frame numbered: the rows that go on, else gutter_mark
  std::string wrap_close;  // frame margin, numbered: closes each row that goes on
  int number = 1;          // frame numbered: the line's number
  bool number_rows = false;  // frame numbered: every row numbered, its row on the screen
};

// The transcript line `line` carrying its layout: the screen's text keeps
// it through the expansion of {transcript}, until lay_out reads it.
std::string mark_line(const LineLayout& layout, const std::string& line);

// Adds the rows of one line of an expanded screen to `rows`. `framed` says
// whether the last row added belongs to a frame still open; the frame is
// closed before a row outside it.
void lay_out(std::vector<std::string>& rows, const std::string& line, int cols, int indent, bool& framed);
// Closes a frame still open at the end of a screen.
void close_frame(std::vector<std::string>& rows, int cols, bool& framed);

}  // namespace interactive_double
