#pragma once
// Test-only: a pane agent answering `run_orch` round after round, the codex
// double in a private tmux pane, and what its answers kept.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "credential_samples.hpp"
#include "interactive_testing.hpp"
#include "platform/text.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/mission_rig.hpp"
#include "testing.hpp"

namespace corvane::testing {

// One codex double in a private pane answering one `run_orch` after another,
// each answer read from a file the test writes before the mission; the
// transcript is emptied at each prompt, so the screen shows that answer only.
struct PaneRounds {
  MissionRig rig;
  PrivateTmux tmux;
  std::filesystem::path answer = tmux.dir() / "answer.txt";
  std::string pane;
  int round = 0;
  // The local model's requests, the page's events and the answer files before the last round.
  std::size_t requests_before = 0, events_before = 0;
  std::set<std::filesystem::path> files_before;

  explicit PaneRounds(std::string_view layout) {
    rig.make_git_project();
    rig.ollama.script({{"generate_response", "Synthèse : alertes relues."}});
    script(layout);
    pane = tmux.start_client("s-codex", "codex", rig.project.path());
    tmux.wait_for(pane, "context left");
  }
  void script(std::string_view layout) const {
    tmux.script("codex", fmt::format("set busy_ms 300\nset echo off\n{}\nclear busy\n"
                                     "run busy cat '{}'; n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n "
                                     "'s/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); echo \"[CORVANE_REPONSE_FIN_$n]\"\n",
                                     layout, answer.string()));
  }
  // A live order to the running double, applied before this returns.
  void control(const std::string& order) const {
    tmux.control("codex", order);
    const auto deadline = std::chrono::steady_clock::now() + PrivateTmux::kPaneWaitLimit;
    while (std::filesystem::exists(tmux.bin() / "codex.control") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(std::filesystem::exists(tmux.bin() / "codex.control"));
  }
  // The pane's answer to one mission: `lines`, as the double draws them.
  Answer ask(const std::vector<std::string>& lines) {
    write_text(answer, fmt::format("{}\n", fmt::join(lines, "\n")));
    requests_before = rig.ollama.requests().size();
    files_before = answer_files();
    {
      std::lock_guard lock(rig.mutex);
      events_before = rig.page.size();
    }
    return deliver_run_orch(OrchMissionArgs{"Relire les alertes", "app", {"codex"}, {{"codex", pane}}, {}, {},
                                            fmt::format("p{}", round++)});
  }
  std::string size() const {
    return text_trim_ws(tmux.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}).stdout_bytes);
  }
  // The pane's window made `columns` by `rows`; the double draws at that size from then on.
  void resize(std::size_t columns, std::size_t rows) const {
    tmux.tmux({"resize-window", "-t", pane, "-x", std::to_string(columns), "-y", std::to_string(rows)});
    ASSERT_EQ(size(), fmt::format("{}x{}", columns, rows));
  }
  // The last round's codex answer as stored, as shown, and its synthesis prompt (the
  // local model's requests of the round).
  struct Kept {
    std::string file, event, prompt;
  };
  Kept last_kept() const {
    Kept kept;
    for (const auto& file : answer_files())
      if (!files_before.contains(file)) kept.file = read_text(file);
    {
      std::lock_guard lock(rig.mutex);
      for (std::size_t i = events_before; i < rig.page.size(); ++i) {
        const auto& [name, payload] = rig.page[i];
        if (name == "orch:response" && payload.value("agent", "") == "codex") kept.event = payload.value("text", "");
      }
    }
    const auto requests = rig.ollama.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) kept.prompt += requests[i];
    return kept;
  }
  // The codex answer files of the state home.
  std::set<std::filesystem::path> answer_files() const {
    std::set<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.home.path()))
      if (entry.path().filename() == "reponse-codex.md") out.insert(entry.path());
    return out;
  }
  // Every codex answer of the rounds, as stored, as shown, and the synthesis prompts.
  std::vector<std::string> kept_texts() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(rig.home.path()))
      if (entry.path().filename() == "reponse-codex.md") out.push_back(read_text(entry.path()));
    std::lock_guard lock(rig.mutex);
    for (const auto& [name, payload] : rig.page)
      if (name == "orch:response" && payload.value("agent", "") == "codex") out.push_back(payload.value("text", ""));
    return out;
  }
  // `own` is in an answer file, a shown answer and a synthesis prompt.
  void expect_kept(const std::string& own) const {
    const auto texts = kept_texts();
    std::size_t places = 0;
    for (const auto& text : texts) places += text.find(own) != std::string::npos;
    EXPECT_GE(places, 2u) << own;
    const std::string quoted = Json(own).dump();
    const auto requests = rig.ollama.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [&](const std::string& r) {
      return r.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
    })) << own;
  }
};

// Every 12-character run of each secret.
inline std::vector<std::string> twelve_character_runs(const std::vector<std::string>& secrets) {
  std::vector<std::string> runs;
  for (const auto& secret : secrets)
    for (std::size_t at = 0; at + 12 <= secret.size(); ++at) runs.push_back(secret.substr(at, 12));
  return runs;
}

inline std::size_t runs_found(const std::string& text, const std::vector<std::string>& runs) {
  std::size_t found = 0;
  for (const auto& run : runs) found += text.find(run) != std::string::npos;
  return found;
}

struct NamedSecret {
  std::string name, secret;
};

// No 12-character run of any secret in the last round's answer file, its
// event, its synthesis prompt or the mission's reply; a failure tells how
// many characters of the secret those runs cover, and how many runs each
// place kept.
inline void expect_no_run_in_last_round(const PaneRounds& pane, const Answer& got,
                                        const std::vector<NamedSecret>& secrets) {
  const auto kept = pane.last_kept();
  const std::string returned = got.value.dump();
  const std::string everywhere = kept.file + '\n' + kept.event + '\n' + kept.prompt + '\n' + returned;
  for (const auto& s : secrets) {
    const auto runs = twelve_character_runs({s.secret});
    const std::size_t file = runs_found(kept.file, runs), event = runs_found(kept.event, runs),
                      prompt = runs_found(kept.prompt, runs), reply = runs_found(returned, runs);
    std::vector<bool> covered(s.secret.size());
    for (std::size_t at = 0; at < runs.size(); ++at)
      if (everywhere.find(runs[at]) != std::string::npos)
        std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), 12, true);
    EXPECT_EQ(file + event + prompt + reply, 0u)
        << s.name << " : kept " << std::ranges::count(covered, true) << " of its " << s.secret.size()
        << " characters; of its " << runs.size() << " runs, " << file << " in the answer file, " << event
        << " in the event, " << prompt << " in the synthesis prompt, " << reply << " in the reply";
  }
}

// `line` as a client breaks it, its first row at `first` characters, the
// others at `next` (the same when 0): its rows' texts, the blanks at their
// ends left out.
inline std::vector<std::string> rows_of_line(const std::string& line, std::size_t first, std::size_t next = 0) {
  std::vector<std::string> rows;
  std::string row;
  std::size_t count = 0;
  for (const char c : line) {
    const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (lead && count == (rows.empty() ? first : next == 0 ? first : next)) {
      rows.push_back(text_trim_ws(row));
      row.clear();
      count = 0;
    }
    row += c;
    count += lead;
  }
  rows.push_back(text_trim_ws(row));
  std::erase(rows, std::string());
  return rows;
}

// Each row of `line` broken as rows_of_line breaks it is in the last round's
// answer file, its event and its synthesis prompt.
inline void expect_rows_in_last_round(const PaneRounds& pane, const std::string& line, std::size_t first,
                                      std::size_t next = 0) {
  const auto kept = pane.last_kept();
  for (const auto& row : rows_of_line(line, first, next)) {
    const std::string quoted = Json(row).dump(), ascii = Json(row).dump(-1, ' ', true);
    const bool prompted = kept.prompt.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos ||
                          kept.prompt.find(ascii.substr(1, ascii.size() - 2)) != std::string::npos;
    EXPECT_TRUE(kept.file.find(row) != std::string::npos && kept.event.find(row) != std::string::npos && prompted)
        << "lost : " << row << " (answer file " << (kept.file.find(row) != std::string::npos) << ", event "
        << (kept.event.find(row) != std::string::npos) << ", synthesis prompt " << prompted << ")";
  }
}

// The lines of an answer whose `line` has scrolled partly off the top of a
// pane `columns` wide and 24 rows high: once the client is ready, the first
// row shown opens at byte `shown` of the line (blanks after its first
// blank, or at its start when it has none, move its row break there), and
// `last` is the answer's last line. The screen shows the transcript's last
// 20 rows, the last three being the end marker's, the reply's and `last`'s.
// Empty when the blanks would fall after `shown`.
inline std::vector<std::string> scrolled_off_at(std::string line, std::size_t shown, std::size_t columns,
                                                const std::string& last) {
  const std::size_t blank = line.find(' ');
  const std::size_t pad_at = blank == std::string::npos ? 0 : blank + 1;
  if (pad_at > shown) return {};
  const std::size_t pad = (columns - shown % columns) % columns;
  line.insert(pad_at, pad, ' ');
  shown += pad;
  const std::size_t tail_rows = (text_display_width(line.substr(shown)) + columns - 1) / columns;
  std::vector<std::string> lines = {"Contribution de codex : relire les alertes.", line};
  for (std::size_t i = tail_rows; i < 17; ++i) lines.push_back(fmt::format("Point {} : relu.", i));
  lines.push_back(last);
  return lines;
}

}  // namespace corvane::testing
