// Wrap marks: the marks a client or an editor draws where it wraps a line
// instead of a margin on every row. They are the screen's, not the text's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/credentials.hpp"
#include "credential_samples.hpp"
#include "control/screen_credentials.hpp"
#include "control/test_support.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

using testing::Client;
using testing::client_rows;
using testing::given_back;

// How a client lays out a line it wraps: `first` before its first row
// ("{}" stands for the line's number), `next` before each row that goes on,
// `close` in the last column of each row that goes on. Every row's text
// fills the room its own marks leave.
struct Wrap {
  std::string name;
  std::string first;
  std::string next;
  std::string close;
};

std::string opening(const Wrap& w, std::size_t number) {
  return fmt::format(fmt::runtime(w.first), fmt::format("{:>4}", number));
}

// The room of a line's first row.
std::size_t first_room(const Wrap& w, std::size_t columns) {
  return columns - text_display_width(opening(w, 1)) - text_display_width(w.close);
}

// The rows of one ASCII line numbered `number`.
std::vector<std::string> wrapped(const std::string& line, std::size_t columns, const Wrap& w, std::size_t number) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const std::string lead = first ? opening(w, number) : w.next;
    const std::size_t room = columns - text_display_width(lead) - text_display_width(w.close);
    const std::string text = line.substr(at, room);
    at += text.size();
    rows.push_back(lead + text + (at < line.size() ? w.close : ""));
    if (at >= line.size()) return rows;
  }
}

// The layouts that mark wrapped rows, each where its marks stand: opening
// the rows that go on only, another mark there than on first rows, a mark
// on first rows only, a number without a mark, a mark closing the rows
// that go on, and both.
const Wrap kWraps[] = {
    {"opening wrapped rows", "", "\u21aa ", ""},
    {"a viewer's arrow", "", "\u21b3 ", ""},
    {"an arrow against the text", "", "\u2937", ""},
    {"dots", "", "\u2026 ", ""},
    {"indented, then an arrow", "", "    \u21aa ", ""},
    {"a bar, then a dotted bar", "\u2502 ", "\u2506 ", ""},
    {"a bar on first rows only", "\u2502 ", "", ""},
    {"a bar on first rows only, blanks after", "\u2502 ", "  ", ""},
    {"a number without a mark", "{}   ", "     \u2502 ", ""},
    {"a number, blanks after", "{}   ", "       ", ""},
    {"a number, an arrow after", "{} ", "     \u21aa ", ""},
    {"a numbered bar, a dotted one after", "{} \u2502 ", "     \u2506 ", ""},
    {"a numbered bar, an arrow after", "{} \u2502 ", "     \u21aa ", ""},
    {"a backslash closing", "", "", "\\"},
    {"a return arrow closing", "", "", "\u21a9"},
    {"a return sign closing", "", "", "\u23ce"},
    {"a return arrow after a blank", "", "", " \u21a9"},
    {"a bar closing, after a blank", "", "", " \u2502"},
    {"an ASCII bar closing, against the text", "", "", "|"},
    {"an ASCII arrow opening", "", "-> ", ""},
    {"an arrow and a backslash", "", "\u21aa ", "\\"},
    {"a numbered bar and a backslash", "{} \u2502 ", "     \u2502 ", "\\"},
};

const std::string kHookA = "https://hooks.slack.com/services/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";
const std::string kHookB = "https://hooks.slack.com/services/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";

std::string key_over_rows() {
  std::string sk = "sk-proj-";
  while (sk.size() < 164) sk += "Xk9_mQ2-aB7zLpQ3";
  sk.resize(164);
  return sk;
}

// Secrets cut where a wrap mark stands, at 80 and 132 columns: a webhook
// cut 10 characters into its secret, one cut in its host name, a project
// key over rows, a token cut inside its prefix and a bearer whose token
// opens the next row. Every row of theirs goes, whatever marks the wrap;
// the other lines keep every row.
TEST(WrapMarks, SecretsCutAtAWrapMarkGoWithEveryRow) {
  const std::string sk = key_over_rows();
  const std::string ghp = "ghp_Zr8pXc3VnL6tQw1MbH5yKd2GXk9mQ2aB7zLp";
  const std::string token = "Tk9vQ2xLm7Rz4Wp8Nc3Yb6Hd1Fs5Gj0KaQe2Ux";
  const std::string python =
      "reponse = requests.post(url_alertes, json={\"canal\": \"garde\", \"texte\": message, \"niveau\": \"urgent\"}, "
      "timeout=30)";
  const std::string shell =
      "curl -sS https://exemple.fr/catalogue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur-plateau-"
      "chene-clair -o fiche.html && wc -c fiche.html";
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde ! Le mot de passe : voir le gestionnaire de l'equipe.";
  const std::vector<std::string> ordinary = {
      "Contribution de codex : relire les alertes.",
      python,
      shell,
      "- Relire les alertes de la veille.",
      "-    delai_relance = 10",
      "+    delai_relance = 30",
      sentence,
      "Fin de codex.",
  };
  for (const std::size_t columns : {80u, 132u}) {
    for (const Wrap& w : kWraps) {
      const std::size_t room = first_room(w, columns);
      // A line whose first row ends `kept` characters into the credential.
      const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
        lead.resize(room - kept, ' ');
        return lead + credential;
      };
      const std::vector<std::string> secrets = {
          cut("Prod : ", kHookA, 8 + 49 + 10),
          cut("Garde : ", kHookB, 8 + 14),
          cut("Cle du projet : ", sk, 40),
          cut("Jeton : ", ghp, 2),
          cut("En-tete Authorization:", " Bearer " + token, 7),
      };
      std::vector<std::string> rows, kept;
      std::size_t number = 12;
      const auto add = [&](const std::vector<std::string>& lines, bool keep) {
        for (const auto& line : lines) {
          const auto drawn = wrapped(line, columns, w, number++);
          rows.insert(rows.end(), drawn.begin(), drawn.end());
          if (keep) kept.insert(kept.end(), drawn.begin(), drawn.end());
        }
      };
      add({ordinary.begin(), ordinary.begin() + 3}, true);
      add(secrets, false);
      add({ordinary.begin() + 3, ordinary.end()}, true);
      const std::string name = fmt::format("{} at {} columns", w.name, columns);
      // The layout holds what it says: the secrets' lines go on past a row.
      ASSERT_GE(wrapped(secrets[1], columns, w, 1).size(), 2u) << name;
      EXPECT_EQ(given_back(rows, columns), fmt::format("{}", fmt::join(kept, "\n"))) << name;
    }
  }
}

// A URL whose path the screen cuts right before the "sk-" of "desk-",
// "task-", "risk-" or "disk-" keeps every row, and is given back whole on
// one line: a row opening with "sk-" and a slug holds no key. A key's tail
// opening a row still goes.
TEST(WrapMarks, AUrlCutBeforeItsSkKeepsItsRows) {
  constexpr std::size_t kColumns = 80;
  const std::vector<std::string> slugs = {
      "sk-assis-debout-reglable-en-hauteur-chene-clair-160x80",
      "sk-planifiee-export-mensuel-des-alertes-2024",
      "sk-assessment-du-fournisseur-de-paiement",
      "sk-usage-alerte-quota-90-pour-cent",
  };
  const std::vector<std::string> heads = {"bureau-de", "cron-ta", "ri", "di"};
  // Layouts: the terminal, a client's indent, a diff's sign read as a margin
  // (the line before has it too), and wrap marks.
  const Wrap layouts[] = {
      {"the terminal", "", "", ""},
      {"a client's indent", "", "  ", ""},
      {"a diff's sign", "+ ", "", ""},
      {"an arrow", "", "\u21aa ", ""},
      {"a backslash", "", "", "\\"},
      {"a numbered bar, a dotted one after", "{} \u2502 ", "     \u2506 ", ""},
  };
  for (const Wrap& w : layouts) {
    for (std::size_t s = 0; s < slugs.size(); ++s) {
      const std::string name = fmt::format("{}, {}", w.name, slugs[s]);
      // "fiche": "https://exemple.fr/<path>/<head>" fills the first row.
      std::string head = "   \"fiche\": \"https://exemple.fr/catalogue/";
      const std::size_t room = first_room(w, kColumns);
      while (head.size() + heads[s].size() < room) head += 'a';
      const std::string url_line = head + heads[s] + slugs[s] + "\",";
      std::vector<std::string> rows = wrapped("   \"nom\": \"bureau\",", kColumns, w, 11);
      const auto drawn = wrapped(url_line, kColumns, w, 12);
      ASSERT_EQ(drawn.size(), 2u) << name;
      rows.insert(rows.end(), drawn.begin(), drawn.end());
      rows.push_back("Fin.");
      const std::string back = given_back(rows, kColumns);
      // One line, as written, its first row's marks (a diff's sign) kept.
      EXPECT_NE(back.find("\n" + opening(w, 12) + url_line + "\nFin."), std::string::npos) << name << "\n" << back;
    }
  }
  // A key's random tail opening a row goes, and so does the row it ends.
  const std::string sk = key_over_rows();
  EXPECT_EQ(given_back({"Cle :", sk.substr(0, 80), sk.substr(80, 80), sk.substr(160), "Fin."}, kColumns),
            "Cle :\nFin.");
  EXPECT_EQ(given_back({"Debut.", "sk-" + std::string("Zr8pXc3VnL6tQw1MbH5yKd2G"), "Fin."}, kColumns),
            "Debut.\nFin.");
}


// Every break between two rows is read from the words on both sides,
// whatever room the client leaves at the right (none to several columns)
// and whatever opens its wrapped rows (nothing, blanks, an arrow, "+++ ",
// "-> ", a number and marks, a number alone or with marks on every row):
// a key cut in its prefix, in its "sk-" or in its body, a webhook cut in
// its host, path or secret, and an address whose last part is a key, cut
// right before its "sk-", are kept nowhere. Ordinary lines laid out the
// same ways keep every row: prose, a shell line, a list, and addresses of
// words cut right before the "sk-" of "risk-", "task-", "disk-" or
// "desk-" whatever their words' case, digits and sizes, given back whole
// on their line.
TEST(WrapMarks, EveryBreakIsReadFromTheWordsOnBothSides) {
  const std::string key = "sk-proj-" + testing::key_characters(156, 7);
  const std::string hook = kHookA;
  const std::string last_part = testing::key_characters(48, 11);
  const std::vector<std::string> secrets = {key.substr(3), hook.substr(33), last_part};
  const std::vector<std::string> urls = {
      "https://exemple.fr/qualite/analyse-de-risk-assessment-fournisseurs-Q3-2025",
      "https://exemple.fr/projets/planning-de-la-task-force-v2-reunion-hebdomadaire",
      "https://exemple.fr/aide/formater-un-disk-ext4-sur-une-grappe-raid-en-2025",
      "https://exemple.fr/catalogue/bureaux/un-desk-assis-debout-160x80-chene-clair",
  };
  const std::string long_url =
      "https://exemple.fr/qualite/analyse-de-risk-assessment-des-fournisseurs-de-paiement-Q3-2025-v2-rapport-"
      "final-relu-par-la-garde-et-valide-par-le-comite-de-suivi-des-risques-annuels";
  const std::vector<std::string> ordinary = {
      "La garde relit chaque soir les alertes du canal principal et note dans le registre ce qui a change "
      "depuis la veille, sans rien recopier des secrets du projet.",
      "curl -sS https://exemple.fr/documentation/alertes/configurer-un-canal-de-garde-et-ses-rappels-du-soir "
      "-o guide-garde.html \\",
      "- Verifier que chaque canal a un responsable, que son rappel du soir part a l'heure et que la garde le relit.",
  };
  const Client clients[] = {
      {"nothing", "", ""},
      {"blanks", "", "  "},
      {"an arrow", "", "\u21aa "},
      {"plus signs", "", "+++ "},
      {"a number and a bar, an arrow after", "{} \u2502 ", "{} \u2502 \u21aa "},
      {"a number and a bar, a dotted bar after", "{} \u2502 ", "     \u2506 "},
      {"an ASCII arrow", "", "-> "},
      {"a number and a colon on every row", "{}: ", "{}: "},
      {"a number on every row", "{} ", "{} "},
      {"a number in brackets on every row", "[{}] ", "[{}] "},
  };
  for (const std::size_t columns : {80u, 100u}) {
    for (const std::size_t short_by : {0u, 1u, 3u, 5u}) {
      for (Client c : clients) {
        c.short_by = short_by;
        const std::string name = fmt::format("{}, {} columns short of {}", c.name, short_by, columns);
        const std::size_t room = first_room(c, columns);
        // A line whose first row ends `kept` characters into `body` after `lead`.
        const auto cut = [&](const std::string& lead, const std::string& body, std::size_t kept) {
          EXPECT_LE(lead.size() + kept, room) << name;
          return lead + std::string(room - lead.size() - kept, ' ') + body;
        };
        std::vector<std::string> secret_lines;
        for (const std::size_t kept : {1u, 2u, 5u, 40u})
          secret_lines.push_back(cut("client = OpenAI(api_key=\"", key + "\")", kept));
        for (const std::size_t kept : {22u, 8u + 25u + 6u, 8u + 49u + 10u})
          secret_lines.push_back(cut("", hook + " : a renouveler.", kept));
        const std::string api = "\"point\": \"https://exemple.fr/api/";
        secret_lines.push_back(cut("", api + "sk-" + last_part + "\",", api.size()));
        std::vector<std::string> url_lines;
        for (const auto& url : urls) url_lines.push_back(cut("\"guide\": \"", url + "\",", url.find("sk-")));
        url_lines.push_back(cut("\"rapport\": \"", long_url + "\",", long_url.find("sk-")));

        std::vector<std::string> rows;
        std::size_t number = 12;
        const auto draw = [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines)
            for (const auto& row : client_rows(line, columns, c, number)) rows.push_back(row.lead + row.text);
        };
        draw({"Contribution de codex."});
        draw(url_lines);
        draw(secret_lines);
        draw(ordinary);
        draw({"Fin de codex."});
        const std::string back = given_back(rows, columns);
        for (const auto& secret : secrets) {
          std::size_t pieces = 0;
          for (std::size_t at = 0; at + 12 <= secret.size(); ++at) pieces += back.find(secret.substr(at, 12)) != std::string::npos;
          EXPECT_EQ(pieces, 0u) << name << ": " << secret << "\n" << back;
        }
        // Each row's text kept; the addresses of two rows whole.
        std::vector<std::string> own = {"Contribution de codex.", "Fin de codex."}, lost;
        own.insert(own.end(), url_lines.begin(), url_lines.end());
        own.insert(own.end(), ordinary.begin(), ordinary.end());
        for (const auto& line : own) {
          std::size_t unused = 1;
          for (const auto& row : client_rows(line, columns, c, unused))
            if (back.find(text_trim_ws(row.text)) == std::string::npos) lost.push_back(text_trim_ws(row.text));
        }
        for (const auto& url : urls)
          if (back.find(url) == std::string::npos) lost.push_back(url);
        EXPECT_EQ(lost, std::vector<std::string>{}) << name << "\n" << back;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
