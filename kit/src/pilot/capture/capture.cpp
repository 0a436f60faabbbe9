/*
 * Drives an agent client through tmux commands and reads its state back from captures of its
 * screen. A submission stores the screen seen just before the paste in the PaneTerminal, and the
 * wait for the turn's end compares later captures with it, so the submission must come first.
 * Interrupts send a key, then poll until the classifier has reported ready for long enough.
 * Failures travel as error texts, some with a prefix such as "agent_error:" or "provider_dialog:"
 * that names their class. The delta and cancellation readers work on text alone and need no tmux.
 */
#include "pilot/capture/capture.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pilot/panes/screen.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace {

constexpr int kEscapeAttempts = 2;
// 40 polls of 250 ms give one Escape about 10 seconds, captures not counted, so two attempts last
// about 20 seconds before the stop is reported as unconfirmed.
constexpr int kEscapePolls = 40;
constexpr auto kEscapePoll = 250ms;
constexpr auto kEscapeStable = 500ms;
// The time per key follows the clamped interval: 80 polls take at least 4 seconds at 50 ms and 20
// seconds at 250 ms.
constexpr int kCtrlCPolls = 80;

std::string trimmed_stderr(const ProcessOutput& out) {
  return decode_output_trimmed(out.stderr_bytes);
}

// tmux carries one command in a message of about 16 KiB, so a long prompt
// (a team prompt holding earlier contributions, a long objective) cannot be
// a set-buffer argument: it is loaded from a private file instead.
constexpr std::size_t kPromptArgumentMax = 8 * 1024;

// Puts the prompt in a named tmux buffer. An error means that a file step or the tmux run itself
// failed; a tmux that ran and refused comes back as a value, so the caller must also check the
// exit code. A prompt of 8192 bytes is still an argument, one of 8193 goes through the file.
Result<ProcessOutput> load_prompt_buffer(const std::string& buffer, std::string_view prompt) {
  constexpr std::string_view label = "tmux set-buffer";
  if (prompt.size() <= kPromptArgumentMax) {
    // The "--" ends the options, so a prompt that begins with "-v" is taken as text.
    return pilot_run_tmux({"set-buffer", "-b", buffer, "--", prompt}, label);
  }
  auto parent = user_private_temp_dir();
  if (!parent) return std::unexpected(fmt::format("{} : {}", label, parent.error().display()));
  auto folder = make_private_temp_dir(*parent, "tmux-prompt-");
  if (!folder) return std::unexpected(fmt::format("{} : {}", label, folder.error().display()));
  const fs::path file = *folder / "prompt";
  // Both branches below overwrite this placeholder; keeping the result in a variable lets success
  // and failure alike reach the folder's removal.
  Result<ProcessOutput> loaded = std::unexpected(std::string());
  if (auto written = write_file_once(file, prompt); !written) {
    loaded = std::unexpected(fmt::format("{} : {}", label, written.error().display()));
  } else {
    const std::string path = file.string();
    loaded = pilot_run_tmux({"load-buffer", "-b", buffer, "--", path}, label);
  }
  std::error_code ignored;
  // tmux has finished reading the file by now. A failed removal is ignored so that it does not
  // hide the result of the load.
  fs::remove_all(*folder, ignored);
  return loaded;
}

// Lines split at line feeds, each without the carriage return that ends it;
// a final line feed does not start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // No line feed was left: the rest was the last line. "a\nb" ends here after b, while "a\n"
    // ends through the loop's condition after a.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_dialog_state(std::string_view state) {
  return state == "quota_dialog" || state == "trust_dialog" || state == "authentication" ||
         state == "approval_dialog";
}

bool is_ready(const PaneProbe& probe) {
  // Both signs are required: a pane whose state is "ready" but whose consultation flag is unset
  // keeps the interrupt polling.
  return probe.state == "ready" && probe.consultation_ready;
}

Result<void> send_interrupt_key(const PaneTerminal& terminal, std::string_view key) {
  auto out = pilot_run_tmux({"send-keys", "-t", terminal.target, key}, "interruption tmux");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected(trimmed_stderr(*out));
  return {};
}

// Polls after one key: true once the screen has shown ready for `stable`.
Result<bool> poll_until_ready(const PaneTerminal& terminal, std::string_view agent, int polls,
                              std::chrono::nanoseconds interval,
                              std::chrono::nanoseconds stable) {
  // A flag beside the time rather than an optional time: GCC 12 takes the
  // optional's value for uninitialised once inlined (-Wmaybe-uninitialized).
  bool ready = false;
  Clock::time_point stable_since{};
  for (int i = 0; i < polls; ++i) {
    // Sleeping comes before the capture, which gives the client time to react to the key before
    // its screen is judged.
    std::this_thread::sleep_for(interval);
    auto screen = tmux_capture_pane(terminal.target);
    if (!screen) return std::unexpected(screen.error());
    if (!is_ready(classify_pane_screen(agent, *screen))) {
      // One capture that is not ready cancels the rest seen so far; the count starts again at the
      // next ready one.
      ready = false;
      continue;
    }
    const auto now = Clock::now();
    if (!ready) {
      ready = true;
      stable_since = now;
    }
    // The first ready capture starts the clock and so cannot pass unless `stable` is zero. With
    // polls of 250 ms and 500 ms of rest, the third ready capture in a row is late enough.
    if (now - stable_since >= stable) return true;
  }
  return false;
}

}  // namespace

Result<PaneTerminal> tmux_pane_is_dead(std::string_view target) {
  // Checked before any tmux run, so a malformed target gets its own error and is never passed on.
  if (auto ok = tmux_validate_target(target); !ok) return std::unexpected(ok.error());
  // display-message falls back to no pane at all when the target matches
  // none, and still exits 0: the pane id tells a real pane from that.
  auto out = pilot_run_tmux({"display-message", "-p", "-t", target, "#{pane_id} #{pane_dead}"},
                            "tmux indisponible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) {
    return std::unexpected("cible tmux introuvable : " + trimmed_stderr(*out));
  }
  const std::string printed = decode_output_trimmed(out->stdout_bytes);
  const auto blank = printed.find(' ');
  // A real pane prints something like "%3 0". Without a pane both formats are empty, and the
  // trimmed output has no "%" to start with.
  if (!printed.starts_with('%') || blank == std::string::npos) {
    return std::unexpected("cible tmux introuvable : " + std::string(target));
  }
  if (printed.substr(blank + 1) == "1") {
    return std::unexpected(std::string("le panneau tmux cible est mort"));
  }
  // The screen stays empty until the first submission fills it.
  return PaneTerminal{std::string(target), {}};
}

Result<std::string> tmux_capture_pane(std::string_view target) {
  auto out = pilot_run_tmux({"capture-pane", "-p", "-S", "-800", "-t", target},
                            "capture tmux impossible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected(trimmed_stderr(*out));
  return utf8_lossy(out->stdout_bytes);
}

Result<PaneCapture> tmux_capture_pane_sized(std::string_view target) {
  // The ";" must be an argument of its own: tmux then reads two commands in a single run. The -N
  // option keeps the blanks at the end of rows.
  auto out = pilot_run_tmux({"capture-pane", "-p", "-N", "-S", "-800", "-t", target, ";", "display-message", "-p",
                             "-t", target, "#{pane_width}"},
                            "capture tmux impossible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected(trimmed_stderr(*out));
  std::string text = utf8_lossy(out->stdout_bytes);
  // The width comes last, on a line of its own after the capture's.
  if (text.ends_with('\n')) text.pop_back();
  // With the final line feed gone, the last one left separates the width: "ab\ncd\n80" gives from
  // = 6, the text "ab\ncd\n" and 80 columns.
  const auto nl = text.rfind('\n');
  const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
  const auto columns = text_parse_u64(std::string_view(text).substr(from));
  if (!columns) return std::unexpected(std::string("capture tmux impossible : largeur du panneau illisible"));
  text.resize(from);
  return PaneCapture{std::move(text), static_cast<std::size_t>(*columns)};
}

namespace {

std::string_view without_end_blanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return line;
}

// The delta; with `end_blanks`, lines are compared without their end blanks.
std::string terminal_delta(std::string_view previous, std::string_view current, bool end_blanks) {
  auto before = split_lines(previous);
  const auto now = split_lines(current);
  // The stripped lines serve the comparison alone. The delta is built from `now`, so new rows keep
  // their blanks.
  std::vector<std::string_view> compared = now;
  if (end_blanks) {
    for (auto& line : before) line = without_end_blanks(line);
    for (auto& line : compared) line = without_end_blanks(line);
  }
  // The largest k such that the last k lines before are the first k now.
  std::size_t overlap = 0;
  // Going down from the longest candidate makes the first match the largest overlap. With x, y
  // before and y, y, z now, k = 2 fails on x against y and k = 1 matches, which leaves "y\nz". As
  // k is at least 1 and at most either size, the indexes stay in range.
  for (std::size_t k = std::min(before.size(), now.size()); k > 0; --k) {
    const std::size_t from = before.size() - k;
    if (before[from] != compared[0]) continue;
    bool same = true;
    for (std::size_t i = 1; i < k && same; ++i) same = before[from + i] == compared[i];
    if (same) {
      overlap = k;
      break;
    }
  }

  std::string joined;
  // With no overlap the whole current capture counts as new, as after a full redraw.
  for (std::size_t line = overlap; line < now.size(); ++line) {
    if (line > overlap) joined += '\n';
    joined.append(now[line]);
  }

  auto plain = text_strip_terminal_controls(joined, kTerminalDeltaMaxBytes, TextBound::bytes);
  if (plain.bounded) plain.text += "\n[sortie terminal tronquée]";
  // The trim acts on the delta as a whole: inner rows keep their end blanks, while the last row
  // loses them and the first loses its indentation.
  return text_trim_ws(plain.text);
}

}  // namespace

std::string pilot_terminal_delta(std::string_view previous, std::string_view current) {
  return terminal_delta(previous, current, false);
}

std::string pilot_terminal_delta_rows(std::string_view previous, std::string_view current) {
  return terminal_delta(previous, current, true);
}

Result<void> tmux_interrupt_escape(const PaneTerminal& terminal, std::string_view agent) {
  for (int attempt = 0; attempt < kEscapeAttempts; ++attempt) {
    if (auto sent = send_interrupt_key(terminal, "Escape"); !sent) return sent;
    auto ready = poll_until_ready(terminal, agent, kEscapePolls, kEscapePoll, kEscapeStable);
    // An error, such as a failed capture, ends the stop at once; a plain false goes on to the next
    // Escape.
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return {};
  }
  return std::unexpected(std::string(agent) +
                         " n'a pas confirmé son arrêt gracieux ; worker conservé pour diagnostic");
}

Result<void> tmux_interrupt_ctrl_c(const PaneTerminal& terminal, std::string_view agent,
                                   std::chrono::nanoseconds settle,
                                   std::chrono::nanoseconds poll_interval) {
  // Callers may pass any interval: 10 ms becomes 50 ms and 2 s becomes 500 ms.
  const std::chrono::nanoseconds interval = std::clamp<std::chrono::nanoseconds>(poll_interval, 50ms, 500ms);
  // At least two intervals of rest, so a single ready capture between two redraws is not enough: a
  // settle of 0 with a 50 ms interval still asks for 100 ms.
  const auto stable = std::max<std::chrono::nanoseconds>(settle, 2 * interval);
  // C-c goes out only after all the polls that follow Escape have passed without a settled ready
  // screen.
  for (const std::string_view key : {"Escape", "C-c"}) {
    if (auto sent = send_interrupt_key(terminal, key); !sent) return sent;
    auto ready = poll_until_ready(terminal, agent, kCtrlCPolls, interval, stable);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) return {};
  }
  return std::unexpected(std::string(agent) +
                         " n'a pas confirmé son arrêt dans le délai borné");
}

Result<void> tmux_interrupt_ctrl_c_default(const PaneTerminal& terminal, std::string_view agent) {
  return tmux_interrupt_ctrl_c(terminal, agent, 500ms, 250ms);
}

Result<void> tmux_submit_prompt(PaneTerminal& terminal, std::string_view prompt) {
  const std::string& target = terminal.target;
  auto screen = tmux_capture_pane(target);
  if (!screen) {
    return std::unexpected("agent_error:capture_before_send:" + target + ":" + screen.error() +
                           " — vérifie que le worker tmux vit encore");
  }
  // The wait measures change against this capture, so it must precede the paste; one taken later
  // could already hold the client's answer and hide that the screen moved.
  terminal.last_screen = std::move(*screen);
  const auto probe = classify_pane_screen("unknown", terminal.last_screen);
  // Refusal is limited to a busy client and the four dialog states; a screen the classifier does
  // not recognise still receives the prompt.
  if (probe.state == "busy") {
    return std::unexpected("agent_error:busy:" + target + " — worker occupé, réessai/failover");
  }
  if (is_dialog_state(probe.state)) {
    return std::unexpected("provider_dialog:" + probe.state + ":" + probe.reason +
                           " — action humaine requise sur le worker (pas d'auto-approbation "
                           "Corvane) ; failover ou attendre");
  }

  // A buffer of our own per submission; the paste deletes it.
  const std::string buffer = "corvane-pilot-" + std::to_string(unique_timestamp_nanos());
  auto loaded = load_prompt_buffer(buffer, prompt);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->exit_code != 0) {
    return std::unexpected("agent_error:set_buffer:" + target + ":" + trimmed_stderr(*loaded));
  }
  // With -p tmux uses bracketed paste when the client has asked for it, so line feeds in the
  // prompt can arrive as text instead of submitting it early. The -d option deletes the buffer
  // after the paste.
  auto pasted = pilot_run_tmux({"paste-buffer", "-p", "-d", "-b", buffer, "-t", target},
                               "tmux paste-buffer");
  if (!pasted) return std::unexpected(pasted.error());
  if (pasted->exit_code != 0) {
    return std::unexpected("agent_error:paste:" + target + ":" + trimmed_stderr(*pasted) +
                           " — pane mort ou target invalide ?");
  }
  // Enter is a separate key sent after a successful paste. If this step fails, the prompt may
  // already stand in the client's composer.
  auto entered = pilot_run_tmux({"send-keys", "-t", target, "Enter"}, "tmux send-keys");
  if (!entered) return std::unexpected(entered.error());
  if (entered->exit_code != 0) {
    return std::unexpected("agent_error:enter:" + target + ":" + trimmed_stderr(*entered));
  }
  return {};
}

// Matches the bottom of the screen by position: the "Grok " footer, a bare prompt sign, perhaps a
// hint row, then the message. Any other arrangement gives no result, so the same words higher up
// in a conversation are not taken for a cancellation.
std::optional<std::string> pilot_client_cancellation(std::string_view screen) {
  // Non-empty trimmed lines, from the bottom up.
  const auto all = split_lines(screen);
  std::vector<std::string> lines;
  // Four lines are enough for the longest layout, and lines[0] is the lowest one on the screen.
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < 4; ++it) {
    auto t = text_trim_ws(*it);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (lines.size() < 3 || !lines[0].starts_with("Grok ") || lines[1] != "❯") return std::nullopt;
  std::size_t pick = 2;
  // The hint row is optional: without it the message is at index 2, with it at index 3, which
  // requires a fourth line.
  if (lines[pick] == "minimal · /help") {
    if (lines.size() < 4) return std::nullopt;
    pick = 3;
  }
  const std::string said = ascii_lower(lines[pick]);
  // The text is already in lower case, so capitals do not matter. The "):" must follow somewhere:
  // "request denied (policy): no network" matches, "request denied (policy) no reason" does not.
  if (said.size() >= 16 && said.starts_with("request denied (") &&
      said.find("):") != std::string::npos) {
    return "provider_terminal:request_denied";
  }
  if (said.size() >= 22 && said.starts_with("turn cancelled by user")) {
    return "provider_terminal:turn_cancelled";
  }
  if (said.size() >= 56 && said.starts_with("turn cancelled because a permission prompt was dismissed")) {
    return "provider_terminal:turn_cancelled";
  }
  return std::nullopt;
}

Result<TurnEnd> pilot_wait_turn_end(const PaneTerminal& terminal,
                                    std::chrono::nanoseconds time_limit,
                                    std::chrono::nanoseconds settle,
                                    std::chrono::nanoseconds poll_interval,
                                    const std::optional<fs::path>& cancel_marker) {
  const auto start = Clock::now();
  // Two references are kept: `last_screen` stays the screen from before the prompt, while
  // `last_seen` moves on with every change to time the rest.
  std::string last_seen = terminal.last_screen;
  auto last_change = start;
  bool changed = false;
  for (;;) {
    // Tested before the limit and the capture, so a marker wins over an expired limit and is
    // honoured even when the pane is gone.
    if (pilot_cancel_requested(cancel_marker)) return TurnEnd::Cancelled;
    const auto elapsed = Clock::now() - start;
    if (elapsed >= time_limit) return TurnEnd::TimedOut;
    // The sleep is cut to the time that remains: with a 700 ms limit and 650 ms gone, a 100 ms
    // interval sleeps 50 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(poll_interval, time_limit - elapsed));
    auto screen = tmux_capture_pane(terminal.target);
    if (!screen) {
      return std::unexpected("agent_error:capture_wait:" + terminal.target + ":" + screen.error() +
                             " — pane tmux perdu en cours de tour");
    }
    // An old cancellation message on the screen at submission must not end
    // the new turn: look only once the screen has moved.
    if (*screen != terminal.last_screen) {
      if (auto cancelled = pilot_client_cancellation(*screen)) {
        return std::unexpected(std::move(*cancelled));
      }
    }
    const auto probe = classify_pane_screen("unknown", *screen);
    // Comes before the tests for change and rest, so a dialog ends the wait even on a screen that
    // has not moved.
    if (is_dialog_state(probe.state)) {
      return std::unexpected("provider_dialog:" + probe.state + ":" + probe.reason +
                             " — action humaine requise (pas d'auto-approbation) ; failover si "
                             "autre worker prêt");
    }
    if (*screen != last_seen) {
      last_seen = std::move(*screen);
      changed = true;
      last_change = Clock::now();
      // A change restarts the settle time, and `screen` has been moved from, so this round must
      // stop here. Settling therefore needs a later capture equal to this one.
      continue;
    }
    // Without `changed`, a client that has not yet reacted to the prompt would pass for finished.
    // Without the busy test, a long silent computation would.
    if (changed && probe.state != "busy" && Clock::now() - last_change >= settle) {
      return TurnEnd::Settled;
    }
  }
}

}  // namespace corvane
