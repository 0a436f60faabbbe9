#include "mcp/conventions.hpp"

#include "diagnostics/redact.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string mcp_bounded_text(std::string_view text, std::size_t max_chars) {
  return truncate_chars(diag_redact_text(text), max_chars);
}

}  // namespace corvane
