/*
 * Turns raw text into the copy that callers keep, or into a French error that names the kind of
 * value but never repeats the rejected text.
 */
#include "operator/identifiers.hpp"

#include "platform/digest.hpp"
#include "platform/text.hpp"

namespace corvane {

Result<std::string> operator_validate_identifier(std::string_view text, std::string_view label) {
  const std::string_view trimmed = text_trim_ws_view(text);
  bool ok = !trimmed.empty() && trimmed.size() <= 120;
  // Bytes are compared with ASCII ranges, so the locale plays no part and both bytes of a UTF-8
  // "é" are refused.
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.' || c == ':';
    if (!allowed) ok = false;
  }
  if (!ok) return std::unexpected("identifiant " + std::string(label) + " invalide");
  return std::string(trimmed);
}

Result<std::string> operator_validate_sha256(std::string_view text) {
  auto digest = sha256_hex_normalized(text, {.trim = true, .any_case = true});
  if (!digest) return std::unexpected(std::string("empreinte SHA-256 invalide"));
  return std::move(*digest);
}

}  // namespace corvane
