#pragma once
// A team contribution through an agent's interactive client: the prompt is
// pasted into its pane, then the screen is watched until the agent's answer
// is followed by the run's end marker and has stopped changing. The answer
// is cut out of the screen text, without the client's interface lines and
// the echo of the prompt. A file deliverable travels through the spool.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "provider/contract.hpp"
#include "provider/panes/terminal.hpp"
#include "runner/core/work_lots.hpp"

namespace corvane {

inline constexpr std::size_t kPaneAnswerMaxChars = 32000;
inline constexpr std::string_view kPaneTokenNote = "client officiel sans compteur de tokens fiable";

// Pastes the prompt (which must hold the run nonce) and remembers the nonce.
CliResult<void> provider_pane_submit(LivePane& live, const ProviderRequest& request);

// Watches the pane until the answer of the pending nonce is complete and
// stable; Escape on the cancel marker or at the deadline.
CliResult<ProviderCollection> provider_pane_collect(const ProviderTerminal& terminal, LivePane& live,
                                                    const ProviderCollectRequest& request);

// Escape until the client shows its composer again.
CliResult<std::string> provider_pane_escape_to_composer(const LivePane& live);

// The whole contribution: nonce, spool when `artifact`, prompt, submission,
// collection, spool read; the spool file is removed on every path.
std::expected<std::string, ContributionFailure> provider_collect_spool_artifact(
    std::string_view agent, std::string_view target, std::string_view team, std::string_view task,
    bool artifact, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, const WorkAssignment& assignment);

// The answer in the text a pane `columns` wide printed since the paste:
// what precedes the end marker (after the prompt header when it shows; both
// read on across the rows that fill the width, as the screen wraps them),
// no-break spaces read as plain ones, without interface and echo lines and
// without the rows that hold or name a credential (read inside a frame and
// across the rows a long line was cut into, each row with the blanks
// written at its end; 0 columns for none; a kept line one of whose rows,
// read alone, would pass for a credential comes whole), then bounded to 32,000
// characters. None when there is no marker yet or nothing acceptable before
// it.
std::optional<std::string> provider_pane_extract_answer(std::string_view new_text, std::string_view end_marker,
                                                        std::size_t columns);

// A line of the client's interface or of the echoed prompt.
bool provider_pane_line_dropped(std::string_view line);

}  // namespace corvane
