#pragma once
// Turns a client's raw output into the cleaned answer or an error: usage
// limit (which pauses the agent), missing login, failed exit, broken input,
// grok's JSON result, then NUL characters and credential lines removed.
#include <optional>
#include <string>
#include <string_view>

#include "official_cli/core/target.hpp"
#include "platform/error.hpp"

namespace corvane {

// The object grok prints with "--output-format json".
struct GrokResult {
  std::optional<std::string> text;
  std::optional<std::string> stop_reason;  // JSON key "stopReason"
  std::optional<std::string> type;         // "error" marks a declared failure
};

// One JSON object, white space around it allowed, nothing else; a repeated
// key makes it invalid.
Result<GrokResult> grok_result_read(std::string_view bytes);

bool official_cli_auth_failure(std::string_view text);
// Lines trimmed, blank lines and lines naming or holding a credential
// (control/credentials.hpp: its answer words at the start of a word, or any
// part of a credential, every line of a private key block included) dropped,
// joined with single line feeds.
std::string official_cli_filter_secret_lines(std::string_view text);

// `agent` is the runner's normalised agent name.
CliResult<std::string> official_cli_interpret_output(std::string_view agent,
                                                     const OfficialCliOutput& output);

}  // namespace corvane
