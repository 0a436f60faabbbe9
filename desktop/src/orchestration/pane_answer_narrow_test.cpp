// A pane agent answering `run_orch` in a narrow pane (an 80-column terminal
// split in two, and narrower): the screen wraps the end marker, and the
// consultation still completes with the whole answer. (Below 26 columns the
// codex double's ready line wraps and the team check refuses the session
// before any question.)
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"
#include "test_support/pane_rounds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::expect_rows_in_last_round;
using testing::PaneRounds;

TEST(RunOrch, SlowAConsultationInANarrowPaneCompletesWithTheWholeAnswer) {
  struct Narrow {
    std::size_t columns, indent;  // the client's indent of the rows that go on
  };
  const Narrow panes[] = {{40, 0}, {40, 2}, {30, 0}, {26, 2}};
  PaneRounds pane("");
  for (const auto& [columns, indent] : panes) {
    SCOPED_TRACE(fmt::format("{} columns, indent {}", columns, indent));
    pane.resize(columns, 40);
    pane.control(fmt::format("set frame off\nset wrap_indent {}\n", indent));
    const std::vector<std::string> lines = {
        fmt::format("Contribution de codex ({} colonnes) : relire les alertes du canal principal.", columns),
        "- Relire les alertes.",
        "Fin de codex.",
    };
    auto got = pane.ask(lines);
    if (!got.ok) {
      ADD_FAILURE() << got.value;
      continue;
    }
    for (const auto& own : lines) expect_rows_in_last_round(pane, own, columns, columns - indent);
    const auto kept = pane.last_kept();
    EXPECT_EQ(kept.file.find("REPONSE"), std::string::npos) << kept.file;
    EXPECT_EQ(kept.event.find("REPONSE"), std::string::npos) << kept.event;
    // The screen did cut the marker.
    const std::string screen = pane.tmux.capture(pane.pane);
    bool cut = false;
    for (const auto row : text_lines(screen)) {
      cut = cut || (row.starts_with("[CORVANE_REPONSE_") && text_display_width(row) == columns);
    }
    EXPECT_TRUE(cut) << screen;
  }
}

}  // namespace
}  // namespace corvane
