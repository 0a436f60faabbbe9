#pragma once
// What every diagnostic document shares. A document is a JSON object built
// from counts, reduced identifiers, fingerprints and short redacted texts;
// it leaves this module with the keys of every object, at every level, in
// ascending byte order (json_sorted_keys), records of other modules
// included. Builders never fail and never write: what cannot be read shows
// as data. Identifiers are reduced with `keep_identifier_chars`
// (platform/text.hpp) at kMcpIdentifierMax.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::size_t kMcpIdentifierMax = 120;

// The journal's redaction step, then the first `max_chars` characters
// (characters, not bytes).
std::string mcp_bounded_text(std::string_view text, std::size_t max_chars);

// `keep_identifier_chars` at kMcpIdentifierMax; an absent value is null.
std::string mcp_identifier(std::string_view text);
Json mcp_optional_identifier(const std::optional<std::string>& value);

}  // namespace corvane
