// The end marker as a narrow pane shows it: the screen wraps it over two or
// three rows, and it still ends the answer; the prompt's echo, wrapped the
// same ways, never does.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "interactive_testing.hpp"
#include "platform/text.hpp"
#include "provider/core/prompt.hpp"
#include "provider/core/test_support.hpp"
#include "provider/panes/pane.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::core_lot;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// A short nonce, one of today's nanosecond nonces (19 digits) and the longest one.
const std::string kNonces[] = {"42", "1779351234567890123", "17793512345678901234"};

std::size_t utf8_size(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
}

// `line` as a screen `columns` wide wraps it: rows filled to the edge, a wide
// character that would straddle it opening the next row; with an indent,
// each row after the first opens with that many blanks, as a client that
// breaks its lines at the width lays them out.
std::vector<std::string> wrapped(std::string_view line, std::size_t columns, std::size_t indent = 0) {
  std::vector<std::string> rows(1);
  std::size_t used = 0;
  for (std::size_t at = 0; at < line.size();) {
    const std::string_view c = line.substr(at, utf8_size(line[at]));
    const std::size_t width = text_display_width(c);
    if (used + width > columns) {
      rows.emplace_back(indent, ' ');
      used = indent;
    }
    rows.back() += c;
    used += width;
    at += c.size();
  }
  return rows;
}

// `line` as a client breaks its words: at the last blank that fits, the
// blank dropped (a word longer than the row cut at the edge); with `padded`,
// each row written with blanks up to the edge.
std::vector<std::string> word_wrapped(std::string_view line, std::size_t columns, bool padded) {
  std::vector<std::string> rows;
  std::string_view rest = line;
  while (!rest.empty()) {
    std::size_t end = 0, width = 0, blank = std::string_view::npos;
    while (end < rest.size()) {
      const std::size_t n = utf8_size(rest[end]);
      const std::size_t w = text_display_width(rest.substr(end, n));
      if (width + w > columns) break;
      if (rest[end] == ' ') blank = end;
      width += w;
      end += n;
    }
    if (end < rest.size() && blank != std::string_view::npos && blank > 0) end = blank;
    std::string row(rest.substr(0, end));
    if (padded) row += std::string(columns - text_display_width(row), ' ');
    rows.push_back(std::move(row));
    rest.remove_prefix(end);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  return rows;
}

std::string screen_of(const std::vector<std::string>& rows) { return fmt::format("{}", fmt::join(rows, "\n")); }

void add(std::vector<std::string>& rows, const std::vector<std::string>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
}

const std::vector<std::string> kOwnLines = {"Contribution :", "    fn jouer() {}", "Fin du lot."};

// Where the agent writes the marker, and how the screen lays its line out.
struct Placement {
  std::string name;
  std::string before;  // on the marker's line, before it
  std::size_t indent;  // of the rows its line goes on in
  std::string last;    // the answer's last line
};

const Placement kPlacements[] = {
    {"on its own line", "", 0, "Fin du lot."},
    {"after the answer's last words", "Fin du lot. ", 0, "Fin du lot."},
    {"after wide characters", "結論は以上。", 0, "結論は以上。"},
    {"on its own line, the client indenting the rows that go on", "", 2, "Fin du lot."},
};

// At every width down to 20 columns, a marker the screen wraps over two or
// three rows ends the answer, which comes whole and without a piece of it.
TEST(PaneMarker, TheMarkerTheScreenWrapsEndsTheAnswer) {
  ASSERT_EQ(wrapped(provider_end_marker(kNonces[1]), 20).size(), 3u);
  ASSERT_EQ(wrapped(provider_end_marker(kNonces[1]), 40).size(), 2u);
  std::size_t wrapped_marks = 0;
  for (const auto& nonce : kNonces) {
    const std::string marker = provider_end_marker(nonce);
    for (std::size_t columns = 20; columns <= 100; ++columns) {
      for (const auto& p : kPlacements) {
        SCOPED_TRACE(fmt::format("{} columns, nonce {}, {}", columns, nonce, p.name));
        std::vector<std::string> rows = {"ancienne ligne"};
        std::vector<std::string> own = kOwnLines;
        if (!p.before.empty()) own.back() = p.last;
        for (std::size_t i = 0; i + (p.before.empty() ? 0 : 1) < own.size(); ++i) add(rows, wrapped(own[i], columns));
        const auto mark = wrapped(p.before + marker, columns, p.indent);
        wrapped_marks += mark.size() > 1;
        add(rows, mark);
        add(rows, {"", "\u276f ", "? for shortcuts"});
        EXPECT_EQ(provider_pane_extract_answer(screen_of(rows), marker, columns),
                  "ancienne ligne\n" + screen_of(own));
      }
    }
  }
  EXPECT_GE(wrapped_marks, 250u);
}

// The echo of the prompt, wrapped as a terminal, a client breaking its
// words, a client writing blanks to the edge or indenting the rows that go
// on lays it out, never reads as the marker: the answer comes only once the
// agent wrote it, and then whole. The header, wrapped by the screen, is
// still found.
TEST(PaneMarker, ThePromptsEchoIsNeverTheMarker) {
  struct Layout {
    std::string name;
    std::string lead;  // before the prompt's first line
    std::vector<std::string> (*rows)(std::string_view, std::size_t);
    bool header_found;  // each blank of the header where it was, none added
  };
  const Layout layouts[] = {
      {"the terminal wraps it", "", [](std::string_view l, std::size_t c) { return wrapped(l, c); }, true},
      {"echoed behind a mark", "> ", [](std::string_view l, std::size_t c) { return wrapped(l, c); }, true},
      {"the client indents the rows that go on", "",
       [](std::string_view l, std::size_t c) { return wrapped(l, c, 2); }, false},
      {"the client breaks its words", "",
       [](std::string_view l, std::size_t c) { return word_wrapped(l, c, false); }, false},
      {"the client breaks its words and writes blanks to the edge", "",
       [](std::string_view l, std::size_t c) { return word_wrapped(l, c, true); }, false},
  };
  for (const auto& nonce : kNonces) {
    const std::string marker = provider_end_marker(nonce);
    for (const bool artifact : {false, true}) {
      const std::optional<std::string> spool =
          artifact ? std::optional<std::string>("/tmp/corvane-spool/fable-" + nonce + ".txt") : std::nullopt;
      const std::string prompt =
          build_team_contribution_prompt("fable, codex", "Écris un casse-briques", artifact, nonce, spool, core_lot());
      for (std::size_t columns = 20; columns <= 200; ++columns) {
        for (const auto& l : layouts) {
          SCOPED_TRACE(fmt::format("{} columns, nonce {}, {}, spool {}", columns, nonce, l.name, artifact));
          std::vector<std::string> rows;
          bool first = true;
          for (const auto line : text_lines(prompt)) {
            add(rows, l.rows((first ? l.lead : "") + std::string(line), columns));
            first = false;
          }
          ASSERT_EQ(provider_pane_extract_answer(screen_of(rows), marker, columns), std::nullopt);
          for (const auto& line : kOwnLines) add(rows, wrapped(line, columns));
          add(rows, wrapped(marker, columns));
          const auto got = provider_pane_extract_answer(screen_of(rows), marker, columns);
          ASSERT_TRUE(got);
          EXPECT_TRUE(got->ends_with("\n" + screen_of(kOwnLines))) << *got;
          if (l.header_found) {
            EXPECT_EQ(got->find("ÉQUIPE]"), std::string::npos) << *got;
          }
        }
      }
    }
  }
}

// Only rows that fill the width go on: a marker broken by a row that ends
// short, written blanks to the edge, a frame or an empty row between, or
// read with no width, is no marker.
TEST(PaneMarker, ARowThatEndsShortEndsTheMarker) {
  const std::string marker = provider_end_marker(kNonces[1]);
  const std::string head = marker.substr(0, 20), tail = marker.substr(20);
  const std::pair<std::string, std::size_t> cases[] = {
      {"[CORVANE_REPONSE_\nFIN_" + kNonces[1] + "]", 20},
      {head.substr(0, 19) + "\n" + marker.substr(19), 20},
      {"[CORVANE_REPONSE_   \nFIN_" + kNonces[1] + "]", 20},
      {head + "\n\u2502 " + tail, 20},
      {head + "\n\n" + tail, 20},
      {head + "\n" + tail, 0},
      {head + "\n" + tail, 21},
  };
  for (const auto& [screen, columns] : cases) {
    EXPECT_EQ(provider_pane_extract_answer("Voici.\n" + screen, marker, columns), std::nullopt) << screen;
  }
  EXPECT_EQ(provider_pane_extract_answer("Voici.\n" + head + "\n" + tail, marker, 20), "Voici.");
}

// A client double in a real pane prints the prompt it received as a client
// echoes it, then its answer and the end marker built from the prompt's
// nonce.
constexpr const char* kEchoingClient =
    "set busy_ms 300\n"
    "set echo off\n"
    "run busy printf '%s\\n' \"$CORVANE_DOUBLE_PROMPT\"; echo; echo 'Contribution :'; "
    "echo '    fn jouer() {}'; echo 'Fin du lot.'; "
    "n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); "
    "echo \"[CORVANE_REPONSE_FIN_$n]\"\n";

// A pane 40 columns wide (an 80-column terminal split in two) and narrower
// ones down to 20: the consultation completes with the agent's answer whole.
TEST(PaneNarrow, SlowAnswerInANarrowPaneEndsAtTheMarkerTheScreenWraps) {
  PrivateTmux tmux;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  tmux.script("claude", kEchoingClient);
  const auto folder = tmux.make_folder("proj");
  for (const std::size_t columns : {80u, 42u, 41u, 40u, 30u, 21u, 20u}) {
    SCOPED_TRACE(fmt::format("{} columns", columns));
    // A pane of its own for each width: the screen holds that width's rows only.
    const auto pane = tmux.start_client(fmt::format("s-fable-{}", columns), "claude", folder, {"--model", "opus"});
    tmux.tmux({"resize-window", "-t", pane, "-x", std::to_string(columns), "-y", "60"});
    tmux.wait_for(pane, "❯");
    auto got = provider_collect_spool_artifact("fable", pane, "fable, codex", "Écris un casse-briques", false, 30s,
                                               std::nullopt, core_lot());
    if (!got) {
      ADD_FAILURE() << got.error().message;
      continue;
    }
    EXPECT_TRUE(got->ends_with("\n" + screen_of(kOwnLines))) << *got;
    EXPECT_EQ(got->find("REPONSE_FIN"), std::string::npos) << *got;
    // The screen did cut the marker where the pane is narrower than it.
    const std::string screen = tmux.capture(pane);
    bool cut = false;
    for (const auto row : text_lines(screen)) {
      cut = cut || (row.starts_with("[CORVANE_REPONSE_") && !row.ends_with("]") && text_display_width(row) == columns);
    }
    EXPECT_EQ(cut, columns < 41) << screen;
  }
}

}  // namespace
}  // namespace corvane
