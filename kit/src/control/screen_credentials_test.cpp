#include "control/screen_credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/credentials.hpp"
#include "credential_samples.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {
// The rows a screen `columns` wide shows of `lines`: each line cut at the
// width, the rows after its first opening with `indent` blanks (a client
// that breaks its long lines itself) or none (the terminal). ASCII lines.
std::vector<std::string> screen_rows(const std::vector<std::string>& lines, std::size_t columns, std::size_t indent) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    std::string lead;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(columns - lead.size(), line.size() - at);
      rows.push_back(lead + line.substr(at, n));
      at += n;
      lead.assign(indent, ' ');
    } while (at < line.size());
  }
  return rows;
}

// The rows a client shows of `lines` inside a frame as wide as the screen:
// each row between "│ " and " │", the lines broken at the frame's inner
// width, a top and a bottom border around them. ASCII lines.
std::vector<std::string> framed_rows(const std::vector<std::string>& lines, std::size_t columns) {
  std::string top = "\u256d", bottom = "\u2570";
  for (std::size_t i = 2; i < columns; ++i) top += "\u2500", bottom += "\u2500";
  std::vector<std::string> rows = {top + "\u256e"};
  for (std::string row : screen_rows(lines, columns - 4, 0)) {
    row.resize(columns - 4, ' ');
    rows.push_back("\u2502 " + row + " \u2502");
  }
  rows.push_back(bottom + "\u256f");
  return rows;
}

// The rows that stay, one per line.
std::string kept_rows(const std::vector<std::string>& rows, std::size_t columns) {
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  const std::vector<bool> dropped = control_credential_rows(views, columns);
  EXPECT_EQ(dropped.size(), rows.size());
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!dropped[i]) kept.push_back(rows[i]);
  return fmt::format("{}", fmt::join(kept, "\n"));
}

// The credentials the screens below cut into rows: Slack webhooks and a
// project key ("sk-proj-" and its tail, `size` characters in all).
const std::string kHooks[] = {
    "https://hooks.slack.com/services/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",
    "https://hooks.slack.com/services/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",
    "https://hooks.slack.com/services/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",
};

std::string project_key(std::size_t size = 164) {
  std::string sk = "sk-proj-";
  while (sk.size() < size) sk += "Xk9_mQ2-";
  sk.resize(size);
  return sk;
}

// The lines of an answer holding the credentials, cut by rows `room`
// columns wide: a webhook cut in its host name ("https://hooks.slack.co" |
// "m/services/..."), one cut inside its secret, and the key over rows.
std::vector<std::string> credential_lines_cut(std::size_t room) {
  // A line whose first row ends after `kept` characters of the credential.
  const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(room - kept, ' ');
    return lead + credential;
  };
  return {cut("Prod : ", kHooks[0], 8 + 14), cut("Garde : ", kHooks[1], 8 + 49 + 11),
          "Cle du projet : " + project_key()};
}

// An ordinary line longer than any screen's row here.
constexpr std::string_view kSentence =
    "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
    "et rien ne part sans une relecture par la garde !";

// A credential cut into the rows of a screen is found across them, as the
// terminal cut it or as the client broke it and indented the rest: every row
// holding a part of it goes, and a line naming one goes in all its rows.
// Ordinary lines stay in their rows; without a width, rows are lines.
TEST(CredentialRows, CredentialsCutIntoScreenRowsGoWithEveryRow) {
  constexpr std::size_t kColumns = 80;
  const std::string& hook_a = kHooks[0];
  const std::string& hook_b = kHooks[1];
  const std::string sk = project_key();
  const std::string ghp(testing::credential_sample("ghp_"));
  // A line whose first row ends after `kept` characters of the credential.
  const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kColumns - kept, ' ');
    return lead + credential;
  };
  const std::string sentence(kSentence);
  const std::vector<std::string> lines = {
      "Contribution : relire les alertes.",
      cut("Prod : ", hook_a, 68),          // inside the secret part
      cut("Garde : ", hook_b, 22),         // "hooks.slack.co" | "m/services/..."
      "Cle du projet : " + sk,             // over three rows
      cut("Jeton : ", ghp, 4),             // right after its prefix
      sentence,
      "Fin.",
  };
  const std::string own_terminal = "Contribution : relire les alertes.\n" + sentence.substr(0, 80) + "\n" +
                                   sentence.substr(80) + "\nFin.";
  const std::string own_indented = "Contribution : relire les alertes.\n" + sentence.substr(0, 80) + "\n  " +
                                   sentence.substr(80) + "\nFin.";
  // Its row end falls between "de" and "sk-": the middle row is no key.
  const std::string url = "Fiche du produit retenu pour ce poste : https://exemple.fr/mobilier/un-bureau-de"
                          "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60-cadre-noir-livraison-"
                          "sous-8-jours-reference-471";
  ASSERT_EQ(url.substr(78, 5), "desk-");
  const std::string token = testing::key_characters(100, 29);
  const std::string lookalikes(testing::kCredentialLookalikes);
  std::string wide;
  for (int i = 0; i < 39; ++i) wide += "鍵";
  // The look-alikes' rows but the one that the screen's edge cuts inside an
  // address ("HOOKS.SLACK.C" | "OM/services/"), and the next: whatever the
  // joined line reads, a row ending in an address's opening fails closed.
  const auto but_cut_address = [](std::vector<std::string> rows) {
    const auto cut = std::ranges::find_if(rows, [](const std::string& row) {
      return row.find("HOOKS.SLACK.C") != std::string::npos && !row.ends_with("/ ");
    });
    EXPECT_LT(cut + 1, rows.end());
    if (cut + 1 < rows.end()) rows.erase(cut, cut + 2);
    return fmt::format("{}", fmt::join(rows, "\n"));
  };
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const Case cases[] = {
      {"wrapped by the terminal", screen_rows(lines, kColumns, 0), own_terminal},
      {"broken by the client, indented", screen_rows(lines, kColumns, 2), own_indented},
      {"look-alikes and a long sentence", screen_rows({lookalikes, sentence}, kColumns, 0),
       but_cut_address(screen_rows({lookalikes, sentence}, kColumns, 0))},
      {"look-alikes and a long sentence, indented", screen_rows({lookalikes, sentence}, kColumns, 2),
       but_cut_address(screen_rows({lookalikes, sentence}, kColumns, 2))},
      // A row's start opens a word only after a blank at the break.
      {"a key opening a row after a blank at the break",
       screen_rows({std::string(79, 'a') + " " + sk, "Fin."}, kColumns, 0), std::string(79, 'a') + " \nFin."},
      {"a key opening a row after a blank opening it",
       screen_rows({"Debut.", std::string(80, 'a') + " " + sk, "Fin."}, kColumns, 0),
       "Debut.\n" + std::string(80, 'a') + "\nFin."},
      {"an address cut before a key's prefix", screen_rows({url, "Fin."}, kColumns, 0),
       fmt::format("{}\nFin.", fmt::join(screen_rows({url}, kColumns, 0), "\n"))},
      {"a line naming a credential", screen_rows({"Authorization: Bearer " + token, "Fin."}, kColumns, 0), "Fin."},
      {"named across the cut", screen_rows({std::string(73, 'x') + " bearer " + token, "Fin."}, kColumns, 0), "Fin."},
      {"wide characters fill the row", {wide + "sk", "-proj-" + sk.substr(8, 60), "Fin."}, "Fin."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;

  // Without a width, rows are lines: the answer filter's reading, which keeps
  // what follows a cut.
  const auto rows = screen_rows(lines, kColumns, 0);
  const std::string as_lines = control_answer_without_credentials(fmt::format("{}", fmt::join(rows, "\n")));
  EXPECT_EQ(kept_rows(rows, 0), as_lines);
  EXPECT_NE(as_lines.find(ghp.substr(4, 12)), std::string::npos);
}

// A frame, a blank at a break and the screen's top hide no credential: a
// framed line is read inside its frame and across the rows that fill it; a
// row ending on a blank is full, so the line goes on; a first row filled
// of a key's characters is the tail of a key cut at the top. Ordinary rows
// stay, frames around them included.
TEST(CredentialRows, FramesBlanksAndTheScreensTopHideNoCredential) {
  constexpr std::size_t kColumns = 80;
  constexpr std::size_t kInner = kColumns - 4;
  const auto& hooks = kHooks;
  // A framed line whose first row ends after `kept` characters of the credential.
  const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kInner - kept, ' ');
    return lead + credential;
  };
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
  // A line whose first row ends on the blank after `words`.
  const auto on_blank = [&](const std::string& words, const std::string& value) {
    std::string lead = "Note";
    while (text_display_width(lead) + text_display_width(words) + 1 < kColumns) lead += '.';
    return lead + " " + words + " " + value;
  };
  const std::string sk = project_key();

  const std::vector<std::string> framed = framed_rows(
      {"Contribution : relire les alertes.", cut("Prod : ", hooks[0], 72), cut("Garde : ", hooks[1], 22),
       cut("Equipe : ", hooks[2], 35), "Authorization: Bearer " + std::string(60, 'Z'), "Fin."},
      kColumns);
  const std::vector<std::string> blanks = screen_rows(
      {"Debut.", on_blank("Cle du service, API key", hex), on_blank("API", "key " + hex),
       on_blank("En-tete Authorization: Bearer", hex), "Fin."},
      kColumns, 0);
  // The same line cut one character later, as the terminal trims the row.
  std::vector<std::string> later = screen_rows({"Debut.", on_blank("Cle du service, API key", "x" + hex), "Fin."},
                                               kColumns, 0);
  std::vector<std::string> top = screen_rows({"Cle du projet : " + sk, "Fin."}, kColumns, 0);
  top.erase(top.begin());
  std::vector<std::string> top_indented = screen_rows({"Cle du projet : " + sk, "Fin."}, kColumns, 2);
  top_indented.erase(top_indented.begin());
  std::vector<std::string> top_framed = framed_rows({"Cle du projet : " + sk, "Fin."}, kColumns);
  top_framed.erase(top_framed.begin(), top_framed.begin() + 2);
  const std::string letters = "la-suite-du-chemin-de-fer-reste-ouverte-sans-interruption-sur-toute-la-ligne-est";
  ASSERT_EQ(letters.size(), kColumns);

  const auto kept_of = [](const std::vector<std::string>& rows, std::initializer_list<std::size_t> kept) {
    std::vector<std::string> out;
    for (std::size_t i : kept) out.push_back(rows[i]);
    return fmt::format("{}", fmt::join(out, "\n"));
  };
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const Case cases[] = {
      // Rows 2-7 hold the webhooks, rows 8-9 the line naming one.
      {"framed", framed, kept_of(framed, {0, 1, 10, 11})},
      {"cut on a blank", blanks, "Debut.\nFin."},
      {"cut one character later", later, "Debut.\nFin."},
      {"a key whose first row left the screen", top, "Fin."},
      {"indented, its first row gone", top_indented, "Fin."},
      {"framed, its first row gone", top_framed, kept_of(top_framed, {2, 3})},
      {"a first row of letters alone", {letters, "suite.", "Fin."}, letters + "\nsuite.\nFin."},
      {"a key's last row alone on the first row", {sk.substr(40, 60), "Fin."}, "Fin."},
      {"an ordinary first row", {"abc-def 0123456789abcdef0123456789abcdef", "Fin."},
       "abc-def 0123456789abcdef0123456789abcdef\nFin."},
  };
  ASSERT_EQ(framed.size(), 12u);
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;
}

// The margins a client draws on one side only, rows broken two columns short
// of the screen: a gutter "│ " or a quote's "> " at the left, a border " │"
// at the right with the text padded to it. One vector of rows per line.
enum class Margin { Gutter, Quote, Right };

std::vector<std::vector<std::string>> margin_rows(const std::vector<std::string>& lines, std::size_t columns,
                                                  Margin margin) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : lines) {
    out.emplace_back();
    for (std::string row : screen_rows({line}, columns - 2, 0)) {
      if (margin == Margin::Right) {
        row.resize(columns - 2, ' ');
        out.back().push_back(row + " \u2502");
      } else {
        out.back().push_back((margin == Margin::Gutter ? "\u2502 " : "> ") + row);
      }
    }
  }
  return out;
}

// A margin on one side is the screen's: taken off, the rows that fill the
// width inside it go on in the next, and a credential cut into them is found
// across them. Every row holding a part of one goes; the other lines stay.
TEST(CredentialRows, OneSidedMarginsHideNoCredential) {
  const std::string sentence(kSentence);
  for (const std::size_t columns : {80u, 132u}) {
    const std::size_t inner = columns - 2;
    // A line whose first row ends with its words, then one whose first row
    // ends on the blank after them.
    const auto named = [&](std::size_t blanks) {
      std::string lead = "Note";
      while (lead.size() + 23 + blanks < inner) lead += '.';
      return lead + "Cle du service, API key 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b";
    };
    std::vector<std::string> lines = {"Contribution : relire les alertes."};
    for (const auto& line : credential_lines_cut(inner)) lines.push_back(line);
    lines.insert(lines.end(), {sentence, named(0), named(1), "Fin."});
    ASSERT_EQ(lines[5][inner - 1], 'y');
    ASSERT_EQ(lines[6][inner - 1], ' ');
    for (const Margin margin : {Margin::Gutter, Margin::Quote, Margin::Right}) {
      const auto by_line = margin_rows(lines, columns, margin);
      std::vector<std::string> rows, kept;
      for (std::size_t l = 0; l < by_line.size(); ++l) {
        rows.insert(rows.end(), by_line[l].begin(), by_line[l].end());
        if (l == 0 || l == 4 || l == 7) kept.insert(kept.end(), by_line[l].begin(), by_line[l].end());
      }
      if (columns == 80) {
        EXPECT_EQ(by_line[3].size(), 3u);
      }
      const std::string name = fmt::format("{} columns, margin {}", columns, static_cast<int>(margin));
      EXPECT_EQ(kept_rows(rows, columns), fmt::format("{}", fmt::join(kept, "\n"))) << name;
    }
  }
}

// A kept line one of whose rows, alone, would read as a credential (an
// address whose row break fell before "sk-") is given back glued, without
// the margin its rows stood behind.
TEST(CredentialRows, AKeptLineBehindAMarginIsGivenBackWithoutIt) {
  constexpr std::size_t kColumns = 80;
  std::string head = "Fiche : https://exemple.fr/mobilier/un-bureau-de";
  head.insert(6, kColumns - 2 - head.size(), ' ');
  const std::string rest = "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60";
  for (const Margin margin : {Margin::Gutter, Margin::Quote, Margin::Right}) {
    const auto by_line = margin_rows({head + rest, "Fin."}, kColumns, margin);
    std::vector<std::string> rows = by_line[0];
    rows.push_back(by_line[1][0]);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string_view> views(rows.begin(), rows.end());
    const CredentialScreenRows read = control_credential_screen_rows(views, kColumns);
    EXPECT_EQ(read.dropped, std::vector<bool>(3, false)) << static_cast<int>(margin);
    EXPECT_EQ(read.glued, (std::vector<bool>{false, true, false})) << static_cast<int>(margin);
    EXPECT_EQ(std::string(read.text[0]) + std::string(read.text[1]).substr(0, rest.size()), head + rest);
  }
}

// A line named a credential takes the rows of the name and of its value, not
// the rows joined to them only because they fill a frame or the screen: a
// table whose rows fill the frame exactly loses the one row naming a key.
TEST(CredentialRows, ALineNamingACredentialTakesOnlyTheRowsOfTheNameAndItsValue) {
  constexpr std::size_t kColumns = 80;
  // A table row exactly as wide as the frame's inside.
  const auto table_row = [&](std::string a, std::string b, std::string c) {
    a.resize(12, ' ');
    b.resize(28, ' ');
    c.resize(kColumns - 4 - 12 - 28 - 10, ' ');
    return "| " + a + " | " + b + " | " + c + " |";
  };
  const std::vector<std::string> table = {
      table_row("Service", "Acces", "Note"),
      "|" + std::string(14, '-') + "|" + std::string(30, '-') + "|" + std::string(kColumns - 4 - 48, '-') + "|",
      table_row("Slack", "webhook de l'equipe", "a renouveler en mars"),
      table_row("OpenAI", "API key du projet", "stockee dans le coffre"),
      table_row("GitHub", "jeton de lecture", "expire en juin"),
      table_row("Sentry", "DSN public", "sans secret"),
  };
  for (const auto& row : table) ASSERT_EQ(row.size(), kColumns - 4) << row;
  std::vector<std::string> lines = {"Inventaire des acces :"};
  lines.insert(lines.end(), table.begin(), table.end());
  lines.push_back("Fin de l'avis.");
  const std::vector<std::string> framed = framed_rows(lines, kColumns);
  std::vector<std::string> without = lines;
  without.erase(without.begin() + 4);
  const std::vector<std::string> framed_without = framed_rows(without, kColumns);
  std::vector<std::string> framed_kept = framed;
  framed_kept.erase(framed_kept.begin() + 5);

  // A long line naming a key in its second row: the rows before the name and
  // after its value stay.
  const std::string prose =
      "Pour la suite, la passerelle garde la meme configuration et relit chaque soir ses journaux ; "
      "l'API key 3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a reste dans le coffre du projet, et personne ne la "
      "recopie dans un ticket, un courriel ou un message de discussion.";
  const std::vector<std::string> prose_rows = screen_rows({prose, "Fin."}, kColumns, 0);
  ASSERT_EQ(prose_rows.size(), 5u);
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"framed table naming a key", framed, framed_kept},
      {"the same table without it", framed_without, framed_without},
      {"a long line naming a key", prose_rows, {prose_rows[0], prose_rows[2], prose_rows[3], "Fin."}},
      {"a name, then words, then a colon and the value",
       screen_rows({std::string(70, 'x') + " API key du service de paiement : " + std::string(48, 'Z'), "Fin."},
                   kColumns, 0),
       {"Fin."}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), fmt::format("{}", fmt::join(c.kept, "\n"))) << c.name;
}

// A client's own margin, drawn with any mark: `left` before each row (a code
// viewer's gutter numbers the first row of each line, "  12 │ ", and leaves
// the number blank on the rows that go on), `right` after each row, the
// text padded to it. Each line is broken at the room they leave.
struct Drawn {
  std::string left;   // the margin at the left; with `numbered`, the gutter's mark
  std::string right;  // the margin at the right, its blank included
  bool numbered = false;
};

std::vector<std::vector<std::string>> drawn_rows(const std::vector<std::string>& lines, std::size_t columns,
                                                 const Drawn& d, int first_number = 12) {
  const auto left = [&](std::size_t line, bool first) {
    if (!d.numbered) return d.left;
    return first ? fmt::format("{:>4} {} ", first_number + static_cast<int>(line), d.left)
                 : fmt::format("{:>4} {} ", "", d.left);
  };
  const std::size_t room = columns - text_display_width(left(0, true)) - text_display_width(d.right);
  std::vector<std::vector<std::string>> out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    out.emplace_back();
    bool first = true;
    for (std::string row : screen_rows({lines[l]}, room, 0)) {
      if (!d.right.empty()) row.resize(room, ' ');
      out.back().push_back(left(l, first) + row + d.right);
      first = false;
    }
  }
  return out;
}

// The room a drawing leaves its text on a screen `columns` wide.
std::size_t drawn_room(std::size_t columns, const Drawn& d) {
  const std::size_t left = d.numbered ? 7 : text_display_width(d.left);
  return columns - left - text_display_width(d.right);
}

// A margin is found by where it stands, whatever draws it: a code viewer's
// numbered gutter, a bar, a block, a quote nested twice, a border at the
// right. Taken off, the rows that fill the room inside it go on in the next,
// and credentials cut into them go with every row; code and prose kept.
TEST(CredentialRows, MarginsAreFoundWhereTheyStandWhateverDrawsThem) {
  const std::string python =
      "reponse = client.chat.completions.create(model=modele, messages=[{\"role\": \"user\", \"content\": "
      "consigne}], temperature=0.2, max_tokens=800)";
  const std::string shell =
      "curl -sS https://exemple.fr/catalogue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur-plateau-"
      "chene-clair -o fiche.html && wc -c fiche.html";
  const std::string sentence(kSentence);
  struct Layout {
    std::string name;
    std::size_t columns;
    Drawn drawn;
  };
  const Layout layouts[] = {
      {"numbered gutter", 80, {"\u2502", "", true}},
      {"numbered gutter of bars", 100, {"|", "", true}},
      {"numbered gutter, heavy", 80, {"\u2503", "", true}},
      {"block", 80, {"\u258c ", ""}},
      {"guillemet", 80, {"\u00bb ", ""}},
      {"thin block", 80, {"\u258e ", ""}},
      {"nested quote", 80, {"> > ", ""}},
      {"block at the right", 80, {"", " \u2590"}},
      {"both sides", 100, {"\u2503 ", " \u2503"}},
  };
  for (const Layout& layout : layouts) {
    const std::size_t room = drawn_room(layout.columns, layout.drawn);
    std::vector<std::string> lines = {"Contribution : relire les alertes."};
    for (const auto& line : credential_lines_cut(room)) lines.push_back(line);
    lines.insert(lines.end(), {python, shell, sentence, "Fin."});
    const auto by_line = drawn_rows(lines, layout.columns, layout.drawn);
    std::vector<std::string> rows, kept;
    for (std::size_t l = 0; l < by_line.size(); ++l) {
      rows.insert(rows.end(), by_line[l].begin(), by_line[l].end());
      if (l == 0 || l >= 4) kept.insert(kept.end(), by_line[l].begin(), by_line[l].end());
    }
    ASSERT_GE(by_line[4].size(), 2u) << layout.name;
    EXPECT_EQ(kept_rows(rows, layout.columns), fmt::format("{}", fmt::join(kept, "\n"))) << layout.name;
  }
}

// Bullets, a diff's signs, comments and a quote of prose are no screen's
// margin unless they stand like one, and a row of them keeps its words;
// a credential among them still goes, even where the terminal cut its line
// onto a row without the mark.
TEST(CredentialRows, OrdinaryMarksKeepTheirRows) {
  constexpr std::size_t kColumns = 80;
  const std::string sk = project_key();
  const std::vector<std::string> ordinary = {
      "Points a revoir :",
      "- le canal de garde et ses alertes",
      "- la frequence des relances",
      "* le responsable de chaque canal",
      "--- a/config/alertes.yaml",
      "+++ b/config/alertes.yaml",
      "- frequence: 10m",
      "+ frequence: 15m",
      "# Reglages du canal",
      "# relus chaque lundi",
      "> La garde relit chaque soir les alertes du canal principal et note dans le registre ce qui a change.",
      "1. relire  2. noter  3. signer",
      "Fin.",
  };
  const auto plain = screen_rows(ordinary, kColumns, 0);
  EXPECT_EQ(kept_rows(plain, kColumns), fmt::format("{}", fmt::join(plain, "\n")));

  // The key's line cut by the terminal: its rest opens a row without the
  // bullet, so the rows are not joined; the row the key runs to the end of
  // goes on all the same.
  const std::vector<std::string> bullets = screen_rows(
      {"- premier point", "- Cle du projet : " + sk + " a revoquer", "- dernier point"}, kColumns, 0);
  ASSERT_EQ(bullets.size(), 5u);
  EXPECT_EQ(kept_rows(bullets, kColumns), "- premier point\n- dernier point");
}

// Fail closed at a row's end: a credential, its known opening or a name
// waiting for its value that runs to the end of a row not joined to the
// next (the next row has another margin, or the line was broken a column
// or two short) takes the next row with it, and each row after that is one
// word to its end. A row ending in ordinary words keeps the next.
TEST(CredentialRows, WhatRunsToARowsEndTakesTheNextRow) {
  constexpr std::size_t kColumns = 80;
  const std::string& hook = kHooks[0];
  const std::string sk = project_key(240);
  // A row whose text ends `short_by` columns before the screen's edge.
  const auto ending = [&](std::string lead, std::string_view end, std::size_t short_by) {
    lead.resize(kColumns - short_by - end.size(), ' ');
    return lead + std::string(end);
  };
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"an address cut in its host name, two columns short",
       {ending("Alerte :", "https://hooks.sla", 2), hook.substr(17), "Fin."}, "Fin."},
      {"a key's prefix and its start, one column short",
       {ending("Cle :", "sk-proj-Xk9", 1), sk.substr(11, 60) + " reste", "Fin."}, "Fin."},
      {"a key over rows of another margin",
       {"> Cle : " + sk.substr(0, 72), "  " + sk.substr(72, 78), "  " + sk.substr(150) + " fin", "Fin."}, "Fin."},
      {"a name at the edge, its value on the next row",
       {ending("En-tete", "Authorization: Bearer", 2), "3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c", "Fin."}, "Fin."},
      {"a name and its colon filling a quote's row, the value after the quote",
       {"> Premier point.", ending("> Voici", "l'API key :", 0), "3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c", "Fin."},
       "> Premier point.\nFin."},
      {"an ordinary word at the edge", {ending("Relire", "les alertes", 2), "du canal principal.", "Fin."},
       ending("Relire", "les alertes", 2) + "\ndu canal principal.\nFin."},
      {"a key ending well before the edge", {"Cle : " + sk.substr(0, 40), "Fin."}, "Fin."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;
}

// A framed table of headers whose rows fill the frame: a value stays in its
// own row, so only the rows naming a token or a key go.
TEST(CredentialRows, AHeadersTableLosesOnlyItsTokensRow) {
  constexpr std::size_t kColumns = 100;
  constexpr std::size_t kInner = kColumns - 4;
  // Rows as wide as the frame's inside: a one-cell table, and bare rows.
  const auto cell = [&](std::string text) {
    text.resize(kInner - 4, ' ');
    return "| " + text + " |";
  };
  const auto filled = [&](std::string text) {
    text += ' ';
    text.resize(kInner, '.');
    return text;
  };
  const std::vector<std::string> headers = {
      "Accept: application/json",
      "Authorization: Bearer 3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c",
      "Content-Type: application/json; charset=utf-8",
      "Signature: voir l'API key du coffre",
      "X-Request-Id: 7f3c2a1b",
  };
  for (const bool bare : {false, true}) {
    std::vector<std::string> lines = {"En-tetes de la requete :"};
    for (const auto& header : headers) lines.push_back(bare ? filled(header) : cell(header));
    lines.push_back("Fin de l'avis.");
    const std::vector<std::string> rows = framed_rows(lines, kColumns);
    ASSERT_EQ(rows.size(), lines.size() + 2);
    // The border, the title and Accept, then Authorization; Content-Type,
    // then the row naming the key.
    std::vector<std::string> kept = rows;
    kept.erase(kept.begin() + 5);
    kept.erase(kept.begin() + 3);
    EXPECT_EQ(kept_rows(rows, kColumns), fmt::format("{}", fmt::join(kept, "\n"))) << (bare ? "bare" : "cells");
  }
}

// Names that share one long word, or one long run of signs, are read in a
// few steps each, rows that run on into the next are read once, and a long
// slug's words once each: a screen full of them is read at once.
TEST(CredentialRows, ManyNamesSharingALongWordAreReadOnce) {
  constexpr std::size_t kColumns = 200;
  std::string glued, spaced;
  for (int i = 0; i < 30'000; ++i) glued += "authorization:";
  glued += "x";
  for (int i = 0; i < 30'000; ++i) spaced += "API key :";
  spaced += std::string(200'000, ':') + "Zr8pXc3VnL6tQw1MbH5yKd2G";
  for (const auto& line : {glued, spaced}) {
    const auto rows = screen_rows({line, "Fin."}, kColumns, 0);
    EXPECT_EQ(kept_rows(rows, kColumns), "Fin.") << line.substr(0, 20);
  }
  // Rows that each run to their end in a key, one under the other, in
  // margins that change every other row: each is read as the rest of the
  // row above once, not once for every row above it.
  std::vector<std::string> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back((i / 2 % 2 ? "> " : "| ") + project_key(kColumns - 2));
  keys.push_back("| " + project_key(40));
  keys.push_back("Fin.");
  EXPECT_EQ(kept_rows(keys, kColumns), "Fin.");
  // A row opening with "sk-" and a slug of many words is read as one in a
  // single pass over its words.
  std::string slug = "sk-";
  for (int i = 0; i < 100'000; ++i) slug += "ab-";
  slug += "fin";
  const auto slug_rows = screen_rows({"Debut.", slug, "Fin."}, kColumns, 0);
  EXPECT_EQ(kept_rows(slug_rows, kColumns), fmt::format("{}", fmt::join(slug_rows, "\n")));
}

// The first row may be the tail of a line cut at the screen's top: its
// opening word goes, in every row it holds, when it is the tail of a known
// shape (a webhook's address from inside its host name, a key's last
// characters) or a run of credential characters that reads as random,
// whatever follows it on the row. An ordinary tail stays.
TEST(CredentialRows, TheScreensTopKeepsNoTailOfACredential) {
  constexpr std::size_t kColumns = 80;
  const std::string hook = "hooks.slack.com/services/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";
  const std::string ghp(testing::credential_sample("ghp_"));
  ASSERT_EQ(ghp.size(), 40u);
  const std::string sentence =
      "ment de la configuration, la garde relit chaque soir les alertes du canal principal et note dans le "
      "registre ce qui a change depuis la veille, sans rien recopier.";
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0." + testing::key_characters(43, 17);
  const std::string words_path = "mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur-plateau-en-chene";
  const std::string sizes_path = "0-chene/plateau-stratifie-pieds-telescopiques-2024";
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"a webhook cut in its host name", {hook.substr(1), "Fin."}, "Fin."},
      {"cut after its host name", {hook.substr(13), "Fin."}, "Fin."},
      {"cut inside its path", {hook.substr(20), "Fin."}, "Fin."},
      {"a token's tail, then words", {ghp.substr(4) + " : à révoquer.", "Fin."}, "Fin."},
      {"a webhook's B tail, then words", {hook.substr(37) + " : à révoquer.", "Fin."}, "Fin."},
      {"a token's last 30 characters alone", {ghp.substr(10), "Fin."}, "Fin."},
      {"a key's last 14 characters behind a wrap mark", {"+++ 9-wNBoJOt8xu__\")", "Fin."}, "Fin."},
      {"a key's tail over rows behind a numbered arrow",
       {"  13 \u2502 \u21aa " + ghp.substr(4) + ghp.substr(4, 30), "  14 \u2502 \u21aa " + ghp.substr(4, 20) + "\")", "Fin."},
       "Fin."},
      {"the last 4 characters of B and the secret", {hook.substr(44), "Fin."}, "Fin."},
      {"a random token before a sentence",
       {"Zr8pXc3VnL6tQw1MbH5yKd2G puis la suite de la phrase sur le service.", "Fin."}, "Fin."},
      {"a tail filling its row, into the next",
       screen_rows({ghp.substr(4) + ghp.substr(4) + ghp.substr(4), "Fin."}, kColumns, 0), "Fin."},
      {"a long French sentence", screen_rows({sentence, "Fin."}, kColumns, 0),
       fmt::format("{}\nFin.", fmt::join(screen_rows({sentence}, kColumns, 0), "\n"))},
      {"a URL path of words", {words_path + " (catalogue 2024)", "Fin."}, words_path + " (catalogue 2024)\nFin."},
      {"a URL path with sizes and a year", {sizes_path, "Fin."}, sizes_path + "\nFin."},
      {"sizes and years", {"160x80-120x60-200x100-2024-2025 et 1500 W au total", "Fin."},
       "160x80-120x60-200x100-2024-2025 et 1500 W au total\nFin."},
      {"a name in capitals", {"AbstractSingletonProxyFactoryBean2024 reste tel quel.", "Fin."},
       "AbstractSingletonProxyFactoryBean2024 reste tel quel.\nFin."},
      // Its ids cut, then its secret whatever its mix of letters and digits.
      {"a webhook's ids and secret, then words", {"41XP/1IHKbjqlQUInehmnjRxkrqAf : à configurer.", "Fin."}, "Fin."},
      {"a webhook's secret after its last slash", {"/1IHKbjqlQUInehmnjRxkrqAf", "Fin."}, "Fin."},
      {"a date and a path", {"2024/12/17 : releve de /var/log/alertes/canal-principal.", "Fin."},
       "2024/12/17 : releve de /var/log/alertes/canal-principal.\nFin."},
      // A token's parts: cut before a dot or inside a part, its ids before
      // its secret, an access key id's capitals and digits.
      {"a signed token from its payload's dot", {jwt.substr(20) + "\")", "Fin."}, "Fin."},
      {"a signed token from inside its payload", {jwt.substr(45), "Fin."}, "Fin."},
      {"a bot token's ids, then its secret over rows",
       {"+++ oxb-1234567890-0987654321-8BAg7eD4NkQpDole7", "+++ lmUCdGf", "Fin."}, "Fin."},
      {"an access key id's tail", {"+++ Q7XK3MZ9PLW2RT5N", "Fin."}, "Fin."},
      {"names in capitals with digits, dotted names, a short commit",
       {"ISO-8859-15, X86-64, README.md, v1.2.3..v1.4.0 et 3f9a1c2e7b4d..5d6e7f8a9b0c.", "Fin."},
       "ISO-8859-15, X86-64, README.md, v1.2.3..v1.4.0 et 3f9a1c2e7b4d..5d6e7f8a9b0c.\nFin."},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_rows(c.rows, kColumns), c.kept) << c.name;
}
// A password's name and its value, on one row or across a break (the value
// opening the next row, or after a blank in the last column), take the rows
// that hold them; a row of the line holding neither stays, and so do
// sentences about a password.
TEST(CredentialRows, PasswordValuesGoWithTheirRows) {
  const std::string value = "Tq7!mZ2#vL9@pX4rK8&w";
  const std::string change = "Changez le mot de passe : il expire dans trente jours.";
  const std::string rule = "Le mot de passe doit compter au moins douze caractères, dont un chiffre.";
  // A line whose first row, `columns` wide, ends with `words` and, when
  // `blank`, a blank in its last column; the value opens the next row.
  const auto at_break = [](std::size_t columns, const std::string& words, bool blank, const std::string& v) {
    std::string lead = "Acces :";
    while (lead.size() + words.size() + (blank ? 1 : 0) < columns) lead += ' ';
    return lead + words + (blank ? " " : "") + v;
  };
  const std::string prose(100, 'p');
  struct Case {
    std::string name;
    std::size_t columns;
    std::vector<std::string> lines;
    std::string kept;
  };
  const Case cases[] = {
      {"password= and a blank in the last column", 100, {"Debut.", at_break(100, "password=", true, value), "Fin."},
       "Debut.\nFin."},
      {"password= and the value opening the next row", 100,
       {"Debut.", at_break(100, "password=", false, value), "Fin."}, "Debut.\nFin."},
      {"password= on one row", 100, {"Debut.", "Connexion : password=" + value, "Fin."}, "Debut.\nFin."},
      // "token:" names a secret: its row goes with the key's.
      {"token: and a blank in the last column", 100,
       {"Debut.", at_break(100, "token:", true, "sk-proj-" + std::string(40, 'k') + "9"), "Fin."}, "Debut.\nFin."},
      {"mot de passe on one row", 80, {"Debut.", "Mot de passe : " + value, change, rule, "Fin."},
       "Debut.\n" + change + "\n" + rule + "\nFin."},
      {"words between, across a blank at the break", 80,
       {"Debut.", at_break(80, "Le mot de passe administrateur est :", true, value), change, "Fin."},
       "Debut.\n" + change + "\nFin."},
      {"a row of the line holding neither stays", 100, {prose + " Mot de passe : " + value, "Fin."},
       prose + "\nFin."},
  };
  for (const auto& c : cases) {
    const auto rows = screen_rows(c.lines, c.columns, 0);
    EXPECT_EQ(kept_rows(rows, c.columns), c.kept) << c.name;
    EXPECT_EQ(kept_rows(screen_rows(c.lines, c.columns, 2), c.columns), c.kept) << c.name << ", indented";
  }
}
}  // namespace
}  // namespace corvane
