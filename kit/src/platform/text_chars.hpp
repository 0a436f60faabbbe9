#pragma once
// One character of a UTF-8 text at a time, for readers that walk a text by
// its characters (a screen's rows, say) rather than decode it whole.
#include <cstddef>
#include <string_view>

namespace corvane {

// A character and the bytes it takes; an invalid sequence reads as U+FFFD
// taking one byte, so a walk always moves on.
struct TextChar {
  char32_t code = 0;
  std::size_t size = 0;
};

// The character that starts at `at` (`at` below the text's size).
TextChar text_char_at(std::string_view text, std::size_t at);
// The character that ends at `end` (`end` above 0).
TextChar text_char_before(std::string_view text, std::size_t end);
// Unicode letters and digits, of any script.
bool text_is_letter_or_digit(char32_t code);

}  // namespace corvane
