/*
 * Recognises a SHA-256 fingerprint written as text and brings an accepted one to lower case.
 */
#include "platform/digest.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace corvane {

bool is_sha256_hex(std::string_view text, Sha256HexForm form) {
  if (form.trim) text = text_trim_ws_view(text);
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [&](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (form.any_case && c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> sha256_hex_normalized(std::string_view text, Sha256HexForm form) {
  if (!is_sha256_hex(text, form)) return std::nullopt;
  // Trimmed again here because is_sha256_hex trims only its own copy of the view.
  return ascii_lower(form.trim ? text_trim_ws_view(text) : text);
}

}  // namespace corvane
