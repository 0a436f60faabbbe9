/*
 * Writes JSON string literals and picks single fields out of an Ollama answer by text search,
 * without building a JSON tree. Both field readers look for the quoted key and take its first
 * occurrence at any depth. The text reader then decodes the remainder to code points, resolves
 * escapes and encodes the result again, while the number reader works on the bytes and needs a
 * colon. Nothing here keeps state between calls.
 */
#include "ollama/json_text.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvane {
namespace {

// Decodes valid UTF-8 (the input went through text_utf8_lossy first).
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    // The lead byte gives the length. A stray continuation byte would pass for a two-byte lead,
    // hence the need for valid input. For é, C3 A9 gives 0x03 shifted left by six, plus 0x29,
    // which is 0xE9.
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b >= 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x1F;
      len = 2;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Encodes without checking for surrogates, so escaped values have to pass is_scalar first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Four characters read as an unsigned hexadecimal number; a leading "+" is
// accepted as long as at least one digit follows.
std::optional<char32_t> parse_hex4(const char32_t* p) {
  std::size_t i = 0;
  if (p[0] == '+') i = 1;
  if (i == 4) return std::nullopt;
  char32_t value = 0;
  for (; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(d);
  }
  return value;
}

// Surrogate halves are not characters and have no valid UTF-8 form.
bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

}  // namespace

std::string ollama_json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The cast matters where char is signed: the bytes of é would be negative, compare below
        // 0x20 and be escaped one by one. Bytes from 0x20 up, 0x7F included, are copied as they
        // are.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> ollama_json_string_field(std::string_view response,
                                                    std::string_view key) {
  // The quotes belong to the search, so eval_count is not found inside "prompt_eval_count".
  const std::string needle = fmt::format("\"{}\"", key);
  const auto at = response.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  // No colon is required and the value's type is not checked: for "response":12,"next":"value" the
  // result is next.
  const auto open = response.find('"', at + needle.size());
  if (open == std::string_view::npos) return std::nullopt;
  // The cut falls just after an ASCII quote, so it cannot split a multi-byte character.
  const std::u32string rest = decode_utf8(text_utf8_lossy(response.substr(open + 1)));
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char32_t c = rest[i];
    if (c == '"') break;
    if (c != '\\') {
      append_utf8(out, c);
      continue;
    }
    if (i + 1 >= rest.size()) break;  // a lone final backslash ends the value
    const char32_t e = rest[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        // Here i stands on the u. Adding 4 moves it to the last digit and the loop steps past it.
        // The four characters are consumed even when they are refused, so both halves of a
        // surrogate pair vanish.
        if (rest.size() - (i + 1) >= 4) {
          if (auto cp = parse_hex4(rest.data() + i + 1); cp && is_scalar(*cp)) append_utf8(out, *cp);
          i += 4;
        }
        // With fewer than four characters left only the u is dropped.
        break;
      default: append_utf8(out, e);  // quote, backslash, slash, and any other as itself
    }
  }
  return out;
}

std::optional<std::uint64_t> ollama_json_number_field(std::string_view response,
                                                      std::string_view key) {
  const std::string needle = fmt::format("\"{}\"", key);
  const auto at = response.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  // Only a few characters are looked at: decode them one by one.
  std::string_view rest = response.substr(at + needle.size());
  auto skip_white = [&rest] {
    while (!rest.empty()) {
      const auto b = static_cast<unsigned char>(rest[0]);
      const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      const std::u32string cp = decode_utf8(text_utf8_lossy(rest.substr(0, len)));
      // An incomplete or invalid sequence does not decode to a white space character, so skipping
      // stops there.
      if (cp.size() != 1 || !text_is_white_space(cp[0])) return;
      rest.remove_prefix(std::min(len, rest.size()));
    }
  };
  skip_white();
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  rest.remove_prefix(1);
  skip_white();
  std::size_t i = 0;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
    const std::uint64_t d = rest[i] - '0';
    // Checks before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a final 5 still fits and gives UINT64_MAX, while a final 6 is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Tells a real 0 from a value that does not start with a digit, such as null, -3 or a quoted
  // number.
  if (digits == 0) return std::nullopt;
  return value;
}

// Steps from lead byte to lead byte, so valid text is never cut inside a character: one character
// of "éa" is two bytes. The result is a view into the caller's text and must not outlive it.
std::string_view ollama_first_chars(std::string_view text, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t chars = 0; bytes < text.size() && chars < count; ++chars) {
    const auto b = static_cast<unsigned char>(text[bytes]);
    bytes += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  return text.substr(0, std::min(bytes, text.size()));
}

}  // namespace corvane
