// A pane agent's answer holding secrets that its own lines tell by their
// names, and whole secrets among ordinary lines: nothing of a secret is
// kept, and every ordinary line around one is, as the screen shows it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "test_support/pane_rounds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace named_answer {

using testing::expect_no_run_in_last_round;
using testing::expect_rows_in_last_round;
using testing::key_characters;
using testing::kLinesAfterSecrets;
using testing::NamedSecret;
using testing::PaneRounds;
using testing::rows_of_line;
using testing::runs_found;
using testing::twelve_character_runs;

// Tall enough for every answer here: its lines are kept or lost by what they
// hold, never by scrolling off.
constexpr std::size_t kRows = 60;

// How the codex double draws its answer, and the characters of a line's
// first row and of each row after it.
struct Layout {
  std::string name;
  std::size_t columns;
  std::string orders;
  std::size_t first, next;
  std::size_t border_rows = 0;  // a frame's top and bottom
  std::string mark = "";        // opening the rows that go on
};

// Lines the terminal wraps at the pane's width.
Layout plain(std::size_t columns) {
  return {fmt::format("terminal, {} colonnes", columns), columns, "set frame off\nset wrap_indent 0\n", columns,
          columns};
}

// Lines in the frame some clients draw around an answer (its inside: the pane's less 4).
Layout framed(std::size_t columns) {
  return {fmt::format("cadre, {} colonnes", columns), columns, "set frame on\n", columns - 4, columns - 4, 2};
}

// Lines a client breaks `short_by` columns before the pane's edge, its
// wrapped rows opening with `mark` (none when empty).
Layout broken_short(std::size_t columns, std::size_t short_by, const std::string& mark = "") {
  const std::string right =
      short_by == 0 ? "set margin_right\n" : fmt::format("set margin_right \"{}\"\n", std::string(short_by, ' '));
  return {fmt::format("client, {} colonnes de marge{}", short_by, mark.empty() ? "" : ", renvoi \"" + mark + "\""),
          columns,
          fmt::format("set frame margin\nset margin_first \"\"\nset margin_left \"{}\"\n{}set wrap_close\n", mark,
                      right),
          columns - short_by,
          columns - short_by - text_display_width(mark),
          0,
          mark};
}

// The rows `lines` take in layout `l`.
std::size_t rows_taken(const Layout& l, const std::vector<std::string>& lines) {
  std::size_t rows = l.border_rows;
  for (const auto& line : lines) {
    const std::size_t width = text_display_width(line);
    rows += width <= l.first ? 1 : 1 + (width - l.first + l.next - 1) / l.next;
  }
  return rows;
}

const auto& kBefore = testing::kLinesBeforeASecret;
const auto& kAfter = testing::kLinesAfterASecret;

// The pane's rows, without the blanks at their ends.
std::vector<std::string> pane_rows(const PaneRounds& pane) {
  const std::string screen = pane.tmux.capture(pane.pane);
  std::vector<std::string> rows;
  for (const auto row : text_lines(screen)) {
    std::string text(row);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    rows.push_back(text);
  }
  return rows;
}

// Two rows of the screen, one after the other: the first ends with `end`, the
// second opens with `start`.
bool rows_join(const std::vector<std::string>& rows, const std::string& end, const std::string& start) {
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    if (rows[i].ends_with(end) && rows[i + 1].starts_with(start)) return true;
  return false;
}

// `body` after `lead` and as many blanks as put its byte `at` at the start of
// a row, the first whose start is at or past it, for rows of `first`
// characters then `next`.
std::string at_row_start(const std::string& lead, const std::string& body, std::size_t at, std::size_t first,
                         std::size_t next) {
  const std::size_t before = text_display_width(lead) + text_display_width(body.substr(0, at));
  std::size_t edge = first;
  while (edge < before) edge += next;
  return lead + std::string(edge - before, ' ') + body;
}

// Codex's answer in layout `l`: a first line naming the case, the ordinary
// lines, the case's `block`, the ordinary lines again, a last line. Nothing
// of the `secrets` is kept in the round; every line holding none of them
// is, row for row, but those `unchecked`. The pane's rows as shown, empty
// when the round failed.
std::vector<std::string> round_of(PaneRounds& pane, const Layout& l, const std::string& name,
                                  const std::vector<std::string>& block, const std::vector<NamedSecret>& secrets,
                                  const std::vector<std::string>& unchecked = {}) {
  std::vector<std::string> lines = {fmt::format("Codex ({}, {}) : relire les acces.", name, l.name)};
  lines.insert(lines.end(), std::begin(kBefore), std::end(kBefore));
  lines.insert(lines.end(), block.begin(), block.end());
  lines.insert(lines.end(), std::begin(kAfter), std::end(kAfter));
  lines.push_back(fmt::format("Fin de codex ({}, {}).", name, l.name));
  // The marker's row and the double's reply follow the answer.
  EXPECT_LE(rows_taken(l, lines) + 2, kRows - 4) << name;
  std::vector<std::string> checked;
  for (const auto& line : lines) {
    const bool holds = std::ranges::any_of(
        secrets, [&](const NamedSecret& s) { return line.find(s.secret) != std::string::npos; });
    if (!holds && std::ranges::find(unchecked, line) == unchecked.end()) checked.push_back(line);
  }
  // A line checked is found by itself only, never inside another that stayed.
  for (const auto& line : checked) {
    const auto holders = std::ranges::count_if(
        lines, [&](const std::string& other) { return other.find(line) != std::string::npos; });
    EXPECT_EQ(holders, 1) << line;
  }
  auto got = pane.ask(lines);
  if (!got.ok) {
    ADD_FAILURE() << name << " : " << got.value;
    return {};
  }
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  expect_no_run_in_last_round(pane, got, secrets);
  for (const auto& line : checked) expect_rows_in_last_round(pane, line, l.first, l.next);
  // What was stored, to tell what went where.
  if (result->total_part_count() != parts_before) ADD_FAILURE() << "stored answer:\n" << pane.last_kept().file;
  return pane_rows(pane);
}

// No 12-character run of the secrets in any file of the state home, any
// event or any synthesis request; a failure names each secret once.
void expect_kept_nowhere(const PaneRounds& pane, const std::vector<NamedSecret>& secrets) {
  for (const auto& s : secrets) {
    const auto runs = twelve_character_runs({s.secret});
    std::vector<std::string> places;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(pane.rig.home.path()))
      if (entry.is_regular_file() && runs_found(read_text(entry.path()), runs) > 0)
        places.push_back(std::filesystem::relative(entry.path(), pane.rig.home.path()).string());
    {
      std::lock_guard lock(pane.rig.mutex);
      for (const auto& [name, payload] : pane.rig.page)
        if (runs_found(payload.dump(), runs) > 0) places.push_back("event " + name);
    }
    for (const auto& request : pane.rig.ollama.requests())
      if (runs_found(request, runs) > 0) places.push_back("a synthesis request");
    EXPECT_TRUE(places.empty()) << s.name << " kept in " << fmt::format("{}", fmt::join(places, ", "));
  }
}

// A password of 16 characters mixing letters, digits and signs, as
// "Tq7!mZ2#vL9@pX4r".
std::string mixed_password(std::uint32_t seed) {
  constexpr std::string_view letters = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", signs = "!#@%&*$^";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::uint32_t v = seed >> 24;
    out += i % 4 == 2   ? static_cast<char>('0' + v % 10)
           : i % 4 == 3 ? signs[v % signs.size()]
                        : letters[v % letters.size()];
  }
  return out;
}

// ---- Ordinary lines around a bearer token ------------------------------------

// A bearer token among ordinary lines, at 80 and 100 columns, plain and in
// the frame a client draws: a request's headers, a curl command over lines,
// a token's row followed by a line where a few words lead to a colon (a
// note, a step, a table's row). Then, at 100 columns in a frame, tables of
// headers, one row a bearer token. Nothing of a token is kept; every other
// line is, the ones right after the token's row first.
TEST(RunOrch, SlowOrdinaryLinesAroundABearerTokenAreKept) {
  std::uint32_t seed = 401;
  const auto token = [&] { return key_characters(40, seed++); };
  const std::vector<std::string> after_colon = {
      "Note : relire la page.",
      "Étape 2 : relire la page.",
      "| 3 | Content-Type: application/json; charset=utf-8 |",
  };
  const Layout layouts[] = {plain(80), framed(80), plain(100), framed(100)};

  PaneRounds pane("");
  std::vector<NamedSecret> all;
  std::size_t columns = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    if (l.columns != columns) pane.resize(columns = l.columns, kRows);
    pane.control(l.orders);
    {
      SCOPED_TRACE("request headers");
      const NamedSecret s = {"bearer token between Host and a sentence", token()};
      round_of(pane, l, "en-tetes",
               {"Host: api.example.com", "Authorization: Bearer " + s.secret, "Le type du contenu est du JSON."}, {s});
      all.push_back(s);
    }
    {
      SCOPED_TRACE("curl command over lines");
      const NamedSecret s = {"bearer token in a curl command", token()};
      round_of(pane, l, "commande",
               {"curl -sS \\", "  -H \"Accept: application/json\" \\",
                "  -H \"Authorization: Bearer " + s.secret + "\" \\",
                "  https://api.example.com/v1/alertes", "La commande rend la liste des alertes."},
               {s});
      all.push_back(s);
    }
    for (const std::string& name : std::vector<std::string>{"Authorization: Bearer ", "Jeton : Bearer "}) {
      SCOPED_TRACE(name + "then a few words and a colon");
      std::vector<std::string> block;
      std::vector<NamedSecret> secrets;
      for (std::size_t i = 0; i < after_colon.size(); ++i) {
        secrets.push_back({fmt::format("\"{}\" before \"{}\"", name, after_colon[i]), token()});
        block.push_back(name + secrets.back().secret);
        block.push_back(after_colon[i]);
        block.push_back(fmt::format("Point {} relu", i + 1));
      }
      round_of(pane, l, "deux-points", block, secrets);
      all.insert(all.end(), secrets.begin(), secrets.end());
    }
  }

  // Tables of headers in the frame at 100 columns: in ASCII filling the
  // frame, drawn with box characters narrower than it, in one column.
  constexpr std::size_t kInside = 96;
  const std::string uuid = "7f3c2a9e-4b1d-4e8a-9c6f-2d5b8e1a0c47";
  const auto cells = [](std::string_view bar, std::size_t name_width, std::size_t value_width, std::string name,
                        std::string value) {
    name.resize(name_width, ' ');
    value.resize(value_width, ' ');
    return fmt::format("{} {} {} {} {}", bar, name, bar, value, bar);
  };
  const auto rule = [](std::string_view left, std::string_view middle, std::string_view right, std::size_t name_width,
                       std::size_t value_width) {
    std::string out(left);
    for (std::size_t i = 0; i < name_width + 2; ++i) out += "\u2500";
    out += middle;
    for (std::size_t i = 0; i < value_width + 2; ++i) out += "\u2500";
    return out + std::string(right);
  };
  struct Table {
    std::string name;
    std::vector<std::string> rows;  // the Authorization row holding `secret`
    NamedSecret secret;
  };
  std::vector<Table> tables;
  {
    const NamedSecret s = {"bearer token in an ASCII table filling the frame", token()};
    const auto row = [&](std::string n, std::string v) { return cells("|", 20, kInside - 27, n, v); };
    tables.push_back({"ASCII, a la largeur du cadre",
                      {row("En-tete", "Valeur"),
                       "|" + std::string(22, '-') + "|" + std::string(kInside - 25, '-') + "|",
                       row("Accept", "application/json"), row("Authorization", "Bearer " + s.secret),
                       row("Content-Type", "application/json; charset=utf-8"), row("X-Request-Id", uuid)},
                      s});
  }
  {
    const NamedSecret s = {"bearer token in a box-drawn table", token()};
    const auto row = [&](std::string n, std::string v) { return cells("\u2502", 14, 48, n, v); };
    tables.push_back({"traits de boite",
                      {rule("\u250c", "\u252c", "\u2510", 14, 48), row("En-tete", "Valeur"),
                       rule("\u251c", "\u253c", "\u2524", 14, 48), row("Accept", "application/json"),
                       row("Authorization", "Bearer " + s.secret),
                       row("Content-Type", "application/json; charset=utf-8"), row("X-Request-Id", uuid),
                       rule("\u2514", "\u2534", "\u2518", 14, 48)},
                      s});
  }
  {
    const NamedSecret s = {"bearer token in a one-column box-drawn table", token()};
    const auto row = [&](std::string text) {
      text.resize(kInside - 4, ' ');
      return "\u2502 " + text + " \u2502";
    };
    tables.push_back({"une colonne en traits de boite",
                      {row("En-tetes de la requete"), row("Accept: application/json"),
                       row("Authorization: Bearer " + s.secret), row("Content-Type: application/json; charset=utf-8"),
                       row("X-Request-Id: " + uuid)},
                      s});
  }
  const Layout l = framed(100);
  pane.resize(100, kRows);
  pane.control(l.orders);
  for (const auto& t : tables) {
    SCOPED_TRACE("table, " + t.name);
    for (const auto& row : t.rows) EXPECT_LE(text_display_width(row), kInside) << row;
    const auto rows = round_of(pane, l, "table " + t.name, t.rows, {t.secret});
    // The frame draws each row between its own borders.
    EXPECT_TRUE(std::ranges::any_of(rows, [&](const std::string& r) {
      return r.starts_with("\u2502 ") && r.find(uuid) != std::string::npos;
    })) << fmt::format("{}", fmt::join(rows, "\n"));
    all.push_back(t.secret);
  }
  expect_kept_nowhere(pane, all);
}

// ---- Ordinary lines after a wrapped key or a key block -----------------------

// Eight project keys on lines of their own, each 130 characters: the
// terminal wraps each at 80 columns, its last row ending at column 50, and
// a line opening with a word of mixed case, a version or a name with digits
// follows it. The answer's other rows reach column 77, then, in a second
// answer, a sentence the terminal breaks reaches 80. Then a private key
// written on one line of a .env file, broken three columns short of the
// pane so that a row ends with "\n----" and the next opens with
// "-END PRIVATE KEY"; and a key block cut before its end by a note. Nothing
// of a key is kept; every line after each is.
TEST(RunOrch, SlowLinesAfterAWrappedKeyOrAKeyBlockAreKept) {
  const std::vector<std::string> followers(std::begin(testing::kLinesOpeningWithMixedCase),
                                           std::end(testing::kLinesOpeningWithMixedCase));
  const std::vector<std::string> at_77 = {
      "Les huit clés de projet qui suivent sont à révoquer avant lundi, une par une.",
      "Chaque clé tient sur deux rangées ; la ligne qui la suit reste bien en place.",
      "Fin de la liste : les autres réglages du fichier config/app.yaml sont gardés.",
  };
  for (const auto& line : at_77) ASSERT_EQ(text_display_width(line), 77u) << line;
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  ASSERT_GT(sentence.size(), 80u);

  PaneRounds pane("");
  pane.resize(80, kRows);
  std::vector<NamedSecret> all;
  {
    const Layout l = plain(80);
    pane.control(l.orders);
    for (const bool broken_sentence : {false, true}) {
      const std::string name = broken_sentence ? "cles, phrase coupee" : "cles, rangees a 77";
      SCOPED_TRACE(name);
      std::vector<NamedSecret> secrets;
      std::vector<std::string> block = {at_77[0], at_77[1]};
      if (broken_sentence) block.push_back(sentence);
      for (std::size_t i = 0; i < followers.size(); ++i) {
        const std::string tail = key_characters(122, static_cast<std::uint32_t>(broken_sentence ? 520 + i : 500 + i));
        secrets.push_back({"project key before \"" + followers[i] + "\"", tail});
        block.push_back("sk-proj-" + tail);
        block.push_back(followers[i]);
      }
      block.push_back(at_77[2]);
      const auto rows = round_of(pane, l, name, block, secrets);
      // Each key's last row ends at column 50; without the sentence, no
      // other row reaches past column 77.
      const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
      for (const auto& row : rows)
        EXPECT_TRUE(broken_sentence || text_display_width(row) <= 77 || row.starts_with("sk-proj-")) << row;
      for (const auto& s : secrets) {
        const std::string key = "sk-proj-" + s.secret;
        EXPECT_TRUE(rows_join(rows, key.substr(0, 80), key.substr(80))) << screen;
        EXPECT_NE(std::ranges::find(rows, key.substr(80)), rows.end()) << screen;
      }
      all.insert(all.end(), secrets.begin(), secrets.end());
    }
  }

  const auto b64 = [](std::size_t n, std::uint32_t seed) { return key_characters(n, seed, "+/"); };
  std::uint32_t seed = 600;
  {
    const Layout l = broken_short(80, 3);
    pane.control(l.orders);
    SCOPED_TRACE(l.name);
    // The same .env line after blanks, then after words.
    for (const std::string& lead : std::vector<std::string>{"", "Extrait de .env, tel quel : "}) {
      SCOPED_TRACE(lead.empty() ? "env line" : "env line after words");
      const std::vector<NamedSecret> secrets = {
          {"one-line key's first line", "MIIE" + b64(60, seed++)},
          {"one-line key's second line", b64(64, seed++)},
          {"one-line key's last line", b64(18, seed++) + "=="},
      };
      const std::string env = "PRIVATE_KEY=\"-----BEGIN PRIVATE KEY-----\\n" + secrets[0].secret + "\\n" +
                              secrets[1].secret + "\\n" + secrets[2].secret + "\\n-----END PRIVATE KEY-----\\n\"";
      const std::string line = at_row_start(lead, env, env.find("-----END") + 4, l.first, l.next);
      const auto rows = round_of(pane, l, lead.empty() ? "env" : "env apres des mots",
                                 {"Le fichier .env du service :", line, "DATABASE_POOL=10", "LOG_LEVEL=info",
                                  "Le reste du fichier .env ne change pas."},
                                 secrets);
      EXPECT_TRUE(rows_join(rows, "\\n----", "-END PRIVATE KEY")) << fmt::format("{}", fmt::join(rows, "\n"));
      all.insert(all.end(), secrets.begin(), secrets.end());
    }
  }
  // A key block whose end a note stands for.
  for (const Layout& l : {plain(80), broken_short(80, 3)}) {
    SCOPED_TRACE(l.name + ", key block without its end");
    pane.control(l.orders);
    std::vector<NamedSecret> secrets;
    std::vector<std::string> block = {"Voici le début de la clé du service :", "-----BEGIN PRIVATE KEY-----"};
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string body = i == 0 ? "MIIE" + b64(60, seed++) : b64(64, seed++);
      secrets.push_back({fmt::format("key block's line {}", i + 1), body});
      block.push_back(secrets.back().secret);
    }
    block.insert(block.end(), {"[… la suite de la clé est dans le coffre …]", "Host: vault.example.com",
                               "Le coffre garde la clé entière.", "deploy/vault.yaml"});
    round_of(pane, l, "bloc de cle sans fin", block, secrets, {"-----BEGIN PRIVATE KEY-----"});
    all.insert(all.end(), secrets.begin(), secrets.end());
  }
  expect_kept_nowhere(pane, all);
}

// ---- Secrets told by their names ---------------------------------------------

// Ordinary lines set after a secret: a sentence, a note, a header, a command,
// words of mixed case, a file name, a list item; some without a full stop.
const std::vector<std::string> kOrdinary = {
    "Merci de la révoquer aujourd'hui.",
    "Note : relire la page.",
    "Host: api.example.com",
    "curl -sS https://api.example.com/v1/alertes -o alertes.json",
    "JavaScript, PostgreSQL et OAuth2 restent en place.",
    "deploy/values.yaml",
    "ATTENTION : ne la partagez avec personne.",
    "Étape 2 : relire la page.",
    "Le token expire demain.",
    "Voir docker-compose.yml et config/app.yaml",
    "2025 : rotation prevue en mars.",
    "Content-Type: application/json",
    "getUserName() renvoie le nom complet.",
    "Fin de la section.",
    "- Relire les alertes de la veille",
    "iPhone 15 : écran relu.",
};

// Secrets a line tells by their names (the excerpt of a .env file, settings
// in YAML or as headers, connection addresses, sentences about a password),
// each followed by an ordinary line, at 80 columns and in a frame at 100.
// Nothing of a secret is kept; every ordinary line is. Then lines that name
// these words with no secret (code, settings, a placeholder, sentences):
// every one is kept.
TEST(RunOrch, SlowSecretsToldByTheirNamesAreKeptNowhere) {
  const auto told = [](std::uint32_t seed) {
    const auto chars = [&](std::size_t n, std::uint32_t k) { return key_characters(n, seed * 131 + k); };
    const auto word = [&](std::size_t n, std::uint32_t k) { return key_characters(n, seed * 131 + k, ""); };
    struct Told {
      std::string line;
      NamedSecret secret;
    };
    const auto named = [](std::string name, std::string before, std::string value, std::string after = "") {
      return Told{before + value + after, {std::move(name), value}};
    };
    return std::vector<Told>{
        named("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY=", key_characters(40, seed * 131 + 1, "+/")),
        named("JWT_SECRET", "JWT_SECRET=", chars(36, 2)),
        named("GITHUB_TOKEN", "GITHUB_TOKEN=", word(40, 3)),
        named("SECRET_KEY", "SECRET_KEY=\"", chars(40, 4), "\""),
        named("ACCESS_TOKEN", "ACCESS_TOKEN=", chars(32, 5)),
        named("MISTRAL_API_KEY", "MISTRAL_API_KEY=", word(32, 6)),
        named("api_key", "api_key=", chars(32, 7)),
        named("x-api-key", "x-api-key: ", chars(36, 8)),
        named("client_secret", "client_secret: '", chars(36, 9), "'"),
        named("token", "token: ", chars(40, 10)),
        named("SESSION_COOKIE", "SESSION_COOKIE=", chars(40, 11)),
        named("DATABASE_URL's password", "DATABASE_URL=postgres://app:", word(16, 12), "@db.internal:5432/app"),
        named("REDIS_URL's password", "REDIS_URL=redis://:", chars(20, 13), "@cache:6379/0"),
        named("mot de passe in a sentence", "Le mot de passe est ", mixed_password(seed * 131 + 14), "."),
        named("password in a sentence", "The password is ", mixed_password(seed * 131 + 15), "."),
        named("mot de passe in a longer sentence", "Le mot de passe de la base reste ",
              mixed_password(seed * 131 + 16), " jusqu'à lundi."),
    };
  };
  const std::vector<std::string> no_secret(std::begin(testing::kLinesNamingNoSecret),
                                           std::end(testing::kLinesNamingNoSecret));

  PaneRounds pane("");
  std::vector<NamedSecret> all;
  std::uint32_t seed = 7;
  for (const Layout& l : {plain(80), framed(100)}) {
    SCOPED_TRACE(l.name);
    pane.resize(l.columns, kRows);
    pane.control(l.orders);
    const auto lines = told(seed++);
    ASSERT_LE(lines.size(), kOrdinary.size());
    std::vector<std::string> block;
    std::vector<NamedSecret> secrets;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      block.push_back(lines[i].line);
      block.push_back(kOrdinary[i]);
      secrets.push_back(lines[i].secret);
    }
    round_of(pane, l, "secrets nommes", block, secrets);
    all.insert(all.end(), secrets.begin(), secrets.end());

    SCOPED_TRACE("names with no secret");
    block.clear();
    for (std::size_t i = 0; i < no_secret.size(); ++i) {
      block.push_back(no_secret[i]);
      block.push_back(kOrdinary[kOrdinary.size() - 1 - i]);
    }
    round_of(pane, l, "noms sans secret", block, {});
  }
  expect_kept_nowhere(pane, all);
}

// ---- A password's name cut before its sign ------------------------------------

// "Accès : … mot de passe : <P> : à changer." whose first row ends right
// with the password's name, the next opening with the mark a client draws
// on the rows that go on ("+++ ", "-> "), then " : <P>": at 80 columns, the
// lines broken at the pane's edge and three columns short of it; with the
// names "mot de passe", "Password", "PASSWORD", "passwd" and "\"password\"".
// The same lines whole on their rows at 100 columns first, for comparison.
// Nothing of a password is kept; the ordinary line after each is.
TEST(RunOrch, SlowAPasswordsNameCutBeforeItsSignBehindAWrapMarkIsRead) {
  const std::vector<std::string> names = {"mot de passe", "Password", "PASSWORD", "passwd", "\"password\""};
  ASSERT_LE(names.size(), std::size(kLinesAfterSecrets));
  const Layout layouts[] = {
      plain(100),
      broken_short(80, 0, "+++ "),
      broken_short(80, 3, "+++ "),
      broken_short(80, 0, "-> "),
      broken_short(80, 3, "-> "),
  };

  PaneRounds pane("");
  std::vector<NamedSecret> all;
  std::uint32_t seed = 900;
  std::size_t columns = 0;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    if (l.columns != columns) pane.resize(columns = l.columns, kRows);
    pane.control(l.orders);
    const bool cut = !l.mark.empty();
    std::vector<std::string> block;
    std::vector<NamedSecret> secrets;
    for (std::size_t i = 0; i < names.size(); ++i) {
      secrets.push_back({names[i] + (cut ? " cut before its sign" : " on one row"), mixed_password(seed++)});
      // Cut, the first row ends right after the name.
      std::string lead = "Accès : base de recette, compte de garde, ";
      const std::size_t used = text_display_width(lead) + text_display_width(names[i]);
      EXPECT_LT(used, l.first) << names[i];
      if (cut) lead.append(l.first - std::min(used, l.first), ' ');
      block.push_back(lead + names[i] + " : " + secrets.back().secret + " : à changer.");
      EXPECT_EQ(rows_of_line(block.back(), l.first, l.next).size(), cut ? 2u : 1u) << block.back();
      block.push_back(std::string(kLinesAfterSecrets[i]));
    }
    const auto rows = round_of(pane, l, "mots de passe", block, secrets);
    const std::string screen = fmt::format("{}", fmt::join(rows, "\n"));
    for (std::size_t i = 0; cut && i < names.size(); ++i)
      EXPECT_TRUE(rows_join(rows, names[i], l.mark + " : " + secrets[i].secret + " : à changer.")) << screen;
    all.insert(all.end(), secrets.begin(), secrets.end());
  }
  expect_kept_nowhere(pane, all);
}

}  // namespace named_answer
}  // namespace
}  // namespace corvane
