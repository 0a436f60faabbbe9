#pragma once
// Redaction of free text bound for the journal and other stored or shown
// records: secret values, vendor credentials (API keys, cloud access keys,
// private key blocks), file paths, web, IP and e-mail addresses and tmux
// pane targets become fixed tokens, white space folds to single blanks, and
// at most 360 characters remain. Credentials are those of the program's one
// table (control/credentials.hpp). Pure; never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kRedactMaxChars = 360;

std::string diag_redact_text(std::string_view text);

// A text kept whole, such as a mission being written: only its private key
// blocks and the credentials of the table become "<redacted>"; blanks, paths
// and length stay as they are.
std::string diag_redact_credentials(std::string_view text);

// The address tests of the redaction, exposed for their own tests.
bool diag_is_ipv4(std::string_view text);
bool diag_is_ipv6(std::string_view text);

}  // namespace corvane
