/*
 * Checks how screen text becomes a state, a French reason and two permissions, in three layers.
 * Plain strings go first to the classifier and its line tests. The same fixtures, and then the
 * built-in screens of the client doubles, are drawn in a private tmux and read back from the pane.
 * Last come the probes of live panes, alone, side by side, together with the listing, and through
 * a remembered look. There a probe made alone serves as the reference, and the process spawn
 * counter shows how many tmux runs an answer took.
 */
#include "pilot/panes/screen.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace corvane {
namespace {

using corvane::testing::PrivateTmux;

// The two ready reasons go with different permissions: rows with this one expect consultation
// without writing, while kReadyBuild goes with the row that expects both.
constexpr const char* kReadyConsult = "client prêt pour consultation";
constexpr const char* kReadyBuild = "client prêt pour consultation et construction";

// Ends each item with a newline, the last one included, so lines({"a", "b"}) is "a\nb\n": two full
// lines and no blank one after them. Fixtures that count from the bottom of the screen depend on
// this.
std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

// Indented text that by itself gives the classifier nothing to recognise, so it only pushes other
// lines away from the bottom. A count of zero gives an empty string.
std::string filler(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "  context line\n";
  return out;
}

// One screen and the full answer expected for it. The name appears only in failure messages. The
// char pointers are set from string literals, so they stay valid after table_rows returns; the
// screen is an owned string because lines and filler build it.
struct Row {
  const char* name;
  std::string screen;
  const char* state;
  const char* reason;
  bool consult;
  bool write;
};

// One fixture per row of the classifier's table, and the cases around them.
std::vector<Row> table_rows() {
  return {
      {"empty", "", "unknown", "état du client non reconnu ; aucune injection autorisée", false, false},
      {"blank lines only", "\n   \n\n", "unknown", "état du client non reconnu ; aucune injection autorisée",
       false, false},
      {"marker alone", "Welcome\n❯\n\n\n", "ready", kReadyConsult, true, false},
      {"auto-approve in tail", lines({"banner", "❯ ", "  auto-approve on"}), "ready", kReadyBuild, true, true},
      {"auto-approve above the tail", lines({"auto-approve", "❯ "}), "ready", kReadyConsult, true, false},
      {"box prompt", lines({"╭────╮", "│ ❯ │", "╰────╯"}), "ready", kReadyConsult, true, false},
      {"shortcuts hint", lines({"  ? for shortcuts"}), "ready", kReadyConsult, true, false},
      {"trust by highlighted choice",
       lines({"DO YOU TRUST THE CONTENTS OF THIS DIRECTORY?", "❯ 1. Yes, continue", "  2. No, quit"}),
       "trust_dialog", "le client attend la validation humaine du dossier projet", false, false},
      {"trust in tail without that choice",
       lines({"Do you trust the contents of this directory?", "  1. Yes, continue", "  2. No, quit",
              "❯ 3. Later"}),
       "trust_dialog", "le client attend la validation humaine du dossier projet", false, false},
      {"trust folder wording", lines({"Is this a project you created or one you trust?", "❯ Yes, I trust this folder"}),
       "trust_dialog", "le client attend la validation humaine du dossier projet", false, false},
      {"model loading", lines({"✻ Claude Code", "  Model: loading…"}), "starting",
       "le client officiel démarre encore", false, false},
      {"only the lowest model line counts", lines({"Model: loading", "Model: opus", "❯ "}), "ready",
       kReadyConsult, true, false},
      {"starting client in tail", lines({"❯ ", "Starting client…"}), "starting",
       "le client officiel démarre encore", false, false},
      {"usage limit reached", lines({"❯ ", "Claude usage limit reached"}), "quota_dialog",
       "un quota ou choix de modèle exige une vérification humaine", false, false},
      {"rate limits with a choice",
       lines({"Approaching rate limits", "Switch to gpt-5.1-codex-mini?", "› 1. Switch", "  2. Keep current model",
              "Press enter to confirm or esc to go back"}),
       "quota_dialog", "un quota ou choix de modèle exige une vérification humaine", false, false},
      {"quota word without a choice", lines({"❯ ", "quota: 40% used"}), "ready", kReadyConsult, true, false},
      {"command approval",
       lines({"Would you like to run the following command?", "$ ls", "› 1. Yes, proceed", "  2. No",
              "Press enter to confirm or esc to cancel"}),
       "approval_dialog", "le client officiel attend une approbation humaine de commande", false, false},
      {"always-approve offer", lines({"❯ 1. Yes", "  2. Yes, and don't ask again for anything (always-approve mode)"}),
       "approval_dialog", "le client officiel attend une approbation humaine de commande", false, false},
      {"choice open", lines({"Do you want to proceed?", "❯ 1. Yes", "  2. No"}), "interactive",
       "un choix humain est ouvert dans le client", false, false},
      {"choice in upper case", lines({"Edit file?", "Press Enter to confirm"}), "interactive",
       "un choix humain est ouvert dans le client", false, false},
      {"french choice", lines({"Appuyez sur Entrée pour confirmer"}), "interactive",
       "un choix humain est ouvert dans le client", false, false},
      {"login", lines({"Please log in with /login"}), "authentication",
       "authentification requise dans le client officiel", false, false},
      {"spinner above prompt", lines({"> hi", "⠋ Thinking… (3s)", "────", "❯ ", "────"}), "busy",
       "le client traite déjà une demande", false, false},
      {"codex working", lines({"• Working (4s • esc to interrupt)", "", "› ", "  gpt-5 high · 100% left"}), "busy",
       "le client traite déjà une demande", false, false},
      {"spinner within the last 16 lines", "⠋ Thinking\n❯ \n" + filler(14), "busy",
       "le client traite déjà une demande", false, false},
      {"spinner as the 17th line from the bottom", "⠋ Thinking\n❯ \n" + filler(15), "ready", kReadyConsult, true,
       false},
      {"grok queue", lines({"❯ ", "Grok 4 · 2 queued · /queue to view"}), "busy",
       "le client traite déjà une demande", false, false},
      {"grok empty queue", lines({"❯ ", "Grok 4 · 0 queued · /queue to view"}), "ready", kReadyConsult, true, false},
      {"human draft", lines({"banner", "❯ fix the login form", "  ? for shortcuts"}), "interactive",
       "un brouillon humain est présent dans le compositeur", false, false},
      {"placeholder hint", lines({"› Explain this codebase"}), "ready", kReadyConsult, true, false},
      {"try hint", lines({"❯ Try \"refactor utils.py\""}), "ready", kReadyConsult, true, false},
      {"no-break space after marker", lines({"❯\u00A0fix the login form"}), "ready", kReadyConsult, true, false},
      {"busy wins over a draft", lines({"❯ fix the login form", "esc to interrupt"}), "busy",
       "le client traite déjà une demande", false, false},
      {"manual mode", lines({"❯ ", "⏸ manual mode on"}), "manual",
       "consultation prête ; écriture soumise à une approbation manuelle", true, false},
      {"foreign program", lines({"$ top", "load average: 0.1"}), "unknown",
       "état du client non reconnu ; aucune injection autorisée", false, false},
      {"a highlighted menu line reads as a draft", lines({"❯ 1. Yes"}), "interactive",
       "un brouillon humain est présent dans le compositeur", false, false},
      {"numbered choice after a no-break space", lines({"❯\u00A01. Yes"}), "unknown",
       "état du client non reconnu ; aucune injection autorisée", false, false},
  };
}

// Takes the screen apart from the row so that one row can judge both its own text and the same
// text read back from a terminal. The agent may stay "fable" even when another client drew the
// screen, because it only selects whose profile is read. managed_worker must stay false: the
// classifier sees text alone, and that flag is set by the pane probe.
void expect_row(const Row& r, const std::string& screen) {
  auto p = classify_pane_screen("fable", screen);
  EXPECT_EQ(p.state, r.state) << r.name << ":\n" << screen;
  EXPECT_EQ(p.reason, r.reason) << r.name;
  EXPECT_EQ(p.consultation_ready, r.consult) << r.name;
  EXPECT_EQ(p.write_ready, r.write) << r.name;
  EXPECT_FALSE(p.managed_worker) << r.name;
}

// No terminal takes part here, so a row that fails in this test points at the rules themselves,
// while one that fails only in the next test points at drawing or capture.
TEST(PaneScreenClassifier, EveryRowOfTheTable) {
  for (const auto& r : table_rows()) expect_row(r, r.screen);
}

// The same fixtures drawn by a client double and read back through tmux:
// padding rows, trimmed line ends and the terminal's own cells included.
TEST(PaneScreenClassifier, EveryRowOfTheTableOnACapturedScreen) {
  PrivateTmux tmux;
  // Gives the double a screen that holds just the word idle and starts on it, so the wait below
  // has a known text to look for before the first row is drawn.
  tmux.script("kimi", "reset\nscreen idle\nidle\nend\nstart idle\n");
  const auto pane = tmux.start_client("rows", "kimi", tmux.make_folder("rows"), {"-x"});
  tmux.wait_for(pane, "idle");
  // All rows pass through the one pane in table order, and it is the text returned by show, not
  // r.screen, that is classified. Text left over from an earlier row could therefore change a
  // later result.
  for (const auto& r : table_rows()) expect_row(r, tmux.show("kimi", pane, r.screen));
}

TEST(PaneScreenClassifier, OnlyTheLast96LinesAreRead) {
  // A dialog far above the last 96 lines no longer counts.
  std::string screen = "Please log in\n" + filler(96) + "❯ \n";
  EXPECT_EQ(classify_pane_screen("codex", screen).state, "ready");
  // Blank lines at the end are left out before the window is counted. This screen has 1 + 94 + 3 =
  // 98 lines, as many as the one above, but without its three blank ones the login line is 95th
  // from the bottom and is still read.
  screen = "Please log in\n" + filler(94) + "\n\n\n";
  EXPECT_EQ(classify_pane_screen("codex", screen).state, "authentication");
}

TEST(PaneScreenClassifier, ProfileReadFromTheWholeCapture) {
  // The model line is the first of 202, far outside the 96 lines that decide the state, yet it
  // must still fill the profile. Its text is split in two: the model id, then "high" as the mode.
  auto p = classify_pane_screen("codex", "Model: gpt-5.1-codex high\n" + filler(200) + "› \n");
  EXPECT_EQ(p.execution_profile.model_id, "gpt-5.1-codex");
  EXPECT_EQ(p.execution_profile.mode_id, "high");
  EXPECT_EQ(p.execution_profile.provider_id, "openai");
  // With an empty screen nothing can be read, so the client id has to come from the agent name
  // alone.
  EXPECT_EQ(classify_pane_screen("fable", "").execution_profile.client_id, "claude-code");
}

TEST(PaneScreenLines, PromptActivityComposerAutoMode) {
  // The marker may be indented or sit inside a box border. Digits followed by a dot after it make
  // a menu choice instead of a prompt, with or without a space between: "❯1." is refused, while "❯
  // 1" and "❯ a." pass because one lacks the dot and the other the digit. A plain ">" is no
  // marker.
  const std::pair<const char*, bool> prompts[] = {
      {"❯", true},          {"  ❯ fix", true},     {"❯ 1", true},  {"❯ 1. Yes", false}, {"› 12. Other", false},
      {"❯ a.", true},       {"│ ❯ typed", true},   {"❯1.", false}, {"> hi", false},     {"", false},
      {"│ › x │", true}};
  for (auto [line, want] : prompts) EXPECT_EQ(is_prompt_line(line), want) << line;

  // Two kinds of line count as activity. A spinner sign must be followed by a whole known word, so
  // "preparing patch" passes and "preparingx" does not, though several spaces between are fine. A
  // queue line must start with Grok as a word of its own and hold a count between its separators:
  // "+3" is accepted, "-1" is not, and the 20-digit number is refused because it is beyond what 64
  // bits can hold.
  const std::pair<const char*, bool> activity[] = {
      {"⠋ Thinking…", true},          {"⠙   responding", true},       {"⠹ Run tests", true},
      {"⠸ preparing patch", true},    {"⠼ preparingx", false},        {"⠀ thinking", false},
      {"✻ Thinking…", false},         {"grok-4 · 2 queued · /queue", false},
      {"Grok 4 · +3 queued /queue", false},  // the count piece must end with " queued"
      {"Grok 4 · +3 queued · /queue", true}, {"Grok 4 · -1 queued · /queue", false},
      {"grok 4 · 99999999999999999999 queued · /queue", false}, {"grok ⠋ thinking /queue", false}};
  for (auto [line, want] : activity) EXPECT_EQ(is_activity_line(line), want) << line;

  // Only the lines near the bottom are searched: with 12 filler lines under it, the draft is 13th
  // from the bottom and no longer counts. Hints that clients show in an empty composer are not
  // drafts, but a hint lower down must not hide a real draft above it.
  EXPECT_TRUE(composer_holds_human_text("❯ fix it\n  status"));
  EXPECT_FALSE(composer_holds_human_text("❯ fix it\n" + filler(12)));
  EXPECT_FALSE(composer_holds_human_text("› Ask Codex to do anything\n❯ \n› use @filename to attach"));
  EXPECT_TRUE(composer_holds_human_text("❯ real draft\n› Type a message"));
  EXPECT_FALSE(composer_holds_human_text("❯ try “something”"));

  // The numbered line after a no-break space still counts as a marker here, although the table
  // gives "unknown" for a screen with that line alone. Letter case is ignored both in the agent
  // name and in the mode text, and the same screen gives false when the agent is codex. Unlike the
  // classifier's window, this one does count blank lines at the end.
  const std::string auto_screen = "banner\n❯\u00A01. Yes\n⏵⏵ Auto Mode On\n";
  EXPECT_TRUE(screen_shows_auto_mode("FABLE", auto_screen));
  EXPECT_FALSE(screen_shows_auto_mode("codex", auto_screen));
  EXPECT_TRUE(screen_shows_auto_mode("fable", "⏵⏵ auto mode on\n  ❯ x\n"));
  EXPECT_FALSE(screen_shows_auto_mode("fable", "⏵⏵ auto mode on\n  x ❯\n"));  // marker not first
  // Trailing blank lines count among the last 12.
  EXPECT_FALSE(screen_shows_auto_mode("fable", auto_screen + std::string(12, '\n')));
}

// Every built-in screen of every double, captured from a real pane.
TEST(PaneScreenClassifier, ScreensOfTheClientDoubles) {
  PrivateTmux tmux;
  // Ten minutes each for busy and boot, far beyond the ten-second limit of the polling below, so
  // neither screen ends by itself while it is being checked.
  const char* setup = "set busy_ms 600000\nset boot_ms 600000\nstart ready\n";
  // Each client goes through these in order in the same pane, so every screen replaces the one
  // before it. Ready comes back at the end to show that nothing of the login or boot screens still
  // weighs on the state. Both trust screens must give the same state.
  const std::vector<std::pair<std::string, std::string>> screens = {
      {"ready", "ready"},          {"busy", "busy"},         {"trust", "trust_dialog"},
      {"trust_no", "trust_dialog"}, {"limit", "quota_dialog"}, {"approval", "approval_dialog"},
      {"login", "authentication"}, {"boot", "starting"},     {"ready", "ready"}};
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"claude", "fable"}, {"codex", "codex"}, {"grok", "grok"}, {"kimi", "kimi"}};
  std::map<std::string, std::string> panes;
  // All four clients are started before any of them is checked, so their start-up times overlap.
  // Each script is written before its client starts, so that the client begins with these
  // settings.
  for (const auto& [client, agent] : clients) {
    tmux.script(client, setup);
    panes[client] = tmux.start_client(client, client, tmux.make_folder(client), {"--model", "m-1"});
  }
  for (const auto& [client, agent] : clients) {
    for (const auto& [screen, state] : screens) {
      tmux.control(client, "goto " + screen);
      PaneProbe probe;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The control command does not tell when the new screen has been drawn, so the pane is
      // captured every 50 ms until the expected state shows or the deadline passes. The do-while
      // form guarantees at least one capture, and the last probe is the one judged afterwards.
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        probe = classify_pane_screen(agent, tmux.capture(panes[client]));
      } while (probe.state != state && std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(probe.state, state) << client << " screen " << screen << ":\n" << tmux.capture(panes[client]);
    }
  }
}

// The profile a client shows, read through the probe of a live pane.
TEST(PaneProbe, ReadsALivePane) {
  PrivateTmux tmux;
  // The model and effort go in as command-line arguments and are expected back from what the
  // client draws, so the whole way from screen to profile is covered.
  const auto codex = tmux.start_client("c", "codex", tmux.make_folder("c"),
                                       {"--model", "gpt-5.1-codex", "--config", "model_reasoning_effort=\"high\""});
  tmux.wait_for(codex, "? for shortcuts");
  auto probe = pilot_probe_pane(codex, "codex");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->state, "ready");
  EXPECT_EQ(probe->reason, kReadyConsult);
  EXPECT_FALSE(probe->managed_worker);
  EXPECT_EQ(probe->execution_profile.model_id, "gpt-5.1-codex");
  EXPECT_EQ(probe->execution_profile.mode_id, "high");
  EXPECT_EQ(probe->execution_profile.effort, EffortLevel::High);

  const auto claude = tmux.start_client("f", "claude", tmux.make_folder("f"), {"--model", "opus", "--effort", "max"});
  tmux.wait_for(claude, "? for shortcuts");
  // With -l tmux types the text as plain characters, and "--" ends the options. Enter goes in a
  // call of its own, because under -l it would be typed as five letters.
  tmux.tmux({"send-keys", "-t", claude, "-l", "--", "/status"});
  tmux.tmux({"send-keys", "-t", claude, "Enter"});
  // The profile is expected from the status panel, so the probe must wait until that panel is
  // drawn.
  tmux.wait_for(claude, "Esc to exit");
  auto status = pilot_probe_pane(claude, "fable");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->execution_profile.model_id, "opus");
  EXPECT_EQ(status->execution_profile.mode_id, "max");
  // The client's own word "max" is kept as the mode id, while the effort is translated to the
  // shared scale, where it becomes Ultra.
  EXPECT_EQ(status->execution_profile.effort, EffortLevel::Ultra);
}

TEST(PaneProbe, Failures) {
  PrivateTmux tmux;
  // No client has been started yet, so there is no server; the malformed target must still fail
  // with the target check's own text. "%9" below is well formed and therefore gets as far as tmux.
  EXPECT_EQ(pilot_probe_pane("bad target", "fable").error(), "cible tmux invalide");
  // No server: capture-pane's own complaint, trimmed.
  auto none = pilot_probe_pane("%9", "fable");
  ASSERT_FALSE(none);
  // tmux words a missing server in either of these two ways, so both are accepted.
  EXPECT_TRUE(none.error().starts_with("no server running") || none.error().starts_with("error connecting"))
      << none.error();
  EXPECT_NE(none.error().back(), '\n');

  const auto pane = tmux.start_client("k", "kimi", tmux.make_folder("k"), {"-x"});
  tmux.wait_for(pane, "Kimi CLI");
  // kimi has no worker profile: reading the option is harmless while unset...
  auto probe = pilot_probe_pane(pane, "kimi");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->state, "ready");
  // ...but an option readable for an agent without worker profile fails.
  tmux.tmux({"set-option", "-p", "-t", pane, "@corvane_worker", "write:kimi"});
  EXPECT_EQ(pilot_probe_pane(pane, "kimi").error(),
            "aucun profil worker lecture/écriture n'est défini pour cet agent");
}

// Panes probed side by side answer, in the order asked, exactly what each
// probe alone answers: states, profiles and failures alike.
TEST(PaneProbe, SideBySideAnswersInTheOrderAsked) {
  PrivateTmux tmux;
  tmux.script("codex", "set busy_ms 600000\n");  // busy until the test ends
  const auto codex = tmux.start_client("c", "codex", tmux.make_folder("c"), {"--model", "gpt-5.1-codex"});
  const auto claude = tmux.start_client("f", "claude", tmux.make_folder("f"), {"--model", "opus"});
  const auto kimi = tmux.start_client("k", "kimi", tmux.make_folder("k"), {"-x"});
  tmux.wait_for(codex, "? for shortcuts");
  tmux.wait_for(claude, "? for shortcuts");
  tmux.wait_for(kimi, "Kimi CLI");
  tmux.tmux({"set-option", "-p", "-t", claude, "@corvane_worker", "write:fable"});
  tmux.tmux({"set-option", "-p", "-t", kimi, "@corvane_worker", "write:kimi"});
  tmux.control("codex", "goto busy");
  tmux.wait_for(codex, "esc to interrupt");

  // Mixes a marked worker, a missing pane, a busy client, an agent without worker profile, a
  // malformed target, and the codex pane a second time under another agent. That repeat means
  // answers must be matched by position, not by pane, and one failure must not disturb its
  // neighbours.
  const std::vector<PaneProbeAsk> asks{
      {claude, "fable"}, {"%99", "codex"}, {codex, "codex"}, {kimi, "kimi"}, {"bad target", "fable"}, {codex, "grok"}};
  const auto together = pilot_probe_panes(asks);
  ASSERT_EQ(together.size(), asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // The reference probe runs after the joint one, so the comparison holds only while the screens
    // stand still; this is why the codex double is kept busy for the whole test.
    const auto alone = pilot_probe_pane(asks[i].target, asks[i].agent);
    ASSERT_EQ(together[i].has_value(), alone.has_value()) << asks[i].target;
    if (!alone) {
      EXPECT_EQ(together[i].error(), alone.error());
      continue;
    }
    EXPECT_EQ(together[i]->state, alone->state) << asks[i].target;
    EXPECT_EQ(together[i]->reason, alone->reason) << asks[i].target;
    EXPECT_EQ(together[i]->managed_worker, alone->managed_worker) << asks[i].target;
    EXPECT_EQ(together[i]->write_ready, alone->write_ready) << asks[i].target;
    EXPECT_EQ(together[i]->execution_profile.model_id, alone->execution_profile.model_id) << asks[i].target;
  }
  // Comparing with the lone probe cannot notice both being wrong in the same way, so a few answers
  // are also pinned to fixed values.
  EXPECT_TRUE(together[0]->managed_worker);
  EXPECT_EQ(together[2]->state, "busy");
  EXPECT_EQ(together[3].error(), "aucun profil worker lecture/écriture n'est défini pour cet agent");
  EXPECT_EQ(together[4].error(), "cible tmux invalide");
  EXPECT_TRUE(pilot_probe_panes({}).empty());

  // Live panes only: one tmux run answers for all, the same answers again.
  const std::vector<PaneProbeAsk> live{{claude, "fable"}, {codex, "codex"}, {codex, "grok"}};
  const auto again = pilot_probe_panes(live);
  ASSERT_EQ(again.size(), live.size());
  EXPECT_TRUE(again[0]->managed_worker);
  EXPECT_EQ(again[1]->state, "busy");
  EXPECT_EQ(again[2]->state, together[5]->state);
  EXPECT_FALSE(again[2]->managed_worker);
}

// A claude client in session "f" and a codex client in session "c", both
// showing their prompt: their panes.
std::pair<std::string, std::string> ready_claude_and_codex(PrivateTmux& tmux) {
  // Both clients are started before either wait, so their start-up times overlap. The session
  // names matter to callers: one test later kills session "f" to make the claude pane disappear.
  const auto claude = tmux.start_client("f", "claude", tmux.make_folder("f"), {"--model", "opus"});
  const auto codex = tmux.start_client("c", "codex", tmux.make_folder("c"), {"--model", "gpt-5.1-codex"});
  tmux.wait_for(claude, "? for shortcuts");
  tmux.wait_for(codex, "? for shortcuts");
  return {claude, codex};
}

// The listing with the probes of panes asked ahead, in one tmux run: the
// same listing and the same probes as apart; none once an asked pane is gone.
TEST(PaneProbe, ListedAndProbedInOneRun) {
  PrivateTmux tmux;
  const auto [claude, codex] = ready_claude_and_codex(tmux);
  tmux.tmux({"set-option", "-p", "-t", claude, "@corvane_worker", "write:fable"});
  const auto listing = tmux_list_panes();
  ASSERT_TRUE(listing) << listing.error();
  ASSERT_EQ(listing->size(), 2u);

  // Codex is asked first although claude was started first, and only claude is marked as a worker,
  // so answers given in another order than asked would show.
  const std::vector<PaneProbeAsk> asks{{codex, "codex"}, {claude, "fable"}};
  // The counter is read right around the single call; the lone probes further down start tmux runs
  // of their own and must stay outside the difference.
  const auto before = process_spawn_count();
  const auto both = tmux_list_panes_probing(asks);
  EXPECT_EQ(process_spawn_count() - before, 1u);
  ASSERT_TRUE(*both.listing);
  // The first star reaches the Result held by the kept listing, the second its panes.
  EXPECT_EQ(**both.listing, *listing);
  ASSERT_TRUE(both.probes);
  ASSERT_EQ(both.probes->size(), 2u);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto alone = pilot_probe_pane(asks[i].target, asks[i].agent);
    ASSERT_TRUE(alone && (*both.probes)[i]) << asks[i].target;
    EXPECT_EQ((*both.probes)[i]->state, alone->state);
    EXPECT_EQ((*both.probes)[i]->managed_worker, alone->managed_worker);
    EXPECT_EQ((*both.probes)[i]->write_ready, alone->write_ready);
    EXPECT_EQ((*both.probes)[i]->execution_profile.model_id, alone->execution_profile.model_id);
  }
  EXPECT_TRUE((*both.probes)[1]->managed_worker);

  // A pane gone since, or a target that is not one: the listing alone.
  for (const auto& ask : {PaneProbeAsk{"%99", "codex"}, PaneProbeAsk{"bad target", "codex"}}) {
    const std::vector<PaneProbeAsk> stale{{claude, "fable"}, ask};
    const auto listed = tmux_list_panes_probing(stale);
    ASSERT_TRUE(*listed.listing) << ask.target;
    EXPECT_EQ(**listed.listing, *listing) << ask.target;
    EXPECT_FALSE(listed.probes) << ask.target;
  }
  // Asking about nothing gives no probes at all, not an empty list of them.
  const auto plain = tmux_list_panes_probing({});
  EXPECT_EQ(**plain.listing, *listing);
  EXPECT_FALSE(plain.probes);

  // No server: the listing's own answer, nothing probed.
  tmux.tmux({"kill-server"});
  // A missing server is a successful, empty listing here, whereas pilot_probe_pane reports it as
  // an error.
  const auto none = tmux_list_panes_probing(asks);
  ASSERT_TRUE(*none.listing) << none.listing->error();
  EXPECT_TRUE((*none.listing)->empty());
  EXPECT_FALSE(none.probes);
}

// A look captures, with its listing, the panes its key's last look asked
// about, and keeps those captures only for exactly those panes. Every
// answer is read during the look: a pane's change shows at once.
TEST(PaneProbe, LooksRememberTheirKeysPanes) {
  PrivateTmux tmux;
  const auto [claude, codex] = ready_claude_and_codex(tmux);
  ASSERT_TRUE(tmux_list_panes());  // finds tmux once for the process
  // What a look remembers is kept under its key beyond the PaneLook object, so a random key makes
  // sure the first look below finds nothing remembered, even if the test is repeated in the same
  // process.
  const std::string key = "test/" + random_hex(8);
  // The tmux runs of one look asking about `asks`, and whether the
  // probes are the ones asked about, each as a probe made alone.
  const auto look = [&](const std::string& under, const std::vector<PaneProbeAsk>& asks) {
    // Counting starts before the look is built, so its listing run is included, and stops before
    // the lone reference probes, which start runs of their own. The lambda returns a value, so it
    // can only use EXPECT; hence the size check in the loop and the skip before a failed probe is
    // dereferenced.
    const auto before = process_spawn_count();
    PaneLook panes(under);
    EXPECT_TRUE(panes.listing());
    const auto probes = panes.probes(asks);
    const auto runs = process_spawn_count() - before;
    EXPECT_EQ(probes.size(), asks.size());
    for (std::size_t i = 0; i < asks.size() && i < probes.size(); ++i) {
      const auto alone = pilot_probe_pane(asks[i].target, asks[i].agent);
      EXPECT_TRUE(alone && probes[i]) << asks[i].target;
      if (!alone || !probes[i]) continue;
      EXPECT_EQ(probes[i]->state, alone->state) << asks[i].target;
      EXPECT_EQ(probes[i]->managed_worker, alone->managed_worker) << asks[i].target;
    }
    return runs;
  };
  const std::vector<PaneProbeAsk> one{{codex, "codex"}}, both{{codex, "codex"}, {claude, "fable"}};

  // A first look costs one run for the listing and one for the probe. The second finds codex
  // remembered under the key and captures it with the listing, in one run.
  EXPECT_EQ(look(key, one), 2u);
  EXPECT_EQ(look(key, one), 1u);
  EXPECT_EQ(look(key + "/other", one), 2u);  // each key its own memory
  // The key remembers codex alone while two panes are asked about, so the early capture is
  // dropped, even for codex, and both are probed after the listing: two runs.
  EXPECT_EQ(look(key, both), 2u);
  // A change between two looks is seen by the second.
  tmux.tmux({"set-option", "-p", "-t", claude, "@corvane_worker", "write:fable"});
  EXPECT_EQ(look(key, both), 1u);
  {
    // The lambda returns only a run count, so the flag is read through a look made directly. It
    // asks about both panes again, which leaves the key's memory as it was.
    PaneLook panes(key);
    EXPECT_TRUE(panes.probes(both)[1]->managed_worker);
  }
  // Nothing asked: the next look only lists.
  EXPECT_EQ(look(key, {}), 1u);
  EXPECT_EQ(look(key, {}), 1u);
  // An asked pane gone: its listing stands, the others are probed after.
  EXPECT_EQ(look(key, both), 2u);
  tmux.tmux({"kill-session", "-t", "f"});
  EXPECT_EQ(look(key, one), 2u);
}

// The worker mark read with the screen gives what reading the option alone
// gives, however the value is written.
TEST(PaneProbe, WorkerMarkAsTheOptionReads) {
  PrivateTmux tmux;
  const auto claude = tmux.start_client("f", "claude", tmux.make_folder("f"), {"--model", "opus"});
  tmux.wait_for(claude, "? for shortcuts");
  // Values close to the exact mark: padded, quoted, with extra text, for another agent, or empty.
  // "#{pane_id}" is tmux format syntax, which would turn into a pane id if the stored value were
  // expanded a second time. Each turn overwrites the same pane option, so nothing needs resetting
  // between values.
  for (const char* value : {"write:fable", "  write:fable ", "write:fable2", "\"write:fable\"", "'write:fable'",
                            "write:fable x", "write:codex", "#{pane_id}", ""}) {
    tmux.tmux({"set-option", "-p", "-t", claude, "@corvane_worker", value});
    const auto alone = pane_is_managed_worker(claude, "fable");
    ASSERT_TRUE(alone) << alone.error();
    const auto probe = pilot_probe_pane(claude, "fable");
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->managed_worker, *alone) << "[" << value << "]";
  }
  // The loop only proves that both ways of reading agree, which would also hold if both kept
  // answering false; the exact mark must therefore give true.
  tmux.tmux({"set-option", "-p", "-t", claude, "@corvane_worker", "write:fable"});
  EXPECT_TRUE(pilot_probe_pane(claude, "fable")->managed_worker);
}

}  // namespace
}  // namespace corvane
