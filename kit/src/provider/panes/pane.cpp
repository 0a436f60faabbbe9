#include "provider/panes/pane.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/screen_credentials.hpp"
#include "ollama/exchange.hpp"
#include "platform/text.hpp"
#include "provider/core/prompt.hpp"
#include "provider/core/spool.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPaneSettle = 2s;
constexpr auto kPanePoll = 500ms;

constexpr std::string_view kInterfaceParts[] = {" / 500k", "always-approve", "manual mode on", "openai codex (v"};

constexpr std::string_view kInterfacePrefixes[] = {
    "shift+tab:", "ctrl+x:", "tip:", "model:", "directory:", "press enter to confirm",
    "approaching rate limits", "gpt-", "\u273b ", "\u2726 ", "worked for ", "\u25c6 thought",
};

// Lines of the echoed prompt, including where the terminal wrapped it.
constexpr std::string_view kEchoPrefixes[] = {
    "équipe :", "tâche :", "ton rôle :", "dans ce mode,", "réponds directement dans cette session",
    "directement dans cette session", "avec une contribution autonome", "contribution autonome, concrète",
    "concise en français", "termine par une ligne de contrôle", "forme-la en collant sans espace",
    "le préfixe [corvane_reponse_", "puis le suffixe fin_", "n'écris cette ligne", "[corvane_reponse_",
};

bool is_frame(std::string_view t) {
  if (t.empty()) return false;
  // Spaces and the light box-drawing characters (U+2500, U+2502, U+256D-U+2570).
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == ' ') {
      ++i;
      continue;
    }
    const std::string_view c = t.substr(i, 3);
    if (c == "\u2500" || c == "\u2502" || c == "\u256d" || c == "\u256e" || c == "\u256f" || c == "\u2570") {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

std::string replace_no_break_spaces(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\u00a0") == 0) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Trailing White_Space removed, leading indentation kept.
std::string trim_end(std::string_view line) {
  const std::string trimmed = text_trim_ws(line);
  if (trimmed.empty()) return {};
  const auto start = line.find(trimmed);
  return std::string(line.substr(0, start)) + trimmed;
}

// A match's first byte and the byte after it in the text searched.
struct TextSpan {
  std::size_t from = 0, to = 0;
};

// Where `needle` first shows in `text` read with each row that fills a
// screen `columns` wide going on in the next, that row's opening blanks
// dropped when `indented` (a client breaking its lines at the width and
// indenting the rest).
std::optional<TextSpan> find_across_full_rows(std::string_view text, std::string_view needle, std::size_t columns,
                                              bool indented) {
  // The reading, copied piece by piece: where each piece starts in it and in `text`.
  std::string read;
  read.reserve(text.size());
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  bool goes_on = false;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(at, end - at);
    std::size_t from = at;
    const bool full = text_display_width(row) >= columns;
    if (!goes_on && at > 0) read += '\n';
    while (goes_on && indented && row.starts_with(' ')) {
      row.remove_prefix(1);
      ++from;
    }
    pieces.emplace_back(read.size(), from);
    read += row;
    goes_on = full;
    at = end + 1;
  }
  const auto found = read.find(needle);
  if (found == std::string::npos) return std::nullopt;
  // The piece holding a byte of the reading (an empty piece holds none), and that byte in `text`.
  const auto in_text = [&](std::size_t byte) {
    const auto piece = std::prev(std::upper_bound(pieces.begin(), pieces.end(), std::pair{byte, text.size() + 1}));
    return piece->second + (byte - piece->first);
  };
  const std::size_t from = in_text(found);
  return TextSpan{from, needle.empty() ? from : in_text(found + needle.size() - 1) + 1};
}

// Where `needle` first shows in `text` as a screen `columns` wide shows it
// (0: on one row only): a row that fills the width may go on in the next, as
// the terminal wraps a long line, or a client breaks it at the width and
// indents the rest. A row that ends short ends its line, so the prompt's
// echo, whose prefix and suffix of the end marker stand apart, never reads
// as the marker.
std::optional<TextSpan> find_on_screen(std::string_view text, std::string_view needle, std::size_t columns) {
  if (columns == 0) {
    const auto at = text.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return TextSpan{at, at + needle.size()};
  }
  const auto wrapped = find_across_full_rows(text, needle, columns, false);
  const auto indented = find_across_full_rows(text, needle, columns, true);
  if (!wrapped || (indented && indented->from < wrapped->from)) return indented;
  return wrapped;
}

CliResult<ProviderCollection> stopped(std::string message, OfficialCliErrorKind kind) {
  return std::unexpected(cli_error(std::move(message), kind));
}

}  // namespace

bool provider_pane_line_dropped(std::string_view line) {
  const std::string t = text_trim_ws(line);
  if (t.empty()) return false;
  if (is_frame(t)) return true;
  const std::string l = text_to_lower(t);
  for (auto part : kInterfaceParts) {
    if (l.find(part) != std::string::npos) return true;
  }
  for (auto prefix : kInterfacePrefixes) {
    if (l.starts_with(prefix)) return true;
  }
  for (auto prefix : kEchoPrefixes) {
    if (l.starts_with(prefix)) return true;
  }
  return t.starts_with("\u276f") || t.starts_with("\u203a");
}

std::optional<std::string> provider_pane_extract_answer(std::string_view new_text, std::string_view end_marker,
                                                        std::size_t columns) {
  // A client may show a no-break space where the prompt had a plain one.
  const std::string text = replace_no_break_spaces(std::string(new_text));
  // Both read as the screen shows them: a narrow pane wraps the marker
  // (41 columns with a nanosecond nonce) and the header.
  const auto marker = find_on_screen(text, end_marker, columns);
  if (!marker) return std::nullopt;
  std::string_view body = std::string_view(text).substr(0, marker->from);
  if (const auto header = find_on_screen(body, kTeamPromptHeader, columns)) body.remove_prefix(header->to);
  std::vector<std::string_view> rows;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    rows.push_back(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  // Credentials are read in the rows as the agent wrote them, before the
  // interface rows go: a credential cut into rows is whole only across them.
  const CredentialScreenRows read = control_credential_screen_rows(rows, columns);
  std::vector<std::string> kept;
  // The agent wrote something of its own, credentials included: an answer
  // that was only credentials is an empty answer, not one still to come.
  bool written = false;
  bool previous_kept = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool interface = provider_pane_line_dropped(rows[i]);
    written = written || (!interface && !text_trim_ws_view(rows[i]).empty());
    const bool keep = !interface && !read.dropped[i];
    if (keep && read.glued[i] && previous_kept) {
      // Given back on its line: alone, a later reader would misread it.
      kept.back() += read.text[i];
    } else if (keep) {
      kept.emplace_back(i + 1 < rows.size() && read.glued[i + 1] ? read.text[i] : rows[i]);
    }
    previous_kept = keep;
  }
  for (auto& line : kept) line = trim_end(line);
  while (!kept.empty() && kept.front().empty()) kept.erase(kept.begin());
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  std::string answer = text_trim_ws(joined);
  // Bounded once filtered: a credential cut by the bound would be too short
  // for the table to know it.
  if (text_char_count(answer) > kPaneAnswerMaxChars) {
    std::size_t bytes = 0;
    for (std::size_t chars = 0; chars < kPaneAnswerMaxChars; ++chars) {
      const auto b = static_cast<unsigned char>(answer[bytes]);
      bytes += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    }
    answer = answer.substr(0, bytes) + "\n[contribution tronquée]";
  }
  if ((answer.empty() && !written) || answer == end_marker || answer.find("corvane join") != std::string::npos) {
    return std::nullopt;
  }
  return answer;
}

CliResult<void> provider_pane_submit(LivePane& live, const ProviderRequest& request) {
  if (auto valid = validate_run_nonce(request.run_nonce); !valid) return valid;
  if (request.build) return std::unexpected(cli_error("la construction tmux passe par le pilote et ses gates"));
  if (request.prompt.find(request.run_nonce) == std::string::npos) {
    return std::unexpected(cli_error("prompt tmux non lié au run_nonce"));
  }
  if (auto sent = tmux_submit_prompt(live.pane, request.prompt); !sent) {
    return std::unexpected(cli_error(sent.error()));
  }
  live.pending_run_nonce = request.run_nonce;
  return {};
}

CliResult<std::string> provider_pane_escape_to_composer(const LivePane& live) {
  if (auto escaped = tmux_interrupt_escape(live.pane, live.agent); !escaped) {
    return std::unexpected(cli_error(escaped.error()));
  }
  return std::string("client officiel revenu à un état injectable");
}

CliResult<ProviderCollection> provider_pane_collect(const ProviderTerminal& terminal, LivePane& live,
                                                    const ProviderCollectRequest& request) {
  if (auto valid = validate_run_nonce(request.run_nonce); !valid) return std::unexpected(valid.error());
  if (live.pending_run_nonce != request.run_nonce) {
    return std::unexpected(cli_error("collect tmux lié à un autre run_nonce"));
  }
  if (!request.current_only) {
    return std::unexpected(cli_error("collect tmux historique interdit ; current_only requis"));
  }
  const std::string marker = provider_end_marker(request.run_nonce);
  const std::string& agent = terminal.agent;
  const auto start = Clock::now();
  auto stable_since = start;
  std::optional<std::string> previous;
  for (;;) {
    if (ollama_cancel_requested(request.cancel_marker)) {
      if (provider_pane_escape_to_composer(live)) {
        return stopped(agent + " a été annulé et est revenu au compositeur", OfficialCliErrorKind::Cancelled);
      }
      return stopped(agent + " : annulation demandée ; retour au compositeur à revérifier",
                     OfficialCliErrorKind::Cancelled);
    }
    if (Clock::now() - start >= request.deadline) {
      if (auto escaped = tmux_interrupt_escape(live.pane, live.agent); !escaped) {
        return stopped(escaped.error(), OfficialCliErrorKind::Failed);
      }
      return stopped(agent + " n'a pas terminé avant le délai et a été arrêté", OfficialCliErrorKind::TimedOut);
    }
    std::this_thread::sleep_for(request.poll_interval);
    auto screen = tmux_capture_pane_sized(live.pane.target);
    if (!screen) return stopped(screen.error(), OfficialCliErrorKind::Failed);
    // The rows keep the blanks written at their end: the credential reading
    // tells by them a row whose break fell on a blank.
    const std::string delta = pilot_terminal_delta_rows(live.pane.last_screen, screen->text);
    auto candidate = provider_pane_extract_answer(delta, marker, screen->columns);
    if (auto probe = provider_terminal_check_ready(terminal, false); !probe) {
      return stopped(probe.error().message, OfficialCliErrorKind::Failed);
    }
    if (!candidate) {
      previous.reset();
      continue;
    }
    if (candidate != previous) {
      previous = std::move(candidate);
      stable_since = Clock::now();
      continue;
    }
    if (Clock::now() - stable_since >= request.settle) break;
  }
  live.pending_run_nonce.reset();
  ProviderCollection answer;
  answer.token_note = std::string(kPaneTokenNote);
  answer.token_source = TokenSource::NoReliableCounter;
  answer.text = std::move(*previous);
  return answer;
}

std::expected<std::string, ContributionFailure> provider_collect_spool_artifact(
    std::string_view agent, std::string_view target, std::string_view team, std::string_view task,
    bool artifact, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker, const WorkAssignment& assignment) {
  const auto failed = [](std::string message) {
    return std::unexpected(ContributionFailure{std::move(message), AgentRunState::Failed});
  };
  const std::string nonce = provider_make_run_nonce();
  // Released (and its file removed) whatever way the contribution ends.
  std::optional<ProviderSpool> spool;
  if (artifact) {
    auto prepared = provider_spool_prepare(agent, nonce);
    if (!prepared) return failed(prepared.error());
    spool.emplace(std::move(*prepared));
  }
  std::optional<std::string> spool_path;
  if (spool) spool_path = spool->linux_path();
  std::string prompt = build_team_contribution_prompt(team, task, artifact, nonce, spool_path, assignment);

  const ProviderTerminal terminal = provider_terminal_new(agent, target);
  auto live = provider_terminal_check_alive(terminal);
  if (!live) return failed(live.error());

  const ProviderRequest request{limit, std::move(prompt), "", nonce, cancel_marker, false, true};
  if (auto sent = provider_pane_submit(*live, request); !sent) {
    return std::unexpected(contribution_failure(sent.error()));
  }
  const ProviderCollectRequest collect{limit, kPaneSettle, kPanePoll, nonce, cancel_marker, true};
  auto answer = provider_pane_collect(terminal, *live, collect);
  if (!answer) return std::unexpected(contribution_failure(answer.error()));
  if (!spool) return std::move(answer->text);
  auto text = provider_spool_read(*spool);
  if (!text) return failed(text.error());
  return std::move(*text);
}

}  // namespace corvane
