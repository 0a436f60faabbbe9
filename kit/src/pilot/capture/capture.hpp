#pragma once
// Driving one agent client in a tmux pane: attach, capture, what the
// terminal printed since the last capture, interrupts, and one turn (submit a
// prompt, then wait for the screen to come to rest). Corvane never answers a
// client's dialog itself: a dialog ends the step with a "provider_dialog:"
// text for the caller to turn into a failover or a stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

// The handle of one live pane, owned by whoever drives it.
struct PaneTerminal {
  std::string target;       // checked when the handle was made
  std::string last_screen;  // full capture taken just before the last prompt
};

// Attaches to a pane: refuses an invalid target, a pane tmux does not know
// and a dead pane.
Result<PaneTerminal> tmux_pane_is_dead(std::string_view target);

// The visible screen plus up to 800 lines of history, untrimmed.
Result<std::string> tmux_capture_pane(std::string_view target);

// The same capture and the pane's width in columns, read by one tmux run so
// that both are of the same moment: a reader of rows tells by the width the
// rows the terminal cut (or the client broke) from the lines that end there.
// Each row keeps the blanks written at its end, so a row whose break fell
// on a blank shows as full. Cells never written are none; tmux shows the
// cells an erased longer text held as blanks.
struct PaneCapture {
  std::string text;
  std::size_t columns = 0;
};
Result<PaneCapture> tmux_capture_pane_sized(std::string_view target);

// What the terminal printed between two captures: the current lines after
// their overlap with the end of the previous ones, without escape sequences
// or control characters, at most 64,000 bytes, trimmed.
std::string pilot_terminal_delta(std::string_view previous, std::string_view current);
// The same for a current capture whose rows keep the blanks written at their
// end (tmux_capture_pane_sized): the overlap is read without them, the new
// rows keep them.
std::string pilot_terminal_delta_rows(std::string_view previous, std::string_view current);
inline constexpr std::size_t kTerminalDeltaMaxBytes = 64000;

// Graceful stop: Escape (twice at most) until the client shows ready.
Result<void> tmux_interrupt_escape(const PaneTerminal& terminal, std::string_view agent);
// Bounded stop: Escape, then C-c, each polled until the client is ready.
Result<void> tmux_interrupt_ctrl_c(const PaneTerminal& terminal, std::string_view agent,
                                   std::chrono::nanoseconds settle,
                                   std::chrono::nanoseconds poll_interval);
// Settle 500 ms, poll every 250 ms.
Result<void> tmux_interrupt_ctrl_c_default(const PaneTerminal& terminal, std::string_view agent);

enum class TurnEnd : std::uint8_t {
  Settled,   // the screen changed, then rested (not busy) for the settle time
  TimedOut,  // the time limit passed first
  Cancelled  // the cancel marker appeared
};

// Captures the screen (kept as `last_screen`, even on refusal), refuses a
// busy client or a dialog, then pastes the prompt in one piece and presses
// Enter once.
Result<void> tmux_submit_prompt(PaneTerminal& terminal, std::string_view prompt);

// Watches the pane after a submission until the turn ends.
Result<TurnEnd> pilot_wait_turn_end(const PaneTerminal& terminal,
                                    std::chrono::nanoseconds time_limit,
                                    std::chrono::nanoseconds settle,
                                    std::chrono::nanoseconds poll_interval,
                                    const std::optional<std::filesystem::path>& cancel_marker);

// The Grok client's own report that it refused or cancelled the turn:
// "provider_terminal:request_denied" or "provider_terminal:turn_cancelled".
std::optional<std::string> pilot_client_cancellation(std::string_view screen);

}  // namespace corvane
