#pragma once
// Redaction of free text bound for the journal and other stored or shown
// records: secret values, vendor credentials (API keys, cloud access keys,
// private key blocks), file paths, web, IP and e-mail addresses and tmux
// pane targets become fixed tokens, white space folds to single blanks, and
// at most 360 characters remain. The one table of credential shapes of the
// program lives here. Pure; never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kRedactMaxChars = 360;

std::string diag_redact_text(std::string_view text);

// The address tests of the redaction, exposed for their own tests.
bool diag_is_ipv4(std::string_view text);
bool diag_is_ipv6(std::string_view text);

}  // namespace corvane
