/*
 * Decides from the text of a pane's screen what its client is doing, and collects those screens
 * from tmux. classify_pane_screen cuts the text to its live tail and tests the states in a fixed
 * order; probe_from_screen then applies the managed-worker rules. Several panes are read in one
 * tmux run, cut apart by marks, and if that run does not answer whole they are probed one by one.
 * PaneLook goes further and probes along with the pane listing, guessing from the panes last asked
 * for under the same key, which are kept in a map behind a mutex.
 */
#include "pilot/panes/screen.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "execution_profile/screen_text.hpp"
#include "execution_profile/status_screen.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kPromptMarkA = "\u276F";  // ❯
constexpr std::string_view kPromptMarkB = "\u203A";  // ›
constexpr std::string_view kNoBreakSpace = "\u00A0";
// Older lines are ignored by the state tests, so a dialog long since answered does not count.
constexpr std::size_t kRecentLines = 96;
constexpr std::size_t kActivityWindow = 16;
// Panes probed at once by pilot_probe_panes.
constexpr std::size_t kProbesAtOnce = 8;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return contains(hay, n); });
}

// The text after a leading ❯ or › of a trimmed line longer than 2 bytes.
std::optional<std::string_view> after_marker(std::string_view t) {
  // A mark is 3 bytes in UTF-8, so a line holding the mark alone passes and yields an empty text.
  if (t.size() <= 2) return std::nullopt;
  if (t.starts_with(kPromptMarkA)) return t.substr(kPromptMarkA.size());
  if (t.starts_with(kPromptMarkB)) return t.substr(kPromptMarkB.size());
  return std::nullopt;
}

// Tells a menu entry from a prompt: "1." and "12." are choices, while "." and "v1." are not.
bool numbered_choice(std::string_view word) {
  if (word.size() < 2 || word.back() != '.') return false;
  return std::all_of(word.begin(), word.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// ASCII digits with an optional leading "+", at least 1, within 64 bits.
bool positive_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap round: 18446744073709551615 is accepted, and
    // with a last digit of 6 the test fails and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value >= 1;
}

// Braille pattern U+2801..U+28FF: E2 A0 81 .. E2 A3 BF.
std::size_t braille_prefix(std::string_view t) {
  if (t.size() < 3) return 0;
  // char may be signed, and bytes from 0x80 up would then compare as negative numbers without
  // these casts.
  const auto b0 = static_cast<unsigned char>(t[0]), b1 = static_cast<unsigned char>(t[1]),
             b2 = static_cast<unsigned char>(t[2]);
  if (b0 != 0xE2 || b1 < 0xA0 || b1 > 0xA3 || (b2 & 0xC0) != 0x80) return 0;
  if (b1 == 0xA0 && b2 == 0x80) return 0;  // U+2800, the blank pattern
  return 3;
}

// Expects a line already trimmed and lowered. It knows two shapes: a "grok" line with "/queue" and
// a piece such as "2 queued" between middle dots, and a line that starts with a Braille spinner
// followed by a work word.
bool activity_line_lowered(std::string_view t) {
  if (t.size() > 4 && t.starts_with("grok ") && contains(t, "/queue")) {
    std::size_t start = 0;
    for (;;) {
      auto dot = t.find("\u00B7", start);
      auto piece = screen_trim(t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      // " queued" is 7 bytes and the text before it must be a count: "2 queued" leaves "2" and
      // matches, while "0 queued" does not.
      if (piece.size() > 6 && piece.ends_with(" queued") &&
          positive_count(screen_trim(piece.substr(0, piece.size() - 7)))) {
        return true;
      }
      if (dot == std::string_view::npos) return false;
      // The middle dot takes 2 bytes in UTF-8.
      start = dot + 2;
    }
  }
  const std::size_t b = braille_prefix(t);
  if (!b) return false;
  const std::string_view rest = screen_trim_start(t.substr(b));
  // The blank after "preparing" and "run" keeps longer words such as "running" from matching.
  for (auto w : {"thinking", "preparing ", "run ", "responding", "working"}) {
    if (rest.starts_with(w)) return true;
  }
  return false;
}

std::string join_lower(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  // Lowers ASCII letters alone and leaves the other bytes as they are, so needles with "é" or "…"
  // still match byte for byte.
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

PaneProbe make(std::string_view state, std::string_view reason, bool consult, bool write) {
  PaneProbe p;
  p.state = std::string(state);
  p.reason = std::string(reason);
  p.consultation_ready = consult;
  p.write_ready = write;
  return p;
}

constexpr std::string_view kWorkerReady = "worker Corvane prêt pour consultation et construction";

}  // namespace

// A bare mark or a mark with text is a prompt; "❯ 1. Yes" is a menu choice and is not. A mark
// behind a box border counts wherever it stands in the line.
bool is_prompt_line(std::string_view line) {
  const auto t = screen_trim(line);
  if (contains(t, "\u2502 \u276F") || contains(t, "\u2502 \u203A")) return true;
  auto rest = after_marker(t);
  if (!rest) return false;
  auto words = screen_words(*rest);
  return words.empty() || !numbered_choice(words.front());
}

bool is_activity_line(std::string_view line) {
  return activity_line_lowered(ascii_lower(screen_trim(line)));
}

// Looks at the last 12 lines from the bottom up. Text after a mark counts as a person's draft
// unless it is one of the clients' own placeholder hints: "❯ fix the bug" gives true, "› Explain
// this codebase" gives false.
bool composer_holds_human_text(std::string_view tail) {
  static constexpr std::array<std::string_view, 6> kHints = {
      "use /skills to list available skills", "run /review on my current changes",
      "explain this codebase", "type a message", "ask codex to do anything", "ask codex anything"};
  const auto lines = screen_lines(tail);
  std::size_t seen = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && seen < 12; ++it, ++seen) {
    const auto t = screen_trim(*it);
    auto rest = after_marker(t);
    if (!rest) continue;
    const auto text = screen_trim(*rest);
    if (text.empty()) continue;
    // A mark followed by a no-break space is passed over, whatever text comes after it.
    if (contains(t, std::string(kPromptMarkA) + std::string(kNoBreakSpace)) ||
        contains(t, std::string(kPromptMarkB) + std::string(kNoBreakSpace))) {
      continue;
    }
    const std::string lowered = ascii_lower(text);
    const bool hint = std::find(kHints.begin(), kHints.end(), lowered) != kHints.end() ||
                      lowered.starts_with("try \"") || lowered.starts_with("try \u201C") ||
                      contains(lowered, "@filename");
    if (!hint) return true;
  }
  return false;
}

// Needs both signs within the last 12 lines, though not on the same line: the words "auto mode on"
// and a line that starts with ❯. For agents other than fable the answer is false.
bool screen_shows_auto_mode(std::string_view agent, std::string_view screen) {
  if (ascii_lower(agent) != "fable") return false;
  auto lines = screen_lines(screen);
  const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  bool auto_on = false, marker = false;
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto_on |= contains(ascii_lower(lines[i]), "auto mode on");
    marker |= screen_trim(lines[i]).starts_with(kPromptMarkA);
  }
  return auto_on && marker;
}

PaneProbe classify_pane_screen(std::string_view agent, std::string_view screen) {
  // 1. The last 96 lines once trailing blank ones are dropped.
  const auto all = screen_lines(screen);
  std::size_t end = all.size();
  while (end > 0 && screen_trim(all[end - 1]).empty()) --end;
  const std::size_t begin = end > kRecentLines ? end - kRecentLines : 0;
  const std::vector<std::string_view> L(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                        all.begin() + static_cast<std::ptrdiff_t>(end));
  const std::size_t n = L.size();

  // 2. The last prompt line.
  std::size_t p = 0;
  // p ends at the lowest prompt line. Without one it stays 0 and the tail is the whole window.
  std::vector<bool> prompt(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    prompt[i] = is_prompt_line(L[i]);
    if (prompt[i]) p = i;
  }

  // 3. An activity line just above the prompt starts the tail there.
  static constexpr std::array<std::string_view, 6> kActivity = {
      "responding\u2026", "responding...", "esc to interrupt", "press enter to confirm",
      "appuyez sur entr\u00E9e pour confirmer", "do you trust the contents of this directory"};
  for (std::size_t i = n; i-- > 0;) {
    const std::string t = ascii_lower(screen_trim(L[i]));
    const bool match = t.starts_with("\u2022 working") || t.starts_with("\u25E6 working") ||
                       contains_any(t, kActivity) || activity_line_lowered(t);
    if (!match) continue;
    // Only the lowest activity line is considered, and only within the last 16 lines. With 40
    // lines and the prompt at 37, activity at 35 moves the start of the tail to 35, so the pane
    // reads as busy; activity at 10 lies before 24 and leaves it at 37.
    const std::size_t window = n > kActivityWindow ? n - kActivityWindow : 0;
    if (i >= window && i < p) p = i;
    break;
  }

  // 4. Tail and whole, lowered.
  const std::string T = join_lower(L, p);
  const std::string whole = join_lower(L, 0);

  // 6. The highlighted menu choice.
  bool choice = false;
  // The lowest marked line alone is looked at, so a choice further up that was already made does
  // not count.
  for (std::size_t i = n; i-- > 0;) {
    auto rest = after_marker(screen_trim(L[i]));
    if (!rest) continue;
    const std::string c = ascii_lower(screen_trim(*rest));
    choice = c == "no, exit" || c == "2. no, quit" || c == "1. yes, continue" || c == "yes, i trust this folder";
    break;
  }

  // The first match wins, so the order matters. Dialogs and sign-in requests come before busy,
  // drafts and ready, because such a screen can also hold a prompt mark or a shortcut line that
  // would make it look ready.
  auto decide = [&]() -> PaneProbe {
    // The question is searched in the whole window, because an unnumbered choice such as "❯ No,
    // exit" is itself taken for a prompt line: the tail then starts there and the question stands
    // above it.
    if (choice && (contains(whole, "do you trust the contents of this directory") ||
                   contains(whole, "is this a project you created or one you trust"))) {
      return make(pane_state::kTrustDialog, "le client attend la validation humaine du dossier projet", false, false);
    }
    // The lowest line with "model:" decides, so an older "loading" line above it is ignored once a
    // model name has replaced it.
    for (std::size_t i = n; i-- > 0;) {
      const std::string lowered = ascii_lower(L[i]);
      if (!contains(lowered, "model:")) continue;
      if (contains(lowered, "loading")) {
        return make(pane_state::kStarting, "le client officiel démarre encore", false, false);
      }
      break;
    }
    if (contains(T, "initializing client") || contains(T, "starting client")) {
      return make(pane_state::kStarting, "le client officiel démarre encore", false, false);
    }
    if ((contains(T, "do you trust the contents of this directory") ||
         contains(T, "trust the contents of this directory")) &&
        (contains(T, "yes, continue") || contains(T, "no, quit"))) {
      return make(pane_state::kTrustDialog, "le client attend la validation humaine du dossier projet", false, false);
    }
    static constexpr std::array<std::string_view, 3> kQuotaHard = {"quota reached", "usage limit reached",
                                                                   "limit exhausted"};
    static constexpr std::array<std::string_view, 5> kQuotaSoft = {"approaching rate limits", "weekly limit",
                                                                   "usage limit", "quota", "rate limit reminder"};
    static constexpr std::array<std::string_view, 5> kQuotaChoice = {
        "switch to", "keep current model", "choose a model", "press enter to confirm",
        "appuyez sur entr\u00E9e pour confirmer"};
    // A hard phrase is enough alone. A soft one, such as "weekly limit", may be a mere notice and
    // needs an offered choice beside it, such as "switch to".
    if (contains_any(T, kQuotaHard) || (contains_any(T, kQuotaSoft) && contains_any(T, kQuotaChoice))) {
      return make(pane_state::kQuotaDialog, "un quota ou choix de modèle exige une vérification humaine", false, false);
    }
    static constexpr std::array<std::string_view, 7> kApproval = {
        "would you like to run the following command", "would you like to execute the following command",
        "do you want to run the following command", "allow this command", "approve this command",
        "press enter to confirm or esc to cancel",
        "yes, and don't ask again for anything (always-approve mode)"};
    // Has to come before the general choices below: "press enter to confirm or esc to cancel" also
    // contains "press enter to confirm" and would be reported as a plain interactive choice.
    if (contains_any(T, kApproval)) {
      return make(pane_state::kApprovalDialog, "le client officiel attend une approbation humaine de commande",
                  false, false);
    }
    static constexpr std::array<std::string_view, 6> kChoice = {
        "press enter to confirm", "appuyez sur entr\u00E9e pour confirmer", "do you want to proceed",
        "allow this action", "approve this action", "esc to go back"};
    if (contains_any(T, kChoice)) {
      return make(pane_state::kInteractive, "un choix humain est ouvert dans le client", false, false);
    }
    static constexpr std::array<std::string_view, 5> kAuth = {
        "please log in", "please login", "sign in to continue", "authentication required", "not authenticated"};
    if (contains_any(T, kAuth)) {
      return make(pane_state::kAuthentication, "authentification requise dans le client officiel", false, false);
    }
    static constexpr std::array<std::string_view, 10> kBusy = {
        "thinking\u2026", "thinking...", "responding\u2026", "responding...", "esc:cancel",
        "esc to interrupt", "[stop]", "working\u2026", "working...", "working ("};
    // The phrases are searched in the joined tail first; the line test adds spinner and queue
    // lines, which are known by how they begin.
    bool busy = contains_any(T, kBusy);
    for (std::size_t i = p; !busy && i < n; ++i) busy = is_activity_line(L[i]);
    if (busy) return make(pane_state::kBusy, "le client traite déjà une demande", false, false);
    // The tail as it stands on the screen, for the composer test.
    std::string tail;
    for (std::size_t i = p; i < n; ++i) {
      if (i > p) tail += '\n';
      tail += L[i];
    }
    // Comes before the ready tests, since a prompt line with a draft on it would otherwise count
    // as ready.
    if (composer_holds_human_text(tail)) {
      return make(pane_state::kInteractive, "un brouillon humain est présent dans le compositeur", false, false);
    }
    if (contains(T, "manual mode on") || contains(T, "mode manuel actif")) {
      return make(pane_state::kManual, "consultation prête ; écriture soumise à une approbation manuelle", true,
                  false);
    }
    // These words do two things: they are enough for "ready" without a visible prompt, and they
    // alone set write_ready here.
    const bool auto_mode = contains(T, "always-approve") || contains(T, "full-auto") || contains(T, "auto-approve");
    bool prompt_in_tail = false;
    for (std::size_t i = p; i < n; ++i) prompt_in_tail |= prompt[i];
    if (prompt_in_tail || auto_mode || contains(T, "\u2502 \u276F") || contains(T, "\u2502 \u203A") ||
        contains(T, "? for shortcuts")) {
      return make(pane_state::kReady,
                  auto_mode ? "client prêt pour consultation et construction" : "client prêt pour consultation",
                  true, auto_mode);
    }
    // With no known sign the pane accepts nothing; both ready flags stay false.
    return make(pane_state::kUnknown, "état du client non reconnu ; aucune injection autorisée", false, false);
  };

  PaneProbe probe = decide();
  // Reads the full screen text and not the 96-line window, and does so whatever state was found.
  probe.execution_profile = read_profile_from_status_screen(agent, screen);
  return probe;
}

namespace {

// The managed-worker rules on a classified screen.
PaneProbe probe_from_screen(std::string_view agent, const std::string& screen, bool managed) {
  PaneProbe probe = classify_pane_screen(agent, screen);
  // The mark raises an unknown screen to ready only when auto mode is visible, and gives a ready
  // one the right to write. Dialogs, busy screens, drafts and manual mode keep their state and
  // flags.
  if (managed) {
    probe.managed_worker = true;
    if (probe.state == pane_state::kUnknown && screen_shows_auto_mode(agent, screen)) {
      probe.state = std::string(pane_state::kReady);
      probe.consultation_ready = true;
      probe.write_ready = true;
      probe.reason = std::string(kWorkerReady);
    } else if (probe.state == pane_state::kReady && probe.consultation_ready) {
      probe.write_ready = true;
      probe.reason = std::string(kWorkerReady);
    }
  }
  return probe;
}

// One pane probed with a tmux run for its screen and one for its worker mark.
Result<PaneProbe> probe_pane_apart(std::string_view target, std::string_view agent) {
  // The worker option is read while the screen is captured; the capture's
  // failure still comes first.
  auto worker = started([target, agent] { return pane_is_managed_worker(target, agent); });
  // "-S -90" starts the capture 90 lines up in the history, so it holds more than the visible
  // screen.
  auto out = pilot_run_tmux({"capture-pane", "-p", "-S", "-90", "-t", target}, "préflight tmux impossible");
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0) return std::unexpected(std::string(screen_trim(utf8_lossy(out->stderr_bytes))));
  const std::string screen = utf8_lossy(out->stdout_bytes);
  auto managed = worker.get();
  if (!managed) return std::unexpected(managed.error());
  return probe_from_screen(agent, screen, *managed);
}

// The worker mark among a pane's own options as show-options lists them
// ("name value", the value quoted when it holds blanks or quotes); the same
// answer as pane_is_managed_worker, whose labels hold neither.
Result<bool> worker_mark_in_options(std::string_view options, std::string_view agent) {
  // The blank after the name keeps a longer option name with the same beginning from matching.
  const std::string prefix = std::string(kWorkerOption) + " ";
  for (auto line : screen_lines(options)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Worked out only once the option is found, so an agent without a label causes no error on an
    // unmarked pane.
    auto label = worker_profile_label(agent);
    if (!label) return std::unexpected(label.error());
    return screen_trim(value) == *label;
  }
  return false;
}

// The marks of one run: written "##" in the arguments and printed "#", so a
// screen showing the command line cannot forge one.
struct ProbeMarks {
  // Drawn once per object, so the commands and the reading of their output must share the same
  // ProbeMarks; a second object would look for marks that were never printed.
  std::string nonce = random_hex(16);
  std::string operator()(std::size_t n, bool printed) const {
    return fmt::format("CORVANE{}{}-{}", printed ? "#" : "##", nonce, n);
  }
};

// The tmux commands, joined by ";", that print every pane's screen and own
// options, each piece between two marks; nothing for an invalid target.
std::optional<std::vector<std::string>> probe_commands(std::span<const PaneProbeAsk> asks, const ProbeMarks& mark) {
  // Owns copies of the pieces, since the marks are local texts that end with each turn of the
  // loop.
  std::vector<std::string> args;
  auto add = [&](std::initializer_list<std::string_view> pieces) {
    for (auto piece : pieces) args.emplace_back(piece);
  };
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const std::string_view target = asks[i].target;
    if (!tmux_validate_target(target)) return std::nullopt;
    // Pane i has mark 2i before its screen and 2i+1 before its options. Two panes use marks 0 to
    // 3, and mark 4 closes the last piece.
    const std::string screen = mark(2 * i, false), options = mark(2 * i + 1, false);
    add({"display-message", "-p", screen, ";", "capture-pane", "-p", "-S", "-90", "-t", target, ";"});
    add({"display-message", "-p", options, ";", "show-options", "-p", "-t", target, ";"});
  }
  const std::string end = mark(2 * asks.size(), false);
  add({"display-message", "-p", end});
  return args;
}

// The probes read from what those commands printed; nothing unless every
// mark stands on a line of its own, in order.
std::optional<std::vector<Result<PaneProbe>>> probes_printed(std::string_view text,
                                                             std::span<const PaneProbeAsk> asks,
                                                             const ProbeMarks& mark) {
  // The pieces between consecutive marks, each mark a whole line.
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t n = 0; n <= 2 * asks.size(); ++n) {
    // The line break belongs to the search text, so mark 1 is not found inside mark 10.
    const std::string line = mark(n, true) + "\n";
    const std::size_t at = text.find(line, from);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return std::nullopt;
    // Mark n closes the piece that mark n-1 opened, which gives two pieces per pane: the screen at
    // 2i and the options at 2i+1.
    if (n > 0) pieces.push_back(text.substr(from, at - from));
    from = at + line.size();
  }
  std::vector<Result<PaneProbe>> probes;
  probes.reserve(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    auto managed = worker_mark_in_options(utf8_lossy(std::string(pieces[2 * i + 1])), asks[i].agent);
    if (!managed) {
      // A label error belongs to this pane alone; the others keep their probes.
      probes.emplace_back(std::unexpected(managed.error()));
      continue;
    }
    probes.emplace_back(probe_from_screen(asks[i].agent, utf8_lossy(std::string(pieces[2 * i])), *managed));
  }
  return probes;
}

// Every pane probed in one tmux run. Nothing when the run does not answer
// whole (a pane gone meanwhile stops tmux at its command): the caller probes
// the panes apart.
std::optional<std::vector<Result<PaneProbe>>> probe_panes_together(std::span<const PaneProbeAsk> asks) {
  const ProbeMarks mark;
  auto commands = probe_commands(asks, mark);
  if (!commands) return std::nullopt;
  Command run = tmux_command({});
  for (auto& piece : *commands) run.arg(std::move(piece));
  auto out = pilot_run_tool(std::move(run), kTmuxLimitSecs, "préflight tmux impossible");
  if (!out || out->exit_code != 0) return std::nullopt;
  return probes_printed(out->stdout_bytes, asks, mark);
}

}  // namespace

Result<PaneProbe> pilot_probe_pane(std::string_view target, std::string_view agent) {
  if (auto valid = tmux_validate_target(target); !valid) return std::unexpected(valid.error());
  const PaneProbeAsk ask{target, agent};
  // The joint run gives no reason when it fails. The separate probe then runs again and returns
  // either the result or the error text for this pane.
  if (auto together = probe_panes_together({&ask, 1})) return std::move(together->front());
  return probe_pane_apart(target, agent);
}

PaneListingProbed tmux_list_panes_probing(std::span<const PaneProbeAsk> asks) {
  const ProbeMarks mark;
  auto commands = probe_commands(asks, mark);
  // Falls back to the plain listing when there is nothing to probe or a target is invalid; probes
  // stays empty and the caller has to probe for itself.
  if (asks.empty() || !commands) return {tmux_list_panes_kept(), std::nullopt};
  auto listed = tmux_list_panes_then(*commands, mark(0, true));
  PaneListingProbed out{std::move(listed.listing), std::nullopt};
  // Read with the same mark object that wrote the commands. The probes stay empty if the output is
  // not whole, and the listing is returned all the same.
  if (listed.more_output) out.probes = probes_printed(*listed.more_output, asks, mark);
  return out;
}

namespace {

using AskedPanes = std::vector<std::pair<std::string, std::string>>;
std::mutex g_asked_mutex;
// Holds, for each key, the panes last asked for; read and written under g_asked_mutex. The texts
// are owned copies because the asks are views into the caller's strings.
std::map<std::string, AskedPanes, std::less<>> g_asked;

// The result points into asked, which has to outlive it.
std::vector<PaneProbeAsk> asks_of(const AskedPanes& asked) {
  std::vector<PaneProbeAsk> asks;
  asks.reserve(asked.size());
  for (const auto& [target, agent] : asked) asks.push_back({target, agent});
  return asks;
}

AskedPanes asked_of(std::span<const PaneProbeAsk> asks) {
  AskedPanes asked;
  asked.reserve(asks.size());
  for (const auto& ask : asks) asked.emplace_back(ask.target, ask.agent);
  return asked;
}

// Returns a copy, so the caller can go on using it after the lock is released.
AskedPanes last_asked(std::string_view key) {
  const std::lock_guard lock(g_asked_mutex);
  auto at = g_asked.find(key);
  return at == g_asked.end() ? AskedPanes{} : at->second;
}

void keep_asked(const std::string& key, AskedPanes asked) {
  const std::lock_guard lock(g_asked_mutex);
  // A key with no panes is removed instead of being kept with an empty list.
  if (asked.empty()) g_asked.erase(key);
  else g_asked.insert_or_assign(key, std::move(asked));
}

}  // namespace

// Members are initialized in the order in which the class declares them, so key_ must come before
// asked_before_ and that before listed_: each initializer reads the one before.
PaneLook::PaneLook(std::string key)
    : key_(std::move(key)), asked_before_(last_asked(key_)), listed_(tmux_list_panes_probing(asks_of(asked_before_))) {}

std::vector<Result<PaneProbe>> PaneLook::probes(std::span<const PaneProbeAsk> asks) {
  AskedPanes asked = asked_of(asks);
  // Compares targets, agents and their order, since a probe belongs to its ask by position. With
  // the same panes in another order the early results are not used.
  const bool same = asked == asked_before_;
  keep_asked(key_, std::move(asked));
  if (!same || !listed_.probes) return pilot_probe_panes(asks);
  auto early = std::move(*listed_.probes);
  // Early results are handed out once; a further call probes the panes again instead of returning
  // old screens.
  listed_.probes.reset();
  return early;
}

std::future<PaneLook> pane_look_started(std::string key) {
  // Without a server the look answers at once, on the caller's thread.
  if (tmux_server_known_absent()) {
    return std::async(std::launch::deferred, [key = std::move(key)] { return PaneLook(key); });
  }
  return started([key = std::move(key)] { return PaneLook(key); });
}

std::vector<Result<PaneProbe>> pilot_probe_panes(std::span<const PaneProbeAsk> asks) {
  if (asks.empty()) return {};
  if (auto together = probe_panes_together(asks)) return std::move(*together);
  std::vector<Result<PaneProbe>> probes(asks.size());
  // The results keep the order of the asks, and each worker writes only its own slot, so no lock
  // is needed.
  parallel_for_each(asks.size(), parallel_workers(asks.size(), 1, kProbesAtOnce), [&](std::size_t i) {
    // Checked pane by pane here: one invalid target makes the joint run give nothing, but in this
    // loop it costs only its own slot.
    if (auto valid = tmux_validate_target(asks[i].target); !valid) {
      probes[i] = std::unexpected(valid.error());
    } else {
      probes[i] = probe_pane_apart(asks[i].target, asks[i].agent);
    }
  });
  return probes;
}

}  // namespace corvane
