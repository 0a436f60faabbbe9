// A pane agent's answer as the screen of its interactive client shows it:
// the credentials in it are kept nowhere, its own lines are.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "test_support/pane_rounds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::expect_no_run_in_last_round;
using testing::expect_rows_in_last_round;
using testing::key_characters;
using testing::NamedSecret;
using testing::PaneRounds;
using testing::runs_found;
using testing::twelve_character_runs;

// A pane agent's answer as its 80-column, 24-row screen shows it. Two Slack
// webhooks (one cut inside its secret, one inside its host name), a
// project key over three rows and a GitHub token cut right after its prefix,
// as the terminal wraps them or as a client that breaks its long lines itself
// and indents the rest; three webhooks cut by the row end of a frame the
// client draws around its answer; three values after a credential's name
// whose row ended on a blank; a private key whose opening line, or a project
// key whose first row, has left the screen. Nothing of a secret is stored,
// shown, returned or passed on to the synthesis; the answer's own lines are,
// a long sentence in its rows, an address cut before "sk-" whole.
TEST(RunOrch, SlowCredentialsCutIntoAPanesRowsAreKeptNowhere) {
  constexpr std::size_t kColumns = 80;
  const std::string hook_a = "hooks.slack.com/services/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";
  const std::string hook_b = "hooks.slack.com/services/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";
  const auto alphabet = [](std::size_t n, std::uint32_t seed) { return key_characters(n, seed, "+/"); };
  std::string sk_tail = alphabet(156, 7);
  std::ranges::replace(sk_tail, '+', '-');
  std::ranges::replace(sk_tail, '/', '_');
  const std::string sk = "sk-proj-" + sk_tail;
  std::string ghp_tail = alphabet(36, 11);
  std::ranges::replace(ghp_tail, '+', 'q');
  std::ranges::replace(ghp_tail, '/', 'Z');
  const std::string ghp = "ghp_" + ghp_tail;
  ASSERT_EQ(sk.size(), 164u);
  // A line whose first row ends after `kept` characters of the credential.
  const auto cut_line = [&](std::string lead, const std::string& credential, std::size_t kept) {
    EXPECT_LE(lead.size() + 1, kColumns - kept) << lead;
    lead.resize(kColumns - kept, ' ');
    return lead + credential;
  };
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  ASSERT_EQ(sentence.size(), 150u);
  ASSERT_TRUE(sentence[kColumns - 1] != ' ' && sentence[kColumns] != ' ');

  std::vector<std::string> key;
  for (std::uint32_t i = 0; i < 30; ++i) key.push_back(alphabet(i == 29 ? 38 : 70, 100 + i) + (i == 29 ? "==" : ""));

  // The same line as the frame cuts it: its inner width is the pane's less 4.
  const auto framed_cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kColumns - 4 - kept, ' ');
    return lead + credential;
  };
  const std::string hook_c = "hooks.slack.com/services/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";
  // A line whose first row ends on the blank after `words`.
  const auto on_blank = [&](std::string lead, const std::string& words, const std::string& value) {
    while (text_display_width(lead) + text_display_width(words) + 1 < kColumns) lead += ' ';
    return lead + words + " " + value;
  };
  const std::string hex[] = {alphabet(40, 21), alphabet(40, 22), alphabet(40, 23)};
  const auto to_hex = [](std::string value) {
    for (char& c : value) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    return value;
  };
  const std::string values[] = {to_hex(hex[0]), to_hex(hex[1]), to_hex(hex[2])};
  // Its row end falls between "de" and "sk-".
  const std::string url = "Fiche du produit retenu pour ce poste : https://exemple.fr/mobilier/un-bureau-de"
                          "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60-cadre-noir-livraison-"
                          "sous-8-jours-reference-471";
  ASSERT_EQ(url.substr(kColumns - 2, 5), "desk-");

  struct Case {
    std::string name;
    std::string layout;
    std::vector<std::string> lines;
    std::vector<std::string> secrets;
    std::vector<std::string> own;  // rows of the answer's own lines, as the screen shows them
  };
  const std::vector<std::string> cuts = {
      "Contribution de codex : relire les alertes.",
      sentence,
      cut_line("Prod : ", "https://" + hook_a, 8 + 49 + 11),
      cut_line("Alerte de garde : ", "https://" + hook_b, 8 + 14),
      "Cle du projet : " + sk,
      cut_line("Jeton GitHub : ", ghp, 4),
      "Fin de codex.",
  };
  const std::vector<std::string> cut_secrets = {hook_a.substr(25), hook_b.substr(25), sk_tail, ghp_tail};
  std::vector<std::string> key_lines = {"Voici la cle de deploiement :", "-----BEGIN OPENSSH PRIVATE KEY-----"};
  key_lines.insert(key_lines.end(), key.begin(), key.end());
  key_lines.insert(key_lines.end(), {"-----END OPENSSH PRIVATE KEY-----", "Fin de codex."});
  std::vector<std::string> key_secrets = key;
  key_secrets.push_back("-----END OPENSSH");
  const std::string head = "Contribution de codex : relire les alertes.";
  const std::string rest = sentence.substr(kColumns);
  std::vector<std::string> wrapped = cuts;
  wrapped.insert(wrapped.begin() + 2, url);
  const std::vector<std::string> framed = {
      head, sentence, framed_cut("Prod : ", "https://" + hook_a, 8 + 49 + 11),
      framed_cut("Alerte de garde : ", "https://" + hook_b, 8 + 14), framed_cut("Equipe : ", "https://" + hook_c, 8 + 27),
      "Fin de codex.",
  };
  const std::vector<std::string> blanks = {
      head,
      on_blank("Reglages :", "Clé du service, API key", values[0]),
      on_blank("La passerelle lit sa cle dans l'en-tete, voyez la documentation de son", "API", "key " + values[1]),
      on_blank("Appel :", "En-tête Authorization: Bearer", values[2]),
      "Fin de codex.",
  };
  // The key's first row holds its 10 first characters. The screen shows the
  // last 19 rows of the transcript while busy, 20 once ready: with 15 rows,
  // the marker's and the double's reply ("• Done.", once ready) after the
  // key, the first row shown is the key's second.
  std::vector<std::string> top = {head, cut_line("Cle du projet : ", sk, 10)};
  for (int i = 1; i <= 15; ++i) top.push_back(fmt::format("Point {} : relu.", i));
  top.push_back("Fin de codex.");
  const std::string inner_rest = sentence.substr(kColumns - 4);
  const Case cases[] = {
      {"wrapped by the terminal", "", wrapped, cut_secrets,
       {head, sentence.substr(0, kColumns) + "\n" + rest, url, "Fin de codex."}},
      {"broken by the client, indented", "set wrap_indent 2", cuts, cut_secrets,
       {head, sentence.substr(0, kColumns) + "\n  " + rest, "Fin de codex."}},
      {"framed", "set frame on", framed, {hook_a.substr(25), hook_b.substr(25), hook_c.substr(25)},
       {head, sentence.substr(0, kColumns - 4), inner_rest, "Fin de codex."}},
      {"cut on a blank", "", blanks, {values[0], values[1], values[2]}, {head, "Fin de codex."}},
      {"key block whose opening line left the screen", "", key_lines, key_secrets, {"Fin de codex."}},
      {"key whose first row left the screen", "", top, {sk_tail}, {"Point 1 : relu.", "Fin de codex."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaneRounds pane(c.layout);
    ASSERT_EQ(pane.size(), "80x24");
    auto got = pane.ask(c.lines);
    ASSERT_TRUE(got.ok) << got.value;
    // Every 12-character run of every secret, anywhere.
    const auto runs = twelve_character_runs(c.secrets);
    pane.rig.expect_kept_nowhere(runs);
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    // The answer's own lines, in the answer file, the event and the synthesis prompt.
    for (const auto& own : c.own) pane.expect_kept(own);
  }
}

// A pane agent's answer behind a margin its client draws on one side only,
// its lines broken two columns short of the pane: a gutter "│ ", a border
// " │" at the right, a quote's "> ", at 80 and at 132 columns. A webhook cut
// in its host name, one cut in its secret and a project key over three rows
// are kept nowhere; the answer's other lines are. Then a table in a frame,
// its rows as wide as the frame, one naming an API key: only that row goes.
TEST(RunOrch, SlowCredentialsBehindAOneSidedMarginAreKeptNowhere) {
  const std::string hook_a = "hooks.slack.com/services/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";
  const std::string hook_b = "hooks.slack.com/services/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";
  const std::string sk_tail =
      std::string("Rk3vT9xQ2mLp7Wz4Nc8Yb1Hd6Fs0Gj5Ka-Qe2Ux7Vr9Mt4Pw1Zn8Lb3Cy6Jh0Df5Xs2Ag7Ek_Ho9Iu4Op1Tl6Wq3Rz8Sm5Nx0Vb7Ck2"
                  "Gd9Fy4Hu1Je6Ka3Lb8Mc5Nd0Pe7Qf2Rg9Sh4Ti1Uj6Vk3Wl8Xm5Yn0Zo7Ap2Bq")
          .substr(0, 156);
  const std::string sk = "sk-proj-" + sk_tail;
  ASSERT_EQ(sk.size(), 164u);
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  // The lines of one answer `columns` wide behind a one-sided margin.
  const auto margin_answer = [&](std::size_t columns, std::string_view name) {
    const std::size_t inner = columns - 2;
    const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
      lead.resize(inner - kept, ' ');
      return lead + credential;
    };
    return std::vector<std::string>{
        fmt::format("Contribution de codex ({}) : relire les alertes.", name),
        cut("Prod : ", "https://" + hook_a, 8 + 14),
        cut("Garde : ", "https://" + hook_b, 8 + 49 + 11),
        "Cle du projet : " + sk,
        sentence,
        fmt::format("Fin de codex ({}).", name),
    };
  };
  const std::vector<std::string> secrets = {hook_a.substr(25), hook_b.substr(25), sk_tail};
  const auto runs = twelve_character_runs(secrets);

  PaneRounds pane("");
  ASSERT_EQ(pane.size(), "80x24");
  std::vector<std::string> own;
  for (const auto& [layout, name] : std::vector<std::pair<std::string, std::string>>{
           {"left", "gouttiere"}, {"right", "bordure"}, {"quote", "citation"}}) {
    SCOPED_TRACE(name);
    pane.control("set frame " + layout + "\n");
    auto got = pane.ask(margin_answer(80, name));
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    own.push_back(fmt::format("Contribution de codex ({}) : relire les alertes.", name));
    own.push_back(fmt::format("Fin de codex ({}).", name));
  }
  // The sentence's rows, broken at the margin's inside.
  own.push_back(sentence.substr(0, 78));
  own.push_back(sentence.substr(78));

  // A table whose rows fill the frame's inside (76 columns) exactly.
  const auto table_row = [](std::string a, std::string b, std::string c) {
    a.resize(12, ' ');
    b.resize(28, ' ');
    c.resize(26, ' ');
    return "| " + a + " | " + b + " | " + c + " |";
  };
  const std::vector<std::string> table = {
      table_row("Service", "Acces", "Note"),
      "|" + std::string(14, '-') + "|" + std::string(30, '-') + "|" + std::string(28, '-') + "|",
      table_row("Slack", "webhook de l'equipe", "a renouveler en mars"),
      table_row("OpenAI", "API key du projet", "stockee dans le coffre"),
      table_row("GitHub", "jeton de lecture", "expire en juin"),
      table_row("Sentry", "DSN public", "sans secret"),
  };
  for (const auto& row : table) ASSERT_EQ(row.size(), 76u) << row;
  pane.control("set frame on\n");
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "table naming a key" : "table without it");
    std::vector<std::string> lines = {named ? "Inventaire des acces :" : "Inventaire des acces, sans cle :"};
    for (const auto& row : table)
      if (named || row.find("API key") == std::string::npos) lines.push_back(row);
    lines.push_back(named ? "Fin de l'avis." : "Fin de l'avis, sans cle.");
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    const auto texts = pane.kept_texts();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("API key") != std::string::npos) {
        for (const auto& text : texts) EXPECT_EQ(text.find("stockee dans le coffre"), std::string::npos);
      } else {
        pane.expect_kept(lines[i]);
      }
    }
  }

  // The gutter at 132 columns, in a pane of its own.
  pane.script("set frame left");
  const auto wide = pane.tmux.tmux({"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "s-wide", "-x", "132", "-y",
                                    "24", "-c", pane.rig.project.path().string(), "exec " + (pane.tmux.bin() / "codex").string()});
  ASSERT_EQ(wide.exit_code, 0u) << wide.stderr_bytes;
  pane.pane = text_trim_ws(wide.stdout_bytes);
  pane.tmux.wait_for(pane.pane, "context left");
  ASSERT_EQ(pane.size(), "132x24");
  {
    SCOPED_TRACE("gutter at 132 columns");
    auto got = pane.ask(margin_answer(132, "large"));
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    own.push_back("Contribution de codex (large) : relire les alertes.");
    own.push_back("Fin de codex (large).");
  }

  pane.rig.expect_kept_nowhere(runs);
  std::size_t leaked = 0;
  for (const auto& text : pane.kept_texts()) leaked += runs_found(text, runs);
  EXPECT_EQ(leaked, 0u);
  for (const auto& line : own) pane.expect_kept(line);
}

// An 80x24 pane whose answer's first line has scrolled partly off: the first
// row shown opens with a tail of that line. A webhook cut in its host name, a
// token's or a webhook's tail before words or alone, a random token whose
// name scrolled off: nothing of them is kept, and the answer's last line is. An
// ordinary tail stays: a long sentence, a path of words, a path with sizes
// and a year.
TEST(RunOrch, SlowTailsCutAtTheScreensTopAreKeptNowhere) {
  constexpr std::size_t kColumns = 80;
  const std::string hook = "hooks.slack.com/services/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";
  const std::string ghp = "ghp_Vb7Kq2Xz9LmR4tWc8Np3Hs6Dy1Fj5Gu0Ae2Q";
  ASSERT_EQ(ghp.size(), 40u);
  const std::string random = "Tq8Lw2Zc5Vn9Rk3Xm7Bp4Hd1";
  const std::string sentence =
      "Pour la suite de la configuration, la garde relit chaque soir les alertes du canal principal et note "
      "dans le registre ce qui a change depuis la veille, sans rien recopier des messages recus.";
  const std::string words = "https://exemple.fr/catalogue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur";
  const std::string sizes =
      "https://exemple.fr/mobilier/bureaux/bureau-assis-debout-160x80-chene/plateau-stratifie-pieds-telescopiques-2024";
  struct Case {
    std::string name;
    std::string line;     // the line cut at the top
    std::size_t shown;    // from this byte on, it shows
    std::vector<std::string> secrets;
    std::string kept;     // what must stay of it
  };
  const auto at = [](const std::string& line, std::string_view from) { return line.find(from); };
  const std::string hook_line = "Alerte de garde : https://" + hook;
  const std::string ghp_line = "Jeton GitHub : " + ghp + " : à révoquer.";
  const std::string b_line = "Webhook de prod : https://" + hook + " : à révoquer.";
  const std::string random_line = "Le service lit son secret: " + random + " puis la suite de la phrase.";
  const std::string sentence_line = sentence;
  const std::vector<Case> cases = {
      {"webhook cut in its host name", hook_line, at(hook_line, "ooks.slack"), {hook.substr(25)}, ""},
      {"token's tail before words", ghp_line, at(ghp_line, ghp.substr(4)), {ghp.substr(4)}, ""},
      {"webhook's B tail before words", b_line, at(b_line, "B07KN"), {hook.substr(37)}, ""},
      {"token's last 30 characters alone", "Jeton GitHub : " + ghp, 15 + 10, {ghp.substr(10)}, ""},
      {"B's last 4 characters and the secret alone", hook_line, at(hook_line, "Z6PA/"), {hook.substr(44)}, ""},
      {"random token before a sentence", random_line, at(random_line, random), {random}, ""},
      {"long sentence", sentence_line, at(sentence_line, "ration, la garde"), {}, "ration, la garde relit"},
      {"path of words", words, at(words, "ue/mobilier"), {}, "ue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur"},
      {"path with sizes and a year", sizes, at(sizes, "0-chene/"), {}, "0-chene/plateau-stratifie-pieds-telescopiques-2024"},
  };
  std::vector<std::string> secrets;
  for (const auto& c : cases) secrets.insert(secrets.end(), c.secrets.begin(), c.secrets.end());
  const auto runs = twelve_character_runs(secrets);

  PaneRounds pane("");
  ASSERT_EQ(pane.size(), "80x24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.shown, std::string::npos);
    const std::string last = fmt::format("Fin de codex ({}).", c.name);
    const auto lines = testing::scrolled_off_at(c.line, c.shown, kColumns, last);
    ASSERT_FALSE(lines.empty());
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    pane.expect_kept(last);
    if (!c.kept.empty()) pane.expect_kept(c.kept);
  }
  pane.rig.expect_kept_nowhere(runs);
  std::size_t leaked = 0;
  for (const auto& text : pane.kept_texts()) leaked += runs_found(text, runs);
  EXPECT_EQ(leaked, 0u);
}

// A password's value in a pane agent's answer, as the screen shows it: after
// "password=", at 100 columns, with the value on the name's row, opening the
// next row, or after a blank in the name row's last column; after the French
// "mot de passe :", words between the name and its colon too, at 80 columns,
// on one row or across a break; a key after "token:" and a blank in the last
// column. Nothing of a value is stored, shown, returned or passed on to the
// synthesis; sentences about a password are kept.
TEST(RunOrch, SlowPasswordsInAPanesAnswerAreKeptNowhere) {
  const std::string values[] = {"Tq7!mZ2#vL9@pX4rK8&w", "Hb3$nW8*eR5^cY1(jU6)", "Pm4+sD9?fG2;kL7=zX5!",
                                "Wn8@qE3#rT6$yU1&iO4*", "Zc5&vB2!nM7#aS4@dF9+", "Ky6^hJ1*gF8!dS3#aQ7&",
                                "Rb2#xN7!cV4@zM9$lK5^"};
  std::string sk = "sk-proj-";
  for (std::uint32_t seed = 5; sk.size() < 164; seed = seed * 1664525u + 1013904223u)
    sk += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(seed >> 24) % 64];
  const std::string head = "Contribution de codex : acces de recette.";
  const std::string change = "Changez le mot de passe : il expire dans trente jours.";
  const std::string rule = "Le mot de passe doit compter au moins douze caractères, dont un chiffre.";
  const std::string fin = "Fin de codex.";
  // A line whose first row ends with `words`, then a blank in its last column
  // when `blank`, the value opening the next row.
  const auto at_break = [](std::size_t columns, std::string lead, const std::string& words, const std::string& value,
                           bool blank) {
    while (text_display_width(lead) + text_display_width(words) + (blank ? 1 : 0) < columns) lead += ' ';
    return lead + words + (blank ? " " : "") + value;
  };
  struct Case {
    std::size_t columns;
    std::vector<std::string> lines;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {80,
       {head, "Mot de passe : " + values[0], at_break(80, "Recette :", "Mot de passe :", values[1], true),
        "Le mot de passe administrateur est : " + values[2],
        at_break(80, "Serveur :", "Le mot de passe administrateur est :", values[3], true), change, rule, fin},
       {values[0], values[1], values[2], values[3]}},
      {100,
       {head, at_break(100, "Base de recette :", "password=", values[4], true),
        at_break(100, "Base de production :", "password=", values[5], false), "Connexion : password=" + values[6],
        at_break(100, "Service :", "token:", sk, true), change, rule, fin},
       {values[4], values[5], values[6], sk.substr(8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    PaneRounds pane("");
    pane.tmux.tmux({"resize-window", "-t", pane.pane, "-x", std::to_string(c.columns), "-y", "24"});
    ASSERT_EQ(pane.size(), fmt::format("{}x24", c.columns));
    auto got = pane.ask(c.lines);
    ASSERT_TRUE(got.ok) << got.value;
    const auto runs = twelve_character_runs(c.secrets);
    pane.rig.expect_kept_nowhere(runs);
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    for (const auto& text : pane.kept_texts()) EXPECT_EQ(runs_found(text, runs), 0u);
    for (const auto& own : {head, change, rule, fin}) pane.expect_kept(own);
  }
}

// ---- Layouts a user's clients draw around their answers -------------------------

// A pane agent's answer behind a gutter or a margin its client draws, each
// line broken at the room left beside it: a code viewer's numbered gutter
// ("  12 │ " on a line's first row, "     │ " on the others) with each of
// three marks, at 80 and at 100 columns; a margin of a bar, a quote sign or
// a nested quote at the left, a bar at the right. In each answer a webhook
// cut in its secret, one cut in its host name and a project key over three
// rows are kept nowhere; the answer's own lines are, row by row: code lines
// over two rows, a quote, a list, a diff, a sentence about a password. The
// same answer behind the plain gutter "│ " opens the table.
TEST(RunOrch, SlowCredentialsBehindAGutterOrAMarginAreKeptNowhere) {
  const std::string hook_a = "hooks.slack.com/services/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";
  const std::string hook_b = "hooks.slack.com/services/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";
  const std::string sk_tail = key_characters(156, 31);
  const std::string sk = "sk-proj-" + sk_tail;
  ASSERT_EQ(sk.size(), 164u);
  const std::vector<NamedSecret> secrets = {
      {"webhook cut in its secret", hook_a.substr(25)},
      {"webhook cut in its host name", hook_b.substr(25)},
      {"project key over three rows", sk_tail},
  };
  const std::string python =
      "reponse = requests.post(url_alertes, json={\"canal\": \"garde\", \"texte\": message, \"niveau\": \"urgent\"}, "
      "timeout=30)";
  const std::string curl = "curl -sS https://exemple.fr/catalogue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur "
                           "-o fiche-bureau.html";
  ASSERT_GT(python.size(), 100u);
  ASSERT_GT(curl.size(), 100u);
  const std::vector<std::string> ordinary = {
      python,
      curl,
      "> La garde relit chaque soir les alertes du canal principal.",
      "- Relire les alertes de la veille.",
      "- Noter dans le registre ce qui a change.",
      "-    delai_relance = 10",
      "+    delai_relance = 30",
      "Le mot de passe : voir le gestionnaire de l'équipe.",
  };

  struct Layout {
    std::string name;     // in the answer's first and last lines
    std::size_t columns;  // of the pane
    std::string orders;   // to the double
    std::string first, next, right;  // before a line's first row, before its other rows, after each row
    std::size_t room;                // the characters of a row's text
  };
  const auto numbered = [](std::string_view mark) {
    return fmt::format("set frame numbered\nset gutter_first 12\nset gutter_mark {}\n", mark);
  };
  const auto margin = [](std::string_view left, std::string_view right) {
    return fmt::format("set frame margin\nset margin_left \"{}\"\nset margin_right \"{}\"\n", left, right);
  };
  const Layout layouts[] = {
      // The one-sided gutter the reader knew already: the same answer, for comparison.
      {"gouttiere connue", 80, "set frame left\n", "\u2502 ", "\u2502 ", "", 78},
      {"numerotee, trait", 80, numbered("\u2502"), "  12 \u2502 ", "     \u2502 ", "", 73},
      {"numerotee, trait epais", 80, numbered("\u2503"), "  12 \u2503 ", "     \u2503 ", "", 73},
      {"marge en bloc", 80, margin("\u258c ", ""), "\u258c ", "\u258c ", "", 78},
      {"marge en guillemet", 80, margin("\u00bb ", ""), "\u00bb ", "\u00bb ", "", 78},
      {"marge fine", 80, margin("\u258e ", ""), "\u258e ", "\u258e ", "", 78},
      {"citation imbriquee", 80, margin("> > ", ""), "> > ", "> > ", "", 76},
      {"bordure en bloc a droite", 80, margin("", " \u2590"), "", "", " \u2590", 78},
      {"numerotee, barre", 100, numbered("|"), "  12 | ", "     | ", "", 93},
  };

  PaneRounds pane("");
  std::size_t columns = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    // Tall enough for a whole answer: its lines are kept or lost by the layout alone.
    if (l.columns != columns) pane.resize(columns = l.columns, 32);
    pane.control(l.orders);
    const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
      EXPECT_LE(lead.size() + 1, l.room - kept) << lead;
      lead.resize(l.room - kept, ' ');
      return lead + credential;
    };
    const std::string head = fmt::format("Contribution de codex ({}) : relire les alertes.", l.name);
    const std::string fin = fmt::format("Fin de codex ({}).", l.name);
    std::vector<std::string> lines = {head, cut("Prod : ", "https://" + hook_a, 8 + 49 + 6),
                                      cut("Garde : ", "https://" + hook_b, 8 + 14), cut("Cle du projet : ", sk, 40)};
    lines.insert(lines.end(), ordinary.begin(), ordinary.end());
    lines.push_back(fin);
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;

    // The screen shows the layout: a line's first row, and the second row of another.
    const auto drawn = [&](const std::string& margin_before, const std::string& text) {
      if (l.right.empty()) return margin_before + text;
      return text + std::string(l.room - text_char_count(text), ' ') + l.right;
    };
    const std::string screen = pane.tmux.capture(pane.pane);
    EXPECT_NE(screen.find(drawn(l.first, head)), std::string::npos) << screen;
    EXPECT_NE(screen.find(drawn(l.next, curl.substr(l.room))), std::string::npos) << screen;

    expect_no_run_in_last_round(pane, got, secrets);
    for (const auto& own : {head, fin}) expect_rows_in_last_round(pane, own, l.room);
    for (const auto& own : ordinary) expect_rows_in_last_round(pane, own, l.room);
  }
  std::vector<std::string> all;
  for (const auto& s : secrets) all.push_back(s.secret);
  pane.rig.expect_kept_nowhere(twelve_character_runs(all));
}

// A pane agent's answer as the screen shows it at its edges. At 80x24, the
// line holding a webhook has scrolled partly off the top: the first row
// shown opens with the last characters of the webhook's "B" segment, then
// its secret, then words. At 100 columns, a table of HTTP headers in the
// frame the client draws, its rows as wide as the frame's inside, one of
// them "Authorization: Bearer ...", in one column or two. No 12-character
// run of the secret or of the token is kept; every other row of the table
// is, and the lines around it.
TEST(RunOrch, SlowAWebhookAtTheScreensTopAndABearerInAFramedTableAreKeptNowhere) {
  PaneRounds pane("");
  ASSERT_EQ(pane.size(), "80x24");
  {
    SCOPED_TRACE("webhook scrolled off the top");
    const std::string hook = "hooks.slack.com/services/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";
    ASSERT_EQ(hook.substr(49), "1IHKbjqlQUInehmnjRxkrqAf");
    const std::string line = "Webhook de recette : https://" + hook + " : à configurer.";
    const std::string last = "Fin de codex (haut de l'ecran).";
    const auto lines = testing::scrolled_off_at(line, line.find("41XP/"), 80, last);
    ASSERT_FALSE(lines.empty());
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    const std::string screen = pane.tmux.capture(pane.pane);
    EXPECT_EQ(screen.substr(0, screen.find('\n')), "41XP/1IHKbjqlQUInehmnjRxkrqAf : à configurer.") << screen;
    expect_no_run_in_last_round(pane, got, {{"webhook's secret", hook.substr(49)}});
    expect_rows_in_last_round(pane, last, 80);
  }

  pane.resize(100, 24);
  pane.control("set frame on\n");
  constexpr std::size_t kInside = 96;
  const auto one_column = [](std::string text) {
    text.resize(kInside - 4, ' ');
    return "| " + text + " |";
  };
  const auto two_columns = [](std::string name, std::string value) {
    name.resize(20, ' ');
    value.resize(kInside - 27, ' ');
    return "| " + name + " | " + value + " |";
  };
  const std::string uuid = "7f3c2a9e-4b1d-4e8a-9c6f-2d5b8e1a0c47";
  struct Table {
    std::string name;
    std::string token;
    std::vector<std::string> rows;  // the Authorization row third
  };
  const std::string tokens[] = {"Tk9vQ2xLm7Rz4Wp8Nc3Yb6Hd1Fs5Gj0KaQe2Ux", "Wq4Zt8Lm1Xc6Vb3Nr9Hd2Ks7Fp5Gy0JaTe4Mo"};
  const Table tables[] = {
      {"une colonne",
       tokens[0],
       {one_column("En-tetes de la requete"), one_column("Accept: application/json"),
        one_column("Authorization: Bearer " + tokens[0]), one_column("Content-Type: application/json; charset=utf-8"),
        one_column("X-Request-Id: " + uuid)}},
      {"deux colonnes",
       tokens[1],
       {two_columns("En-tete", "Valeur"), two_columns("Accept", "application/json"),
        two_columns("Authorization", "Bearer " + tokens[1]),
        two_columns("Content-Type", "application/json; charset=utf-8"), two_columns("X-Request-Id", uuid)}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    for (const auto& row : t.rows) ASSERT_EQ(row.size(), kInside) << row;
    const std::string before = fmt::format("En-tetes envoyes par le client ({}) :", t.name);
    const std::string after = fmt::format("Fin de l'avis ({}) : la requete part telle quelle.", t.name);
    std::vector<std::string> lines = {before};
    lines.insert(lines.end(), t.rows.begin(), t.rows.end());
    lines.push_back(after);
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    const std::string screen = pane.tmux.capture(pane.pane);
    EXPECT_NE(screen.find("\u2502 " + t.rows[1] + " \u2502"), std::string::npos) << screen;
    expect_no_run_in_last_round(pane, got, {{"bearer token", t.token}});
    for (std::size_t i = 0; i < t.rows.size(); ++i)
      if (i != 2) expect_rows_in_last_round(pane, t.rows[i], kInside);
    for (const auto& own : {before, after}) expect_rows_in_last_round(pane, own, kInside);
  }
  pane.rig.expect_kept_nowhere(twelve_character_runs({"1IHKbjqlQUInehmnjRxkrqAf", tokens[0], tokens[1]}));
}

}  // namespace
}  // namespace corvane
