/*
 * Reduces free text and identifiers to the bounded forms that diagnostic documents carry.
 */
#include "mcp/conventions.hpp"

#include "diagnostics/redact.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string mcp_bounded_text(std::string_view text, std::size_t max_chars) {
  // Redaction sees the whole text; cutting first could leave part of a sensitive span
  // unrecognised.
  return truncate_chars(diag_redact_text(text), max_chars);
}

std::string mcp_identifier(std::string_view text) { return keep_identifier_chars(text, kMcpIdentifierMax); }

Json mcp_optional_identifier(const std::optional<std::string>& value) {
  return value ? Json(mcp_identifier(*value)) : Json(nullptr);
}

}  // namespace corvane
