#pragma once
// The built-in screens and rules of the interactive client double: those
// every client shares, and each client's own. See README.md.
#include <string_view>

namespace interactive_double {

// The rules every client starts with, before its own.
std::string_view common_script();
// The screens of `client` (claude, codex, grok, kimi; any other name: claude's).
std::string_view client_script(std::string_view client);

}  // namespace interactive_double
