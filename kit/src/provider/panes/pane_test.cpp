#include "provider/panes/pane.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "interactive_testing.hpp"
#include "provider/core/prompt.hpp"
#include "provider/core/spool.hpp"
#include "platform/text.hpp"
#include "provider/core/test_support.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::core_lot;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

const std::string kMarker = "[CORVANE_REPONSE_FIN_42]";

TEST(PaneAnswer, LineFilter) {
  const std::pair<const char*, bool> cases[] = {
      {"╭──────╮", true},          {"  │ │  ", true},        {"", false},
      {"   ", false},               {"│ texte │", false},    {"Tip: use /model", true},
      {"MODEL: opus", true},       {"model : opus", false},  {"  shift+tab: mode", true},
      {"gpt-5 high", true},        {"✻ Pondering…", true},   {"✻Pondering", false},
      {"◆ Thought for 3s", true},  {"Worked for 12s", true}, {"ctx 10k / 500K", true},
      {"Always-Approve on", true}, {"OpenAI Codex (v0.40)", true},
      {"Équipe : fable", true},    {"TÂCHE : x", true},      {"dans ce mode, ne modifie", true},
      {"[CORVANE_REPONSE_FIN_1]", true}, {"puis le suffixe FIN_1].", true},
      {"❯ ", true},                {"› tape ici", true},     {"> citation", false},
      {"Affectation : lot 1/2 · socle", false}, {"    fn main() {}", false},
  };
  for (const auto& [line, dropped] : cases) {
    EXPECT_EQ(provider_pane_line_dropped(line), dropped) << line;
  }
}

TEST(PaneAnswer, Extraction) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> answer;
  };
  const std::string echo =
      "ancienne ligne\n> [CORVANE · CONTRIBUTION D'ÉQUIPE]\nÉquipe : fable, codex\nTâche : un jeu\n\n"
      "Affectation : lot 1/2 · socle et contrats\nPérimètre exclusif : les types\nSortie attendue : un module\n"
      "Dans ce mode, ne modifie aucun fichier du projet. Réponds uniquement sur ton lot.\n"
      "Termine par une ligne de contrôle sans Markdown ni backticks.\n";
  const std::vector<Case> cases = {
      {"echo then answer", echo + "\n╭────╮\nVoici le socle.   \n    struct Jeu;\r\nTip: /help\n\n" + kMarker + "\n❯ \n",
       "Affectation : lot 1/2 · socle et contrats\nPérimètre exclusif : les types\nSortie attendue : un module\n\n"
       "Voici le socle.\n    struct Jeu;"},
      {"no header: everything before the marker", "tout le corps\nTâche : x\nsuite\n" + kMarker,
       "tout le corps\nsuite"},
      {"no marker yet", echo + "Voici le socle.\n", std::nullopt},
      {"only the marker", "\n  " + kMarker + "\n", std::nullopt},
      {"join request", "corvane join fable\n" + kMarker, std::nullopt},
      {"only interface lines", "Tip: x\n╰──╯\n" + kMarker, std::nullopt},
      {"answer on the marker's line", "réponse " + kMarker, "réponse"},
      {"no-break spaces in the echoed header and team line",
       "vieux\n[CORVANE\u00a0· CONTRIBUTION D'ÉQUIPE]\nÉquipe\u00a0: fable\nla\u00a0réponse\n" + kMarker,
       "la réponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_pane_extract_answer(c.text, kMarker, 80), c.answer) << c.name;
  }
}

TEST(PaneAnswer, LongAnswersAreCutAt32000Characters) {
  const std::string body(32001, 'e');
  auto got = provider_pane_extract_answer(body + "\n" + kMarker, kMarker, 80);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(32000, 'e') + "\n[contribution tronquée]");
  EXPECT_EQ(got->size(), 32000u + 25u);
  std::string accents;
  for (int i = 0; i < 32000; ++i) accents += "é";
  EXPECT_EQ(provider_pane_extract_answer(accents + kMarker, kMarker, 80), accents);
}

// The answer is read in the rows the screen shows, as wide as the pane: a
// credential cut into rows goes with every row holding a part of it, and a
// key block whose opening line left the screen goes from the top of the
// screen to its closing line. The rows around stay; an answer that was only
// a credential is an empty answer, so the collection ends as it would have.
TEST(PaneAnswer, CredentialsAreReadAcrossTheRowsOfTheScreen) {
  const std::string hook = "hooks.slack.com/services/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";
  const std::string key_line = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  std::string keys;
  for (int i = 0; i < 16; ++i) keys += key_line + "\n";
  const std::string cut = std::string(58, '.') + "https://hooks.slack.co";
  // A row inside a frame as wide as the screen.
  const auto framed = [](std::string row) {
    row.resize(76, ' ');
    return "\u2502 " + row + " \u2502\n";
  };
  std::string border;
  for (int i = 0; i < 78; ++i) border += "\u2500";
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
  const std::string url = "Fiche du produit retenu pour ce poste : https://exemple.fr/mobilier/un-bureau-de"
                          "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair";
  struct Case {
    std::string name;
    std::string screen;
    std::size_t columns;
    std::string answer;
  };
  const Case cases[] = {
      // "hooks.slack.co" ends a row as wide as the screen.
      {"cut in its host name", "Voici.\n" + cut + "\nm/services/" + hook.substr(25) + "\nFin.\n" + kMarker, 80,
       "Voici.\nFin."},
      {"the same, indented", "Voici.\n" + cut + "\n  m/services/" + hook.substr(25) + "\nFin.\n" + kMarker, 80,
       "Voici.\nFin."},
      {"on a wider screen the row ends its line", "Voici.\n" + cut + "\nFin.\n" + kMarker, 100,
       "Voici.\n" + cut + "\nFin."},
      // The frame's borders and blanks are the screen's; its top and bottom
      // are the client's interface.
      {"cut by a frame's row end",
       "\u256d" + border + "\u256e\n" + framed("Voici.") + framed(std::string(54, '.') + "https://hooks.slack.co") +
           framed("m/services/" + hook.substr(25)) + framed("Fin.") + "\u2570" + border + "\u256f\n" + kMarker,
       80, text_trim_ws(framed("Voici.")) + "\n" + text_trim_ws(framed("Fin."))},
      // Its middle row, alone, would be taken for a key: the line comes whole.
      {"an address cut before sk-", "Voici.\n" + url.substr(0, 80) + "\n" + url.substr(80) + "\nFin.\n" + kMarker, 80,
       "Voici.\n" + url + "\nFin."},
      // The row keeps the blank written at its end: it is full.
      {"cut on a blank", "Voici.\n" + std::string(55, '.') + " Cle du service, API key \n" + hex + "\nFin.\n" + kMarker,
       80, "Voici.\nFin."},
      {"key block cut at its top", keys + "-----END OPENSSH PRIVATE KEY-----\nFin de codex.\n" + kMarker, 80,
       "Fin de codex."},
      {"only a credential: an empty answer", std::string(76, ' ') + "ghp_\nWiIF2LTI2TvhyyGqNXFpY0dXkf8saS7ePQir\n" + kMarker, 80,
       ""},
  };
  for (const auto& c : cases) {
    auto got = provider_pane_extract_answer(c.screen, kMarker, c.columns);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.answer) << c.name;
  }
  // Nothing written yet but the interface: no answer.
  EXPECT_FALSE(provider_pane_extract_answer("\u2500\u2500\u2500\n\n" + kMarker, kMarker, 80));
}

// The bound falls after the filter: a key the first 32,000 characters would
// cut is gone whole, and the rest is bounded as before.
TEST(PaneAnswer, TheBoundCutsTheAnswerOnceFiltered) {
  const std::string key = "sk-proj-RcgZkeMwu663YY3JAD1BKC1HuJJZCjAzeAsjmjtn";
  // The first 32,000 characters end 19 characters into the key.
  const std::string before(31'976, 'e');
  const std::string after(100, 'f');
  auto got = provider_pane_extract_answer(before + "\ncle " + key + "\n" + after + "\n" + kMarker, kMarker, 0);
  ASSERT_TRUE(got);
  for (std::size_t at = 0; at + 8 <= key.size(); ++at)
    EXPECT_EQ(got->find(key.substr(at, 8)), std::string::npos) << key.substr(at, 8);
  EXPECT_EQ(*got, before + "\n" + after.substr(0, 23) + "\n[contribution tronquée]");
}

TEST(PaneContract, RefusalsBeforeThePaneIsTouched) {
  LivePane live{PaneTerminal{"%999", ""}, "fable", std::nullopt};
  ProviderRequest request{10s, "prompt 7", "", "7", std::nullopt, false, true};
  request.build = true;
  EXPECT_EQ(provider_pane_submit(live, request).error().message, "la construction tmux passe par le pilote et ses gates");
  request.build = false;
  request.run_nonce = "8";
  EXPECT_EQ(provider_pane_submit(live, request).error().message, "prompt tmux non lié au run_nonce");
  request.run_nonce = "8 ";
  EXPECT_EQ(provider_pane_submit(live, request).error().message, "run_nonce provider invalide");

  const ProviderTerminal terminal{"fable", "%999"};
  ProviderCollectRequest collect{10s, 2s, 500ms, "7", std::nullopt, true};
  EXPECT_EQ(provider_pane_collect(terminal, live, collect).error().message, "collect tmux lié à un autre run_nonce");
  live.pending_run_nonce = "6";
  EXPECT_EQ(provider_pane_collect(terminal, live, collect).error().message, "collect tmux lié à un autre run_nonce");
  live.pending_run_nonce = "7";
  collect.current_only = false;
  EXPECT_EQ(provider_pane_collect(terminal, live, collect).error().message,
            "collect tmux historique interdit ; current_only requis");
  EXPECT_EQ(live.pending_run_nonce, "7");
}

// A client double that prints the prompt it received (as a client echoes
// it), then an answer and the end marker built from the prompt's nonce.
constexpr const char* kAnsweringClient =
    "set busy_ms 800\n"
    "set echo off\n"
    "run busy printf '%s\\n' \"$CORVANE_DOUBLE_PROMPT\"; echo; echo 'Voici ma contribution :'; "
    "echo '    fn jouer() {}   '; echo 'Tip: /help'; "
    "n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); "
    "echo \"[CORVANE_REPONSE_FIN_$n]\"\n";

// The same, writing its deliverable into the spool file named in the prompt.
constexpr const char* kSpoolingClient =
    "set busy_ms 800\n"
    "set echo off\n"
    "run busy p=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*fichier temporaire `\\([^`]*\\)`.*/\\1/p'); "
    "printf '<!doctype html>\\nTip: gardé\\n' > \"$p\"; echo CORVANE_ARTEFACT_DEPOSE; "
    "n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n 's/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); "
    "echo \"[CORVANE_REPONSE_FIN_$n]\"\n";

class PaneContribution : public ::testing::Test {
 protected:
  std::string start(const std::string& script) {
    tmux_.script("claude", script);
    auto pane = tmux_.start_client("s-fable", "claude", tmux_.make_folder("proj"), {"--model", "opus"});
    // Wide enough that no prompt line wraps.
    tmux_.tmux({"resize-window", "-t", pane, "-x", "300", "-y", "60"});
    tmux_.wait_for(pane, "❯");
    return pane;
  }
  PrivateTmux tmux_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(PaneContribution, AnswerBetweenTheEchoedPromptAndTheMarker) {
  const auto pane = start(kAnsweringClient);
  auto got = provider_collect_spool_artifact("fable", pane, "fable, codex, qwen", "Écris un casse-briques", false,
                                             30s, std::nullopt, core_lot());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got,
            "Affectation : lot 2/3 · cœur fonctionnel\n"
            "Périmètre exclusif : la logique du jeu\n"
            "Sortie attendue : le module de jeu\n"
            "\n"
            "Voici ma contribution :\n"
            "    fn jouer() {}");
}

TEST_F(PaneContribution, FileDeliverableComesFromTheSpoolWhichIsThenRemoved) {
  const auto pane = start(kSpoolingClient);
  auto got = provider_collect_spool_artifact("fable", pane, "fable", "Une page", true, 30s, std::nullopt, core_lot());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "<!doctype html>\nTip: gardé\n");
  auto folder = provider_spool_folder();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_empty(*folder));
}

TEST_F(PaneContribution, MissingSpoolFileFailsAfterTheAnswer) {
  const auto pane = start(kAnsweringClient);
  auto got = provider_collect_spool_artifact("fable", pane, "fable", "Une page", true, 30s, std::nullopt, core_lot());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "agent_error:artifact_spool_missing — le client n'a pas déposé le livrable éphémère");
  EXPECT_EQ(got.error().state, AgentRunState::Failed);
}

TEST_F(PaneContribution, DeadlineSendsEscapeAndTimesOut) {
  const auto pane = start("set busy_ms 60000\n");
  const auto started = std::chrono::steady_clock::now();
  auto got = provider_collect_spool_artifact("fable", pane, "fable", "t", false, 2s, std::nullopt, core_lot());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "fable n'a pas terminé avant le délai et a été arrêté");
  EXPECT_EQ(got.error().state, AgentRunState::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  bool escaped = false;
  for (const auto& e : tmux_.log("claude")) escaped |= e.value("key", "") == "escape";
  EXPECT_TRUE(escaped);
}

TEST_F(PaneContribution, CancelMarkerSendsEscapeAndCancels) {
  const auto pane = start("set busy_ms 60000\n");
  const fs::path marker = tmp_.path() / "cancel";
  std::thread later([&] {
    // Once the client works on the prompt.
    tmux_.wait_for(pane, "esc to interrupt", 30s);
    corvane::testing::write_text(marker, "cancel\n");
  });
  auto got = provider_collect_spool_artifact("fable", pane, "fable", "t", false, 60s, marker, core_lot());
  later.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "fable a été annulé et est revenu au compositeur");
  EXPECT_EQ(got.error().state, AgentRunState::Cancelled);
}

TEST_F(PaneContribution, DeadPaneFailsAtOnce) {
  auto got = provider_collect_spool_artifact("fable", "%77", "fable", "t", false, 5s, std::nullopt, core_lot());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().state, AgentRunState::Failed);
  EXPECT_FALSE(got.error().message.empty());
}

}  // namespace
}  // namespace corvane
