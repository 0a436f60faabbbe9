#pragma once
// Small views over captured screen text, shared by the status screen reader
// and the pilot's screen classifier: lines, Unicode white space trimming and
// words. Views point into the caller's text.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Pieces between line feeds, a carriage return before a line feed dropped.
// A final line feed leaves an empty last piece.
std::vector<std::string_view> screen_lines(std::string_view text);
// White space (Unicode White_Space) removed at both ends, at the start, at
// the end.
std::string_view screen_trim(std::string_view text);
std::string_view screen_trim_start(std::string_view text);
std::string_view screen_trim_end(std::string_view text);
// Pieces separated by white space, empty pieces skipped.
std::vector<std::string_view> screen_words(std::string_view text);

}  // namespace corvane
