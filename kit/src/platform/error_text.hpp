#pragma once
// What a user reads of a system failure: the French wording of an error code.
#include <string>
#include <system_error>

namespace corvane {

// The French text of an errno value, lower case first so that it follows
// "… : "; "erreur système N" for a code without one.
std::string system_error_text(int code);
// The same for a system or generic error code; any other category keeps
// its own message.
std::string system_error_text(const std::error_code& ec);

}  // namespace corvane
