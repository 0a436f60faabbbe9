#pragma once
// The Ollama client writes its request bodies as text and reads the few
// fields it needs from an answer by searching, not by parsing: the tolerance
// of these readers decides which answers are accepted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The JSON string literal of a text, quotes included.
std::string ollama_json_quote(std::string_view text);

// The text value that follows the first occurrence of "key" anywhere in the
// answer (the next quoted text after it), unescaped; nothing when absent.
std::optional<std::string> ollama_json_string_field(std::string_view response,
                                                    std::string_view key);

// The unsigned integer after "key" and a colon: the longest run of digits
// (12.5 gives 12); nothing when absent, negative, quoted or out of range.
std::optional<std::uint64_t> ollama_json_number_field(std::string_view response,
                                                      std::string_view key);

// The first `count` characters (Unicode scalar values) of a UTF-8 text.
std::string_view ollama_first_chars(std::string_view text, std::size_t count);

}  // namespace corvane
