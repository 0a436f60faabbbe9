/*
 * Checks the text readers on fixed strings, then the tmux functions on real panes of a private
 * tmux. The panes mostly run client doubles whose screens and reactions come from small scripts,
 * and control lines switch them during a test. What reached a double is read back from its event
 * log, which shows pastes, submissions and keys apart from what the screen displays. The doubles
 * redraw in their own time, so tests wait for a known text on the screen before acting on a state.
 */
#include "pilot/capture/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interactive_testing.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PrivateTmux;

TEST(TerminalDelta, KeepsWhatFollowsTheOverlap) {
  struct Case {
    std::string before, now, delta;
  };
  for (const auto& c : {
           // Lines b and c overlap, so d and e are the delta; the final line feed adds no empty
           // line.
           Case{"a\nb\nc\n", "b\nc\nd\ne\n", "d\ne"},
           Case{"a\r\nb\r\n", "a\r\nb\r\nc\r\n", "c"},
           Case{"x\ny\n", "p\nq\n", "p\nq"},
           Case{"", "  début\n", "début"},
           Case{"same\n", "same\n", ""},
           // Repeated lines: the largest overlap wins.
           Case{"z\nz\nz\n", "z\nz\nz\nfin\n", "fin"},
           Case{"x\ny\n", "y\ny\nz\n", "y\nz"},
           // Escapes end at their final byte; after ESC [ the rest is text.
           Case{"", "\x1b[31mrouge\x1b[0m\n", "31mrouge0m"},
           Case{"", "a\x1b" "7b\x1b(Bc\x07\x7f\xc2\x9f\td\n", "ac\td"},
           Case{"", "\x1b]0;titre\x07suite", "0;titresuite"},
       }) {
    EXPECT_EQ(pilot_terminal_delta(c.before, c.now), c.delta) << c.now;
  }
  // Bounded at 64,000 bytes, then the mark.
  const std::string big(70000, 'x');
  // The mark is added on top of the bound, so the result is longer than 64,000 bytes.
  EXPECT_EQ(pilot_terminal_delta("", big), std::string(64000, 'x') + "\n[sortie terminal tronquée]");
  const std::string accents(40000, 'e');
  // These 40,000 bytes are below the bound and come back whole, without the mark.
  EXPECT_EQ(pilot_terminal_delta("", accents), accents);
  // Rows that keep the blanks written at their end overlap without them.
  EXPECT_EQ(pilot_terminal_delta_rows("a\nb\n", "b  \nc  \nd  \n"), "c  \nd");
  // Compared exactly, "b" and "b  " differ: nothing overlaps and all three rows are new. The end
  // of the last row is still trimmed.
  EXPECT_EQ(pilot_terminal_delta("a\nb\n", "b  \nc  \nd  \n"), "b  \nc  \nd");
}

TEST(ClientCancellation, GrokScreensFromTheBottomUp) {
  // Read from the bottom, the blank lines are skipped, then come the footer, the prompt sign and
  // the hint row, which puts the message at index 3.
  const std::string tail = "\nminimal · /help\n❯\nGrok grok-4 · default\n\n";
  EXPECT_EQ(pilot_client_cancellation("Turn cancelled by user" + tail),
            "provider_terminal:turn_cancelled");
  EXPECT_EQ(pilot_client_cancellation("Request denied (policy): no network" + tail),
            "provider_terminal:request_denied");
  EXPECT_EQ(pilot_client_cancellation(
                "TURN CANCELLED BECAUSE A PERMISSION PROMPT WAS DISMISSED." + tail),
            "provider_terminal:turn_cancelled");
  // Without the hint row three lines are enough, and the message is at index 2.
  EXPECT_EQ(pilot_client_cancellation("Turn cancelled by user\n❯\nGrok grok-4\n"),
            "provider_terminal:turn_cancelled");
  // One rule broken per screen: no "):" after the reason, a line below the footer, text after the
  // prompt sign, no space after "Grok", no message above the hint row, and nothing on the screen.
  for (const std::string& screen : std::vector<std::string>{"request denied (policy) no reason" + tail,
                                    "Turn cancelled by user" + tail + "après\n",
                                    "Turn cancelled by user\n❯ texte\nGrok grok-4\n",
                                    "Turn cancelled by user\n❯\nGrokfoo\n",
                                    tail, std::string()}) {
    EXPECT_EQ(pilot_client_cancellation(screen), std::nullopt) << screen;
  }
}

// GoogleTest builds a new fixture for every test, so each has its own `tmux_` and its panes and
// logs do not mix with another test's.
class Panes : public ::testing::Test {
 protected:
  PrivateTmux tmux_;

  std::string start(const std::string& client, const std::string& script = "") {
    // The script is written before the client starts, so that it is in place when the double comes
    // up.
    if (!script.empty()) tmux_.script(client, script);
    auto pane = tmux_.start_client("s-" + client, client, tmux_.make_folder(client), {"--model", "m"});
    // Returning once the prompt sign is drawn keeps a test from acting on a client that is still
    // starting; codex shows a different sign from the others.
    tmux_.wait_for(pane, client == "codex" ? "›" : "❯");
    return pane;
  }
  // The double's events of one kind.
  std::vector<Json> events(const std::string& client, const std::string& kind) {
    std::vector<Json> out;
    // The log's order is kept, so a test can compare a whole sequence of keys.
    for (auto& e : tmux_.log(client)) {
      if (e.value("event", "") == kind) out.push_back(e);
    }
    return out;
  }
};

TEST_F(Panes, AttachRefusesUnknownAndDeadPanes) {
  // The blank makes the target invalid, and the exact text shows that validation refused it, not
  // tmux.
  EXPECT_EQ(tmux_pane_is_dead("main 0").error(), "cible tmux invalide");
  // No pane has been started at this point, so even the well-formed id "%0" must be refused.
  auto no_server = tmux_pane_is_dead("%0");
  ASSERT_FALSE(no_server.has_value());
  EXPECT_TRUE(no_server.error().starts_with("cible tmux introuvable : ")) << no_server.error();

  const auto pane = start("claude");
  auto attached = tmux_pane_is_dead(pane);
  ASSERT_TRUE(attached.has_value()) << attached.error();
  EXPECT_EQ(attached->target, pane);
  EXPECT_EQ(attached->last_screen, "");
  // Now a pane exists, but not this one. The error must still name the id that was asked for.
  auto unknown = tmux_pane_is_dead("%99");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("cible tmux introuvable : ")) << unknown.error();
  EXPECT_NE(unknown.error().find("%99"), std::string::npos) << unknown.error();

  // Half a second leaves time to set remain-on-exit before the command ends. Without that option
  // the pane would disappear and be reported as unknown instead of dead.
  const auto dead = tmux_.start("mort", tmux_.make_folder("mort"), {"sh", "-c", "sleep 0.5"});
  tmux_.tmux({"set-option", "-p", "-t", dead, "remain-on-exit", "on"});
  // Polls for up to about 5 seconds, since the moment at which the pane dies is not fixed.
  for (int i = 0; i < 100; ++i) {
    if (tmux_.tmux({"display-message", "-p", "-t", dead, "#{pane_dead}"}).stdout_bytes == "1\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tmux_pane_is_dead(dead).error(), "le panneau tmux cible est mort");

  auto screen = tmux_capture_pane(pane);
  ASSERT_TRUE(screen.has_value());
  EXPECT_NE(screen->find("? for shortcuts"), std::string::npos);
  EXPECT_FALSE(tmux_capture_pane("%99").has_value());
}

// The capture and the pane's width come from one tmux run: the text is the
// plain capture's with the blanks written at each row's end, the width
// follows a resize.
TEST_F(Panes, CaptureWithThePanesWidth) {
  // Below the rows the ready screen used: an erased longer text shows as blanks.
  const auto pane = start("codex", "screen blanks\n" + std::string(14, '\n') + "fin sur un blanc \nsans blanc\nend\n");
  tmux_.control("codex", "goto blanks");
  tmux_.wait_for(pane, "sans blanc");
  // A width of 97 makes the reported column count follow this resize, and the 30 rows are counted
  // at the end.
  tmux_.tmux({"resize-window", "-t", pane, "-x", "97", "-y", "30"});
  // Strips the end blanks of every row and keeps the line feeds, so that the sized capture can be
  // compared with the plain one.
  const auto trimmed = [](std::string text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = std::min(text.find('\n', at), text.size());
      std::string line = text.substr(at, nl - at);
      while (line.ends_with(' ')) line.pop_back();
      out += line + (nl < text.size() ? "\n" : "");
      // On a last line without a line feed, `nl` is the text's size, so this goes past the end and
      // stops the loop.
      at = nl + 1;
    }
    return out;
  };
  Result<PaneCapture> sized = std::unexpected(std::string("pas de capture"));
  bool same = false;
  // Until the double has redrawn at its new size.
  for (int i = 0; i < 200 && !same; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    sized = tmux_capture_pane_sized(pane);
    ASSERT_TRUE(sized) << sized.error();
    // The two captures are separate runs, and a redraw between them makes them differ; such a
    // round is simply tried again.
    same = sized->columns == 97 && trimmed(sized->text) == tmux_capture_pane(pane).value();
  }
  EXPECT_NE(sized->text.find("\nfin sur un blanc \nsans blanc\n"), std::string::npos) << sized->text;
  EXPECT_TRUE(same) << sized->columns << "\n" << sized->text;
  // One line feed for each of the 30 rows: the width's own line must no longer be in the text.
  EXPECT_EQ(std::ranges::count(sized->text, '\n'), 30);
  EXPECT_FALSE(tmux_capture_pane_sized("%99"));
}

TEST_F(Panes, BusyPaneRefusesThePromptAndTypesNothing) {
  // The double stays busy for a minute, far longer than the steps below should need.
  const auto pane = start("claude", "set busy_ms 60000\n");
  tmux_.control("claude", "goto busy");
  tmux_.wait_for(pane, "esc to interrupt");
  // The old text "avant" makes it visible that even a refused submission replaces `last_screen`.
  PaneTerminal terminal{pane, "avant"};
  EXPECT_EQ(tmux_submit_prompt(terminal, "fais-le").error(),
            "agent_error:busy:" + pane + " — worker occupé, réessai/failover");
  EXPECT_NE(terminal.last_screen.find("esc to interrupt"), std::string::npos);
  // No paste and no submission in the log: the refusal came before anything was typed into the
  // client.
  EXPECT_TRUE(events("claude", "paste").empty());
  EXPECT_TRUE(events("claude", "submit").empty());
}

TEST_F(Panes, DialogRefusesThePromptWithTheProbeReason) {
  const auto pane = start("claude");
  // Puts the double on its trust dialog without any prompt, so the refusal comes from the check
  // before the paste.
  tmux_.control("claude", "goto trust");
  tmux_.wait_for(pane, "Yes, continue");
  PaneTerminal terminal{pane, ""};
  EXPECT_EQ(tmux_submit_prompt(terminal, "x").error(),
            "provider_dialog:trust_dialog:le client attend la validation humaine du dossier "
            "projet — action humaine requise sur le worker (pas d'auto-approbation Corvane) ; "
            "failover ou attendre");
  EXPECT_TRUE(events("claude", "paste").empty());
}

TEST_F(Panes, PromptIsPastedWholeWithExactlyOneEnter) {
  const auto pane = start("claude", "set busy_ms 200\n");
  // A human draft in the composer does not stop the submission.
  tmux_.tmux({"send-keys", "-t", pane, "-l", "brouillon "});
  tmux_.wait_for(pane, "brouillon");
  PaneTerminal terminal{pane, ""};
  // Contains what could go wrong on the way: a leading "-v" that looks like an option, a
  // semicolon, shell syntax, a tab, and line feeds that must not submit the prompt in pieces.
  const std::string prompt = "-v première ligne\nseconde ligne ; $(pas exécuté)\n\ttroisième";
  ASSERT_TRUE(tmux_submit_prompt(terminal, prompt).has_value());
  EXPECT_NE(terminal.last_screen.find("brouillon"), std::string::npos);
  auto wait = pilot_wait_turn_end(terminal, 15s, 300ms, 100ms, std::nullopt);
  ASSERT_TRUE(wait.has_value()) << wait.error();
  EXPECT_EQ(*wait, TurnEnd::Settled);

  const auto pastes = events("claude", "paste");
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].value("text", ""), prompt);
  const auto submits = events("claude", "submit");
  ASSERT_EQ(submits.size(), 1u);
  // The draft stays in front of the prompt: submission neither clears the composer nor is stopped
  // by it.
  EXPECT_EQ(submits[0].value("text", ""), "brouillon " + prompt);
  EXPECT_TRUE(events("claude", "key").empty());
  // The buffer went with the paste.
  EXPECT_EQ(tmux_.tmux({"list-buffers"}).stdout_bytes, "");
}

TEST_F(Panes, APromptPastTmuxsCommandSizeIsPastedWhole) {
  testing::TempDir tmp;
  // Set before the submission, so that the prompt's temporary file is made under this folder,
  // where the loop at the end looks for leftovers.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto pane = start("claude");
  PaneTerminal terminal{pane, ""};
  std::string prompt;
  // More than 40,000 bytes is well past the 8 KiB argument limit, so this prompt takes the path
  // through a file. The accents and quotes would show a character cut in two.
  for (int i = 0; prompt.size() < 40'000; ++i) prompt += fmt::format("ligne {} : équipe « contribution »\n", i);
  prompt += "fin";
  ASSERT_TRUE(tmux_submit_prompt(terminal, prompt).has_value());
  ASSERT_EQ(pilot_wait_turn_end(terminal, 15s, 300ms, 100ms, std::nullopt).value(), TurnEnd::Settled);
  const auto pastes = events("claude", "paste");
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].value("text", ""), prompt);
  EXPECT_EQ(events("claude", "submit").size(), 1u);
  EXPECT_EQ(tmux_.tmux({"list-buffers"}).stdout_bytes, "");
  // The prompt file went with the load.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    // Folders may remain; a regular file here would be a prompt left on disk.
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(Panes, WaitEndsTimedOutOrCancelledAsAsked) {
  const auto pane = start("claude");
  auto screen = tmux_capture_pane(pane);
  ASSERT_TRUE(screen.has_value());
  // Ready but unchanged since the submission: no settling.
  PaneTerminal still{pane, *screen};
  EXPECT_EQ(pilot_wait_turn_end(still, 700ms, 100ms, 100ms, std::nullopt).value(),
            TurnEnd::TimedOut);

  // Marker and zero limit are tested before any capture (the pane is gone).
  testing::TempDir dir;
  // An empty file is enough, because its presence is the signal.
  testing::write_text(dir / "cancel", "");
  PaneTerminal gone{"%99", ""};
  EXPECT_EQ(pilot_wait_turn_end(gone, 10s, 1s, 1s, dir / "cancel").value(), TurnEnd::Cancelled);
  // The marker's path is given but does not exist, so the zero limit ends the wait on its first
  // check.
  EXPECT_EQ(pilot_wait_turn_end(gone, 0s, 1s, 1s, dir / "absent").value(), TurnEnd::TimedOut);
  // With time left and no marker, the first capture is tried, and its failure ends the wait long
  // before the 10 seconds.
  auto lost = pilot_wait_turn_end(gone, 10s, 1s, 10ms, std::nullopt);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().starts_with("agent_error:capture_wait:%99:")) << lost.error();
  EXPECT_TRUE(lost.error().ends_with(" — pane tmux perdu en cours de tour")) << lost.error();

  // A cancel marker that appears while the client works.
  const auto marker = dir / "later";
  // Writing the marker once the busy text shows makes the cancellation arrive during the turn, not
  // before the wait has anything to watch.
  std::thread later([&] {
    // Once the client works on the prompt.
    tmux_.wait_for(pane, "esc to interrupt", 30s);
    testing::write_text(marker, "");
  });
  // Sent before the submission so that this turn outlasts the 20-second limit: Cancelled can then
  // come from nothing but the marker.
  tmux_.control("claude", "set busy_ms 60000");
  ASSERT_TRUE(tmux_submit_prompt(still, "long travail").has_value());
  EXPECT_EQ(pilot_wait_turn_end(still, 20s, 100ms, 50ms, marker).value(), TurnEnd::Cancelled);
  // The thread uses the fixture, `pane` and `marker` by reference, so it must end before they are
  // destroyed.
  later.join();
}

TEST_F(Panes, BusyScreenNeverSettles) {
  // The spinner redraws every 100 ms: the screen changes at every poll.
  const auto pane = start("kimi", "set busy_ms 60000\n");
  PaneTerminal terminal{pane, ""};
  ASSERT_TRUE(tmux_submit_prompt(terminal, "travail").has_value());
  // The 10 ms settle time is shorter than the 150 ms interval, so a single unchanged capture would
  // settle the turn if the busy state did not prevent it.
  EXPECT_EQ(pilot_wait_turn_end(terminal, 1500ms, 10ms, 150ms, std::nullopt).value(),
            TurnEnd::TimedOut);
  // A busy screen that stops moving still does not settle.
  tmux_.control("kimi", "screen figé\nbusy figé\nThinking… (esc to interrupt)\n❯\nend\ngoto figé");
  tmux_.wait_for(pane, "busy figé");
  // The screen differs from the one before the prompt, so `changed` becomes true at the first
  // capture; from then on the busy state alone keeps the still screen from settling.
  EXPECT_EQ(pilot_wait_turn_end(terminal, 1500ms, 10ms, 150ms, std::nullopt).value(),
            TurnEnd::TimedOut);
}

TEST_F(Panes, DialogDuringTheTurnEndsTheWait) {
  // The script makes the double answer a submission with its approval dialog.
  const auto pane = start("codex", "on ready submit approval\n");
  PaneTerminal terminal{pane, ""};
  ASSERT_TRUE(tmux_submit_prompt(terminal, "ls").has_value());
  // A dialog stands still like a finished turn; the wait must report it as an error and not as
  // Settled.
  auto wait = pilot_wait_turn_end(terminal, 15s, 300ms, 100ms, std::nullopt);
  ASSERT_FALSE(wait.has_value());
  EXPECT_EQ(wait.error(),
            "provider_dialog:approval_dialog:le client officiel attend une approbation humaine de "
            "commande — action humaine requise (pas d'auto-approbation) ; failover si autre "
            "worker prêt");
}

TEST_F(Panes, GrokCancellationsEndTheTurnOnceTheScreenMoved) {
  const auto pane =
      start("grok", "set busy_ms 60000\nsay denied Request denied (sandbox): network\n"
                    "after denied 0 ready\non ready submit:refuse denied\n");
  PaneTerminal terminal{pane, ""};
  ASSERT_TRUE(tmux_submit_prompt(terminal, "refuse").has_value());
  // The double is ready again right after its refusal, so this also shows that the cancellation is
  // read before the turn can settle.
  auto denied = pilot_wait_turn_end(terminal, 15s, 300ms, 100ms, std::nullopt);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "provider_terminal:request_denied");

  ASSERT_TRUE(tmux_submit_prompt(terminal, "travail").has_value());
  // Escape must reach a client at work; sent earlier, it could arrive before the turn has begun.
  tmux_.wait_for(pane, "esc:cancel");
  tmux_.tmux({"send-keys", "-t", pane, "Escape"});
  auto cancelled = pilot_wait_turn_end(terminal, 15s, 300ms, 100ms, std::nullopt);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "provider_terminal:turn_cancelled");

  // The same message already on screen at submission does not end the turn.
  auto screen = tmux_capture_pane(pane);
  ASSERT_TRUE(screen.has_value());
  PaneTerminal unchanged{pane, *screen};
  EXPECT_EQ(pilot_wait_turn_end(unchanged, 600ms, 100ms, 100ms, std::nullopt).value(),
            TurnEnd::TimedOut);
}

TEST_F(Panes, InterruptsBringTheClientBackToReady) {
  const auto pane = start("claude", "set busy_ms 60000\n");
  PaneTerminal terminal{pane, ""};
  ASSERT_TRUE(tmux_submit_prompt(terminal, "un").has_value());
  tmux_.wait_for(pane, "esc to interrupt");
  ASSERT_TRUE(tmux_interrupt_escape(terminal, "fable").has_value());
  EXPECT_NE(tmux_capture_pane(pane).value().find("Interrupted"), std::string::npos);

  // The bounded stop ends at Escape when the client answers it.
  ASSERT_TRUE(tmux_submit_prompt(terminal, "un bis").has_value());
  tmux_.wait_for(pane, "esc to interrupt");
  // The 10 ms interval is raised to 50 ms, and the 100 ms settle time is exactly the minimum of
  // two intervals.
  ASSERT_TRUE(tmux_interrupt_ctrl_c(terminal, "fable", 100ms, 10ms).has_value());

  // A client deaf to Escape gets C-c after the Escape polls.
  tmux_.control("claude", "on busy escape busy");
  ASSERT_TRUE(tmux_submit_prompt(terminal, "deux").has_value());
  tmux_.wait_for(pane, "esc to interrupt");
  // Takes at least 4 seconds: the 80 polls of 50 ms after Escape must run out first.
  ASSERT_TRUE(tmux_interrupt_ctrl_c(terminal, "fable", 100ms, 10ms).has_value());
  std::vector<std::string> keys;
  for (auto& e : events("claude", "key")) keys.push_back(e.value("key", ""));
  // One Escape for each of the three stops, then the C-c of the last. The first two ended at their
  // first key.
  EXPECT_EQ(keys, (std::vector<std::string>{"escape", "escape", "escape", "ctrl-c"}));
}

TEST_F(Panes, InterruptNeverConfirmedFailsWithTheAgentName) {
  // The shell ignores the interrupt signal and never shows a ready client, so neither key can
  // confirm a stop.
  const auto pane = tmux_.start("muet", tmux_.make_folder("muet"), {"sh", "-c", "trap '' INT; sleep 600"});
  PaneTerminal terminal{pane, ""};
  // An unrecognised screen does not stop a submission.
  EXPECT_TRUE(tmux_submit_prompt(terminal, "x").has_value());
  // Zero values are raised to a 50 ms interval and 100 ms of rest, so the two keys take at least 8
  // seconds before the error.
  EXPECT_EQ(tmux_interrupt_ctrl_c(terminal, "codex", 0s, 0s).error(),
            "codex n'a pas confirmé son arrêt dans le délai borné");
  PaneTerminal gone{"%99", ""};
  // With no such pane, sending the first key already fails, and no polling takes place.
  EXPECT_FALSE(tmux_interrupt_escape(gone, "codex").has_value());
}

}  // namespace
}  // namespace corvane
