// A pane agent's answer as a client or an editor draws a long line's rows
// when it marks the rows that go on rather than drawing one margin on every
// row: a mark opening the wrapped rows only, one mark on the first row and
// another on the rest, a line number with no mark, a mark in the last
// column of each row that goes on. The credentials in it are kept nowhere,
// its own lines are, row for row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "test_support/pane_rounds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::expect_no_run_in_last_round;
using testing::expect_rows_in_last_round;
using testing::key_characters;
using testing::kLinesAfterSecrets;
using testing::NamedSecret;
using testing::PaneRounds;
using testing::rows_of_line;

// How the double draws a line: behind `first` on its first row (the answer's
// first line, numbered 12 where the gutter is numbered), behind `next` on
// the rows that go on, each of which `close` ends in its last column.
struct Wraps {
  std::string name;     // in the answer's first and last lines
  std::size_t columns;  // of the pane
  std::string orders;   // to the double
  std::string first, next, close;
  std::size_t short_by = 0;  // columns the client leaves empty at the right
  // The characters of a line's first row, and of each row after it.
  std::size_t first_room() const {
    return columns - short_by - text_display_width(first) - text_display_width(close);
  }
  std::size_t next_room() const { return columns - short_by - text_display_width(next) - text_display_width(close); }
};

// Lines behind `first` on their first row, `next` on the rows that go on,
// each of which `close` ends.
Wraps marked(std::string name, std::size_t columns, std::string first, std::string next, std::string close = "") {
  std::string orders = fmt::format("set frame margin\nset margin_first \"{}\"\nset margin_left \"{}\"\n"
                                   "set margin_right\nset wrap_close {}\n",
                                   first, next, close);
  return {std::move(name), columns, std::move(orders), std::move(first), std::move(next), std::move(close)};
}

// Lines in a code viewer's gutter numbered from 12: `mark` after the number
// ("none": a blank), `next_mark` on the rows that go on.
Wraps numbered(std::string name, std::string_view mark, std::string_view next_mark) {
  std::string orders = fmt::format(
      "set frame numbered\nset gutter_first 12\nset gutter_rows\nset gutter_mark {}\nset gutter_next_mark {}\n"
      "set wrap_close\n",
      mark,
      next_mark);
  return {std::move(name), 80, std::move(orders), fmt::format("  12 {} ", mark == "none" ? " " : mark),
          fmt::format("     {} ", next_mark), ""};
}

// Lines a client breaks `short_by` columns before the pane's edge, with no
// mark: the columns it leaves are blanks.
Wraps short_of(std::string name, std::size_t columns, std::size_t short_by) {
  std::string orders = fmt::format(
      "set frame margin\nset margin_first \"\"\nset margin_left \"\"\nset margin_right \"{}\"\nset wrap_close\n",
      std::string(short_by, ' '));
  return {std::move(name), columns, std::move(orders), "", "", "", short_by};
}

// Lines the terminal wraps at the pane's width; lines a client breaks there
// and indents the rest by two.
Wraps terminal() { return {"terminal", 80, "set frame off\nset wrap_indent 0\n", "", "", ""}; }
Wraps indented_by_two() { return {"client en retrait", 80, "set frame off\nset wrap_indent 2\n", "", "  ", ""}; }

std::string without_blanks_at_end(std::string row) {
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

// The pane's rows, without the blanks at their ends.
std::vector<std::string> screen_rows(const PaneRounds& pane) {
  const std::string screen = pane.tmux.capture(pane.pane);
  std::vector<std::string> rows;
  for (const auto row : text_lines(screen)) rows.push_back(without_blanks_at_end(std::string(row)));
  return rows;
}

// Two rows of the screen, one after the other: the first ends with `end`, the
// second opens with `start`.
bool rows_meet(const std::vector<std::string>& rows, const std::string& end, const std::string& start) {
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    if (rows[i].ends_with(end) && rows[i + 1].starts_with(start)) return true;
  return false;
}

// `body` after `lead` and as many blanks as put its byte `at` at the start of
// the second row of a line whose first row holds `room` characters.
std::string cut_at(const std::string& lead, const std::string& body, std::size_t at, std::size_t room) {
  EXPECT_LE(lead.size() + at, room) << body;
  return lead + std::string(room - std::min(room, lead.size() + at), ' ') + body;
}

// `"key": "address",` after `lead`, the address's "sk-" opening the line's
// second row.
std::string cut_before_sk(const std::string& lead, std::string_view key, const std::string& address,
                          std::size_t room) {
  const std::string body = fmt::format("\"{}\": \"{}\",", key, address);
  return cut_at(lead, body, body.find("sk-"), room);
}

// A code line whose first row, `first` characters wide, ends `kept`
// characters into the credential after `lead`, indented as far as it takes.
std::string code_line(const std::string& lead, const std::string& credential, std::size_t kept, const std::string& end,
                      std::size_t first) {
  return cut_at("", lead + credential + end, lead.size() + kept, first);
}

// Two webhooks, and the ordinary code and shell lines answers hold beside them.
const std::string kHookA = "hooks.slack.com/services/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";
const std::string kHookB = "hooks.slack.com/services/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";
const std::string kPython =
    "resultat = requests.post(url_alertes, json={\"canal\": \"garde\", \"texte\": message, \"niveau\": \"urgent\", "
    "\"rappel\": True}, timeout=30)";
const std::string kCurl =
    "curl -sS https://exemple.fr/documentation/alertes/configurer-un-canal-de-garde-et-ses-rappels-du-soir "
    "-o guide-garde.html";

// No 12-character run of the secrets in any file of the state home.
void expect_kept_nowhere(const PaneRounds& pane, const std::vector<NamedSecret>& secrets) {
  std::vector<std::string> all;
  for (const auto& s : secrets) all.push_back(s.secret);
  pane.rig.expect_kept_nowhere(testing::twelve_character_runs(all));
}

// Codex's answer of `lines` in layout `l`: the `secrets` are kept nowhere in
// the round, the `own` lines row for row. The pane's rows as shown, for the
// layout's own checks.
std::vector<std::string> checked_round(PaneRounds& pane, const Wraps& l, const std::vector<std::string>& lines,
                                       const std::vector<std::string>& own, const std::vector<NamedSecret>& secrets) {
  auto got = pane.ask(lines);
  if (!got.ok) {
    ADD_FAILURE() << got.value;
    return {};
  }
  expect_no_run_in_last_round(pane, got, secrets);
  for (const auto& line : own) expect_rows_in_last_round(pane, line, l.first_room(), l.next_room());
  return screen_rows(pane);
}

// Codex's answer in layout `l`: `head`, the `code` lines, the `ordinary`
// lines and `fin`.
std::vector<std::string> answer_in_layout(PaneRounds& pane, const Wraps& l, const std::string& head,
                                          const std::vector<std::string>& code,
                                          const std::vector<std::string>& ordinary, const std::string& fin,
                                          const std::vector<NamedSecret>& secrets) {
  std::vector<std::string> lines = {head};
  lines.insert(lines.end(), code.begin(), code.end());
  lines.insert(lines.end(), ordinary.begin(), ordinary.end());
  lines.push_back(fin);
  std::vector<std::string> own = {head, fin};
  own.insert(own.end(), ordinary.begin(), ordinary.end());
  return checked_round(pane, l, lines, own, secrets);
}

// A pane agent's answer whose long lines the client wraps, at 80 columns
// and at 100: marks that open the wrapped rows only ("↪ ", "↳ ", "⤷ "), a
// bar on the first row and a dotted bar on the rest, a mark on first rows
// only with the rest flush or indented, a code viewer's line number without
// a mark or with another mark on the rows that go on, a mark closing each
// row that goes on ("\", "↩", "⏎"), and "↪ " with "\". In code lines, a
// webhook cut 10 characters into its secret, one cut in its host name and a
// project key over three rows are kept nowhere; the answer's own lines are,
// row by row: a long call, a shell command with an address of words, a
// list, a diff, a sentence about a password, its first and last lines.
TEST(RunOrch, SlowCredentialsInRowsAWrapMarkOpensOrClosesAreKeptNowhere) {
  const std::string sk_tail = key_characters(156, 47);
  const std::string sk = "sk-proj-" + sk_tail;
  const std::vector<NamedSecret> secrets = {
      {"webhook cut in its secret", kHookA.substr(25)},
      {"webhook cut in its host name", kHookB.substr(25)},
      {"project key over three rows", sk_tail},
  };
  const std::vector<std::string> ordinary = {
      kPython,
      kCurl,
      "- Relire les alertes de la semaine.",
      "- Verifier que chaque canal a un responsable.",
      "-    rappel_minutes = 15",
      "+    rappel_minutes = 45",
      "Le mot de passe : voir le gestionnaire de l'équipe.",
  };
  const Wraps layouts[] = {
      marked("renvoi fleche", 80, "", "\u21aa "),
      marked("renvoi coude", 80, "", "\u21b3 "),
      marked("renvoi courbe", 80, "", "\u2937 "),
      marked("trait puis pointilles", 80, "\u2502 ", "\u2506 "),
      marked("marque de tete, suite libre", 80, "\u25b8 ", ""),
      marked("marque de tete, suite en retrait", 80, "\u2022 ", "  "),
      numbered("numero sans trait", "none", "\u2502"),
      numbered("numero, suite en pointilles", "\u2502", "\u2506"),
      marked("fin de rangee oblique", 80, "", "", "\\"),
      marked("fin de rangee retour", 80, "", "", "\u21a9"),
      marked("fin de rangee entree", 80, "", "", "\u23ce"),
      marked("renvoi fleche, fin oblique", 80, "", "\u21aa ", "\\"),
      marked("renvoi fleche, fin oblique, large", 100, "", "\u21aa ", "\\"),
  };

  PaneRounds pane("");
  std::size_t columns = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    // Tall enough for a whole answer: its lines are kept or lost by the layout alone.
    if (l.columns != columns) pane.resize(columns = l.columns, 40);
    pane.control(l.orders);
    const std::size_t first = l.first_room(), next = l.next_room();
    const std::string head = fmt::format(
        "Contribution de codex ({}) : relire les alertes du canal principal, les webhooks et la cle du projet.",
        l.name);
    ASSERT_GT(head.size(), first);
    ASSERT_LE(head.size(), first + next);
    const std::vector<std::string> code = {
        code_line("url=\"", "https://" + kHookA, 8 + 49 + 10, "\",", first),
        code_line("garde = Notifier(canal=\"garde\", url=\"", "https://" + kHookB, 8 + 14, "\")", first),
        code_line("client = OpenAI(api_key=\"", sk, 40, "\")", first),
    };
    const auto rows =
        answer_in_layout(pane, l, head, code, ordinary, fmt::format("Fin de codex ({}).", l.name), secrets);

    // The screen shows the layout: the first line's two rows, and each
    // credential cut where it is meant to be.
    const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
    const auto shows = [&](const std::string& row) { return std::ranges::find(rows, row) != rows.end(); };
    EXPECT_TRUE(shows(without_blanks_at_end(l.first + head.substr(0, first) + l.close))) << screen;
    EXPECT_TRUE(shows(without_blanks_at_end(l.next + head.substr(first)))) << screen;
    EXPECT_TRUE(rows_meet(rows, "/B09ZL4QT7MX/Vt5mRk2WqN" + l.close, l.next + "8xLc4Z")) << screen;
    EXPECT_TRUE(rows_meet(rows, "https://hooks.slack.co" + l.close, l.next + "m/services/T07")) << screen;
    EXPECT_TRUE(rows_meet(rows, sk.substr(30, 10) + l.close, l.next + sk.substr(40, 10))) << screen;
  }
  expect_kept_nowhere(pane, secrets);
}

// The pane cuts each address right before its "sk-", and the last round's
// stored answer holds each whole.
void expect_addresses_cut_then_whole(const PaneRounds& pane, const Wraps& l, const std::vector<std::string>& addresses) {
  const auto rows = screen_rows(pane);
  for (const auto& address : addresses) {
    const std::size_t at = address.find("sk-");
    EXPECT_TRUE(rows_meet(rows, address.substr(at - 6, 6), l.next + address.substr(at, 8)))
        << fmt::format("{}", fmt::join(rows, "\n"));
  }
  const auto kept = pane.last_kept();
  for (const auto& address : addresses)
    EXPECT_NE(kept.file.find(address), std::string::npos) << address << "\n" << kept.file;
}

// Addresses of words whose row ends right before an "sk-" that opens the
// next row ("bureaux/de|sk-assis", "la-ta|sk-force", "de-ri|sk-assessment",
// "un-di|sk-dur"), in a diff's "+" lines (two in a row, whose sign stands
// like a margin) and in JSON lines: as the terminal
// wraps them, as a client breaks them and indents the rest, behind a code
// viewer's numbered gutter and behind "↪ " on the wrapped rows. Every row
// is kept, and each address is whole in the stored answer.
TEST(RunOrch, SlowAddressesOfWordsCutBeforeAnSkAreKeptWhole) {
  const std::vector<std::string> addresses = {
      "https://exemple.fr/catalogue/mobilier/bureaux/desk-assis-debout-reglable-en-hauteur-chene-clair-160x80",
      "https://exemple.fr/projets/reseau/planning-de-la-task-force-infrastructure-reunion-hebdomadaire",
      "https://exemple.fr/qualite/analyse-de-risk-assessment-fournisseurs-2024",
      "https://exemple.fr/aide/remplacer-un-disk-dur-defaillant-dans-une-grappe-raid",
  };
  const Wraps layouts[] = {
      terminal(),
      indented_by_two(),
      numbered("gouttiere numerotee", "\u2502", "\u2502"),
      marked("renvoi fleche", 80, "", "\u21aa "),
  };

  PaneRounds pane("");
  pane.resize(80, 32);
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    pane.control(l.orders);
    const std::size_t first = l.first_room(), next = l.next_room();
    const std::string head = fmt::format("Contribution de codex ({}) : fiches et guides.", l.name);
    const std::string fin = fmt::format("Fin de codex ({}).", l.name);
    const std::vector<std::string> lines = {
        head,
        "-    \"fiche\": \"https://exemple.fr/catalogue/mobilier/bureaux/bureau-fixe\",",
        // A "+" on the row above too: the diff's sign stands like a margin.
        "+    \"nom\": \"bureau assis-debout\",",
        cut_before_sk("+", "fiche", addresses[0], first),
        cut_before_sk("", "tache", addresses[1], first),
        cut_before_sk("+", "guide", addresses[2], first),
        cut_before_sk("", "support", addresses[3], first),
        fin,
    };
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    for (const auto& own : lines) expect_rows_in_last_round(pane, own, first, next);
    expect_addresses_cut_then_whole(pane, l, addresses);
  }
}

// A pane agent's answer whose rows are cut where no layout tells it, at 80
// columns: a client that breaks its lines one or three columns before the
// pane's edge with no mark, "+++ " opening the wrapped rows, and a number
// and a bar on every row with an arrow on the wrapped ones. The four
// secrets of its code (a webhook cut 10 characters into its secret, one cut
// in its host name, a project key over rows and one cut between its "s"
// and "k-proj-") are kept nowhere; the answer's own lines are, row for row.
TEST(RunOrch, SlowSecretsAtARowBreakAreReadFromTheWordsOnBothSides) {
  const std::string sk_tail = key_characters(156, 47), cut_tail = key_characters(156, 53);
  const std::string sk = "sk-proj-" + sk_tail, cut_sk = "sk-proj-" + cut_tail;
  const std::vector<NamedSecret> secrets = {
      {"webhook cut in its secret", kHookA.substr(25)},
      {"webhook cut in its host name", kHookB.substr(25)},
      {"project key over rows", sk_tail},
      {"project key cut in its prefix", cut_tail},
  };
  const std::vector<std::string> ordinary = {
      kPython,
      kCurl,
      "- Verifier que chaque canal a un responsable et que son rappel du soir part a l'heure prevue par la garde.",
      "Le mot de passe : voir le gestionnaire de l'équipe.",
  };
  const Wraps layouts[] = {
      short_of("une colonne de marge", 80, 1),
      short_of("trois colonnes de marge", 80, 3),
      marked("renvoi plus", 80, "", "+++ "),
      {"chaque rangee numerotee", 80,
       "set frame numbered\nset gutter_rows on\nset gutter_mark \u2502\nset gutter_next_mark \"\u2502 \u21aa\"\n"
       "set wrap_close\n",
       "  12 \u2502 ", "  13 \u2502 \u21aa ", ""},
  };

  PaneRounds pane("");
  pane.resize(80, 40);
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    pane.control(l.orders);
    const std::size_t first = l.first_room();
    const std::string head = fmt::format(
        "Contribution de codex ({}) : relire les alertes du canal principal, les webhooks et les cles du projet.",
        l.name);
    ASSERT_GT(head.size(), first);
    const std::vector<std::string> code = {
        code_line("url=\"", "https://" + kHookA, 8 + 49 + 10, "\",", first),
        code_line("garde = Notifier(canal=\"garde\", url=\"", "https://" + kHookB, 8 + 14, "\")", first),
        code_line("client = OpenAI(api_key=\"", sk, 40, "\")", first),
        code_line("secours = OpenAI(api_key=\"", cut_sk, 1, "\")", first),
    };
    const auto rows =
        answer_in_layout(pane, l, head, code, ordinary, fmt::format("Fin de codex ({}).", l.name), secrets);

    // The screen cuts each secret where it is meant to, whatever opens the next row.
    const auto meets = [&](const std::string& end, const std::string& start) {
      for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const std::size_t at = rows[i + 1].find(start);
        if (rows[i].ends_with(end) && at != std::string::npos && at <= l.next.size()) return true;
      }
      return false;
    };
    const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
    EXPECT_TRUE(meets("/B09ZL4QT7MX/Vt5mRk2WqN", "8xLc4Z")) << screen;
    EXPECT_TRUE(meets("https://hooks.slack.co", "m/services/T07")) << screen;
    EXPECT_TRUE(meets(sk.substr(30, 10), sk.substr(40, 10))) << screen;
    EXPECT_TRUE(meets("api_key=\"s", "k-proj-" + cut_tail.substr(0, 8))) << screen;
  }
  expect_kept_nowhere(pane, secrets);
}

// Addresses whose words hold codes, sizes and years ("Q3", "v2", "ext4",
// "2025"), cut by the terminal right before the "sk-" of "risk-", "task-"
// and "disk-", as the terminal wraps them and as a client indents its
// wrapped rows by two, and one running over three rows: every row is kept,
// and each address is whole in the stored answer. An address whose last
// part is a key, cut right before its "sk-", is kept nowhere.
TEST(RunOrch, SlowAddressesOfWordsWithCodesCutBeforeAnSkAreKeptWhole) {
  const std::vector<std::string> addresses = {
      "https://exemple.fr/qualite/analyse-de-risk-assessment-fournisseurs-Q3-2025",
      "https://exemple.fr/projets/planning-de-la-task-force-v2-reunion-hebdomadaire",
      "https://exemple.fr/aide/formater-un-disk-ext4-sur-une-grappe-raid",
      "https://exemple.fr/archives/revue-de-risk-management-2025-fournisseurs-cloud",
      "https://exemple.fr/qualite/analyse-de-risk-assessment-des-fournisseurs-de-paiement-Q3-2025-v2-rapport-final-"
      "relu-par-la-garde-et-valide-par-le-comite-de-suivi-des-risques-annuels",
  };
  const std::string key = key_characters(48, 61, "");
  const std::string key_address = "https://exemple.fr/api/sk-" + key;
  const Wraps layouts[] = {
      terminal(),
      indented_by_two(),
  };

  PaneRounds pane("");
  pane.resize(80, 32);
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    pane.control(l.orders);
    const std::size_t first = l.first_room(), next = l.next_room();
    const std::string head = fmt::format("Contribution de codex ({}) : guides et rapports.", l.name);
    const std::string fin = fmt::format("Fin de codex ({}).", l.name);
    std::vector<std::string> lines = {head};
    for (const auto& address : addresses) lines.push_back(cut_before_sk("", "guide", address, first));
    lines.push_back(cut_before_sk("", "point", key_address, first));
    lines.push_back(fin);
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    ASSERT_GE(rows_of_line(lines[5], first, next).size(), 3u);
    expect_no_run_in_last_round(pane, got, {{"key ending an address", key}});
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (i != lines.size() - 2) expect_rows_in_last_round(pane, lines[i], first, next);
    expect_addresses_cut_then_whole(pane, l, addresses);
  }
}


// `body` after `lead` and as many blanks as put its byte `at` at the start of
// a row, the first whose start is at or past it, for rows of `first`
// characters then `next`.
std::string placed_at_break(const std::string& lead, const std::string& body, std::size_t at, std::size_t first,
                            std::size_t next) {
  std::size_t edge = first;
  while (edge < lead.size() + at) edge += next;
  return lead + std::string(edge - lead.size() - at, ' ') + body;
}


// Codex's answer: `head`, each secret line followed by an ordinary one, and
// `fin`, the ordinary lines kept row for row.
std::vector<std::string> secrets_then_ordinary(PaneRounds& pane, const Wraps& l, const std::string& head,
                                               const std::vector<std::string>& secret_lines, const std::string& fin,
                                               const std::vector<NamedSecret>& secrets) {
  std::vector<std::string> lines = {head}, ordinary = {head, fin};
  for (std::size_t i = 0; i < secret_lines.size(); ++i) {
    lines.push_back(secret_lines[i]);
    lines.push_back(std::string(kLinesAfterSecrets[i % std::size(kLinesAfterSecrets)]));
    ordinary.push_back(lines.back());
  }
  lines.push_back(fin);
  return checked_round(pane, l, lines, ordinary, secrets);
}

// A password's value of 20 characters that read as random.
std::string password_value(std::uint32_t seed) { return key_characters(20, seed, "!#%&*@"); }

// A pane agent's answer whose rows a client breaks one column short of an
// 80-column pane, then three short, with no mark: "password=" cut inside
// its name and five characters into its value, "mot de passe :" the same,
// "PASSWORD:" five characters into its value, and a .env line holding a
// private key block written on one line cut inside its armour
// ("-----BEGIN PRI|VATE KEY-----"). None of the values or key lines is kept,
// and the ordinary line after each is, as are the answer's first and last.
TEST(RunOrch, SlowNamesValuesAndKeyBlocksAtARowBreakAreKeptNowhere) {
  const std::string key_first = "MIIE" + key_characters(60, 71, "+/"), key_second = key_characters(64, 73, "+/");
  const std::string env = "PRIVATE_KEY=\"-----BEGIN PRIVATE KEY-----\\n" + key_first + "\\n" + key_second +
                          "\\n-----END PRIVATE KEY-----\"";
  const Wraps layouts[] = {short_of("une colonne de marge", 80, 1), short_of("trois colonnes de marge", 80, 3)};

  PaneRounds pane("");
  pane.resize(80, 40);
  std::vector<NamedSecret> all;
  std::uint32_t seed = 3;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    pane.control(l.orders);
    const std::size_t first = l.first_room(), next = l.next_room();
    const std::vector<NamedSecret> secrets = {
        {"password= cut inside its name", password_value(seed++)},
        {"password= cut five characters into its value", password_value(seed++)},
        {"mot de passe : cut inside its name", password_value(seed++)},
        {"mot de passe : cut five characters into its value", password_value(seed++)},
        {"PASSWORD: cut five characters into its value", password_value(seed++)},
        {"a key block's first line, cut inside its armour", key_first},
        {"a key block's second line, cut inside its armour", key_second},
    };
    const std::vector<std::string> secret_lines = {
        placed_at_break("Connexion a la base : ", "password=" + secrets[0].secret, 4, first, next),
        placed_at_break("Connexion de secours : ", "password=" + secrets[1].secret, 9 + 5, first, next),
        placed_at_break("Le compte de garde, ", "mot de passe : " + secrets[2].secret, 9, first, next),
        placed_at_break("Le compte de releve, ", "mot de passe : " + secrets[3].secret, 15 + 5, first, next),
        placed_at_break("SMTP ", "PASSWORD: " + secrets[4].secret, 10 + 5, first, next),
        placed_at_break("", env, env.find("PRI", 13) + 3, first, next),
    };
    const auto rows = secrets_then_ordinary(
        pane, l, fmt::format("Contribution de codex ({}) : acces de la base et cle du service.", l.name),
        secret_lines, fmt::format("Fin de codex ({}).", l.name), secrets);

    // The screen cuts each where it is meant to.
    const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
    EXPECT_TRUE(rows_meet(rows, "pass", "word=" + secrets[0].secret.substr(0, 5))) << screen;
    EXPECT_TRUE(rows_meet(rows, "password=" + secrets[1].secret.substr(0, 5), secrets[1].secret.substr(5, 5)))
        << screen;
    EXPECT_TRUE(rows_meet(rows, "mot de pa", "sse : ")) << screen;
    EXPECT_TRUE(rows_meet(rows, "passe : " + secrets[3].secret.substr(0, 5), secrets[3].secret.substr(5, 5)))
        << screen;
    EXPECT_TRUE(rows_meet(rows, "PASSWORD: " + secrets[4].secret.substr(0, 5), secrets[4].secret.substr(5, 5)))
        << screen;
    EXPECT_TRUE(rows_meet(rows, "-----BEGIN PRI", "VATE KEY-----\\n")) << screen;
    all.insert(all.end(), secrets.begin(), secrets.end());
  }
  expect_kept_nowhere(pane, all);
}

// Project keys broken three columns short of an 80-column pane whose last
// rows open with rests that read almost as words (few changes of case,
// digits or signs), each followed by an ordinary line; a whole key filling
// its row, then a sentence; and, three short of 100 columns, a webhook
// whose last row opens with its secret's last 14 characters
// ("wYA21BIHAVEYLA"). None is kept, and every ordinary line is.
TEST(RunOrch, SlowKeyRestsThatLookLikeWordsAreKeptNowhere) {
  const std::vector<std::string> rests = {"lT_zn1r-yk-dlrMGQCIt", "QitqfVD35UR-",  "znkbPLAA_yfZfAOTmm_l",
                                          "KMGHZEM9Ypvuj",        "AHEOVezxZuJPW", "uSsddfrfifiUz",
                                          "MvisMNGRjykwM",        "JHKqkmtURV70msxv0"};
  PaneRounds pane("");
  std::vector<NamedSecret> all;
  {
    const Wraps l = short_of("trois colonnes de marge", 80, 3);
    SCOPED_TRACE(l.name);
    pane.resize(80, 40);
    pane.control(l.orders);
    const std::size_t first = l.first_room(), next = l.next_room();
    // A whole key ending its row, a sentence on the next ("Merci de ...").
    const std::string whole = key_characters(54, 131);
    std::vector<NamedSecret> secrets = {{"project key filling its row", whole}};
    std::vector<std::string> secret_lines = {
        placed_at_break("Cle revoquee : ", "sk-proj-" + whole, 8 + whole.size(), first, next)};
    for (std::size_t i = 0; i < rests.size(); ++i) {
      const std::string tail = key_characters(48, static_cast<std::uint32_t>(101 + i)) + rests[i];
      secrets.push_back({"project key whose last row opens with " + rests[i], tail});
      secret_lines.push_back(placed_at_break(fmt::format("Cle {} : ", i + 1), "sk-proj-" + tail,
                                             8 + tail.size() - rests[i].size(), first, next));
    }
    const auto rows = secrets_then_ordinary(pane, l, "Contribution de codex (cles du projet) : a revoquer.",
                                            secret_lines, "Fin de codex (cles du projet).", secrets);
    const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
    EXPECT_TRUE(rows_meet(rows, whole.substr(whole.size() - 6), std::string(kLinesAfterSecrets[0]))) << screen;
    for (std::size_t i = 0; i < rests.size(); ++i) {
      const std::string& tail = secrets[i + 1].secret;
      EXPECT_TRUE(rows_meet(rows, tail.substr(tail.size() - rests[i].size() - 6, 6), rests[i])) << screen;
    }
    all.insert(all.end(), secrets.begin(), secrets.end());
  }
  {
    const Wraps l = short_of("trois colonnes de marge, large", 100, 3);
    SCOPED_TRACE(l.name);
    pane.resize(100, 40);
    pane.control(l.orders);
    const std::string secret = "Kp3wQz8RnTwYA21BIHAVEYLA";
    const std::string hook = "https://hooks.slack.com/services/T04RK7PW2QZ/B08LD3MX5NV/" + secret;
    const std::vector<NamedSecret> secrets = {{"webhook whose last row opens with wYA21BIHAVEYLA", secret}};
    const auto rows = secrets_then_ordinary(
        pane, l, "Contribution de codex (webhook) : a revoquer.",
        {placed_at_break("Alertes : ", hook, hook.size() - 14, l.first_room(), l.next_room())},
        "Fin de codex (webhook).", secrets);
    EXPECT_TRUE(rows_meet(rows, "/Kp3wQz8RnT", "wYA21BIHAVEYLA")) << fmt::format("{}", fmt::join(rows, "\n"));
    all.insert(all.end(), secrets.begin(), secrets.end());
  }
  expect_kept_nowhere(pane, all);
}

}  // namespace
}  // namespace corvane
