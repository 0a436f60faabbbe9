#pragma once
// The two checks every identifier and fingerprint of the Operator side passes
// before use. Callers keep the normalised copy.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

// 1 to 120 bytes of ASCII letters, digits, "-", "_", "." or ":" once trimmed
// of white space; the trimmed text, or "identifiant <label> invalide".
Result<std::string> operator_validate_identifier(std::string_view text, std::string_view label);

// 64 hexadecimal digits once trimmed, in lower case; else
// "empreinte SHA-256 invalide".
Result<std::string> operator_validate_sha256(std::string_view text);

}  // namespace corvane
