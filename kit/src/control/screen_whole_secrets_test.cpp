// A secret whole on its rows takes only those rows: the ordinary lines
// around it stay, whatever their first word, whatever layout draws them.
// And a name cut right before its sign is read with its value behind any
// mark that opens the next row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/screen_credentials.hpp"
#include "control/test_support.hpp"
#include "credential_samples.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace whole_secrets {

using testing::Client;
using testing::client_rows;
using testing::given_back;
using testing::key_characters;

// One line of an answer: its text, the secrets it holds, and whether its
// rows may go (a secret's line, or a name's).
struct Line {
  std::string text;
  std::vector<std::string> secrets;
  bool goes = false;
};
Line keep(std::string text) { return {std::move(text), {}, false}; }
Line secret(std::string text, std::vector<std::string> secrets) { return {std::move(text), std::move(secrets), true}; }

struct Case {
  std::string name;
  std::vector<Line> lines;
};

// A sentence long enough to fill its rows: the answer's own rows show the
// room the client leaves them.
const std::string kLong =
    "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, et "
    "rien ne part sans une relecture par la garde de la semaine.";

const auto& kMixed = testing::kLinesOpeningWithMixedCase;

// A key block written on one line of a .env file, its closing line cut
// inside its dashes ("\\n----" | "-END PRIVATE KEY..."): the line's rows hold
// `first` characters, then `next`.
Line env_block_cut_in_its_end(std::size_t first, std::size_t next) {
  const std::string lead = "PRIVATE_KEY=\"-----BEGIN PRIVATE KEY-----\\n";
  const std::string a = key_characters(64, 81, "+/"), b = key_characters(64, 83, "+/");
  const std::size_t before = lead.size() + 2 * 64 + 4 + 2 + std::string_view("\\n----").size();
  std::size_t edge = first;
  while (edge < before) edge += next;
  const std::string c = key_characters(edge - before + 2, 85, "+/");
  return secret(lead + a + "\\n" + b + "\\n" + c + "\\n-----END PRIVATE KEY-----\\n\"", {a, b, c});
}

std::vector<Case> cases(std::size_t room, std::size_t next_room) {
  std::vector<Case> all;
  const std::string token = key_characters(40, 11);
  all.push_back({"a header after a line without a full stop",
                 {keep("Host: api.example.com"), secret("Authorization: Bearer " + token, {token}),
                  keep("Le type du contenu est du JSON."), keep(kLong)}});
  all.push_back({"a curl command",
                 {keep(kLong), keep("curl -sS \\"), keep("  -H \"Accept: application/json\" \\"),
                  secret("  -H \"Authorization: Bearer " + token + "\" \\", {token}),
                  keep("  https://api.example.com/v1/alertes"), keep("Fin de la commande")}});
  for (const std::string_view after :
       {"Note : relire la page.", "Étape 2 : relire la page.", "| 3 | Content-Type: application/json; charset=utf-8 |",
        "Content-Type: application/json", "config/app.yaml : relu"}) {
    for (const std::string& named : {"Authorization: Bearer " + token, "Jeton : Bearer " + token,
                                     "| 2 | Authorization: Bearer " + token + " |"}) {
      all.push_back({fmt::format("{} after {}", after, named.substr(0, 10)),
                     {keep("En-tetes envoyes"), secret(named, {token}), keep(std::string(after)), keep(kLong)}});
    }
  }
  // A name whose value the next line holds: the value goes with it.
  all.push_back({"a name closing its line, its value on the next",
                 {keep("Host: api.example.com"), secret("Authorization: Bearer", {}), secret(token, {token}),
                  keep("Note : relire la page."), keep(kLong)}});
  // A key whose last row ends well before the room: the next line is its own.
  for (std::uint32_t i = 0; i < std::size(kMixed); ++i) {
    const std::string key = "sk-proj-" + key_characters(room + 50 - 8, 40 + i);
    all.push_back({fmt::format("a key ending its row at 50, then {}", kMixed[i]),
                   {keep(kLong), secret(key, {key.substr(3)}), keep(std::string(kMixed[i])), keep("Fin")}});
  }
  // Secrets told by their names, whole on their row or cut in the name,
  // right after the sign or in the value.
  const std::pair<std::string_view, std::string_view> named[] = {
      {"AWS_SECRET_ACCESS_KEY=", ""}, {"JWT_SECRET=", ""},    {"SECRET_KEY=\"", "\""},   {"x-api-key: ", ""},
      {"client_secret: '", "'"},      {"SESSION_COOKIE=", ""}, {"export GITHUB_TOKEN=", ""}};
  for (std::uint32_t i = 0; i < std::size(named); ++i) {
    const auto& [name, close] = named[i];
    const std::string value = key_characters(32 + i, 300 + i);
    const std::string line = std::string(name) + value + std::string(close);
    all.push_back({fmt::format("{} whole", name),
                   {keep("Fichier .env de recette"), secret(line, {value}), keep(std::string(kMixed[i])), keep(kLong)}});
    for (const std::size_t cut : {name.size() - 3, name.size(), name.size() + 5}) {
      std::string lead = "Extrait du coffre :";
      lead.resize(room - cut, ' ');
      all.push_back({fmt::format("{} cut at {}", name, cut),
                     {keep("Host: api.example.com"), secret(lead + line, {value}), keep("Note : relire la page."),
                      keep(kLong)}});
    }
  }
  const std::string db = key_characters(16, 400), cache = key_characters(20, 401), word = "Tq7!mZ2#vL9@pX4r";
  all.push_back({"passwords in addresses and sentences",
                 {keep("Host: api.example.com"), secret("DATABASE_URL=postgres://app:" + db + "@db.internal:5432/app", {db}),
                  keep("Note : relire la page."), secret("REDIS_URL=redis://:" + cache + "@cache:6379/0", {cache}),
                  keep("JavaScript doit être activé."), secret("Le mot de passe est " + word + ".", {word}),
                  keep("Étape 2 : relire la page."), secret("The password is " + word + ".", {word}),
                  keep("config/app.yaml : relu"),
                  secret("Le mot de passe de la base reste " + word + " jusqu'à lundi.", {word}), keep(kLong)}});
  // Lines naming the words with no secret.
  for (const std::string_view line : testing::kLinesNamingNoSecret)
    all.push_back({fmt::format("no secret: {}", line), {keep("Host: api.example.com"), keep(std::string(line)), keep(kLong)}});

  // A key block without its closing line ends at its last body line.
  std::vector<Line> block = {keep("Cle de recette"), secret("-----BEGIN PRIVATE KEY-----", {})};
  std::vector<std::string> body;
  for (std::uint32_t i = 0; i < 6; ++i) {
    body.push_back(key_characters(64, 60 + i, "+/"));
    block.push_back(secret(body.back(), {body.back()}));
  }
  for (const std::string_view after : {"[… la suite de la clé est dans le coffre …]", "Note : la clé tourne en mars",
                                       "JavaScript doit être activé."})
    block.push_back(keep(std::string(after)));
  block.push_back(keep(kLong));
  all.push_back({"a key block without its closing line", block});
  all.push_back({"a .env key block cut inside its closing dashes",
                 {keep("Fichier .env de recette"), env_block_cut_in_its_end(room, next_room),
                  keep("Note : relire la page."), keep("JavaScript doit être activé."), keep(kLong)}});
  return all;
}

// The openings of the rows a client wraps.
const Client kClients[] = {
    {"terminal", "", ""},
    {"3 short", "", "", 3},
    {"word wrap", "", "", 0, true},
    {"plus signs", "", "+++ "},
    {"an ASCII arrow, 3 short", "", "-> ", 3},
    {"indented by two", "", "  "},
};

TEST(WholeSecrets, TakeOnlyTheirRows) {
  std::vector<std::string> pieces, lost;
  for (const std::size_t columns : {80u, 100u}) {
    for (const Client& c : kClients) {
      for (const auto& k : cases(testing::first_room(c, columns), testing::next_room(c, columns))) {
        const std::string name = fmt::format("{} ({} columns, {})", k.name, columns, c.name);
        std::vector<std::string> rows = {"Contribution de codex."};
        std::vector<bool> must_keep = {true};
        std::vector<std::string> secrets;
        std::size_t number = 12;
        for (const auto& line : k.lines) {
          for (const auto& r : client_rows(line.text, columns, c, number)) {
            rows.push_back(r.lead + r.text);
            must_keep.push_back(!line.goes);
          }
          secrets.insert(secrets.end(), line.secrets.begin(), line.secrets.end());
        }
        const std::string back = given_back(rows, columns);
        for (const auto& s : secrets)
          for (std::size_t at = 0; at + 12 <= s.size(); ++at)
            if (back.find(s.substr(at, 12)) != std::string::npos) {
              pieces.push_back(fmt::format("{}: {} kept", name, s));
              break;
            }
        const std::vector<std::string_view> views(rows.begin(), rows.end());
        const auto dropped = control_credential_rows(views, columns);
        for (std::size_t i = 0; i < rows.size(); ++i)
          if (must_keep[i] && dropped[i]) lost.push_back(fmt::format("{}: lost \"{}\"", name, rows[i]));
      }
    }
  }
  EXPECT_TRUE(pieces.empty()) << pieces.size() << " pieces:\n" << fmt::format("{}", fmt::join(pieces, "\n"));
  EXPECT_TRUE(lost.empty()) << lost.size() << " ordinary rows lost:\n" << fmt::format("{}", fmt::join(lost, "\n"));
}

// A password's name cut right before its sign, whatever mark opens the row
// that goes on: the value goes with both rows, the lines around it stay.
TEST(WholeSecrets, ANameCutBeforeItsSignKeepsItsValueBehindAnyMark) {
  const std::string value = "Tq7!mZ2#vL9@pX4r";
  std::vector<std::string> lost, pieces;
  for (const std::string_view mark : {"+++ ", "-> ", "> ", "  "}) {
    for (const std::size_t short_by : {0u, 3u}) {
      for (const std::string_view name : {"mot de passe", "Password", "PASSWORD", "passwd", "\"password\""}) {
        const Client c{"", "", std::string(mark), short_by};
        const std::size_t room = testing::first_room(c, 80);
        std::string line = "Acces de recette, compte de garde :";
        line.resize(room - name.size(), ' ');
        line += std::string(name) + " : " + value + " : a changer.";
        std::vector<std::string> rows = {"Contribution de codex.", "Host: api.example.com"};
        std::size_t number = 12;
        for (const auto& r : client_rows(line, 80, c, number)) rows.push_back(r.lead + r.text);
        const std::size_t after = rows.size();
        rows.insert(rows.end(), {"Note : relire la page.", "JavaScript doit être activé.", "Fin"});
        const std::string label = fmt::format("{} behind \"{}\", {} short", name, mark, short_by);
        if (given_back(rows, 80).find(value.substr(0, 12)) != std::string::npos) pieces.push_back(label);
        const std::vector<std::string_view> views(rows.begin(), rows.end());
        const auto dropped = control_credential_rows(views, 80);
        for (std::size_t i = 0; i < rows.size(); ++i)
          if ((i < 2 || i >= after) && dropped[i]) lost.push_back(fmt::format("{}: lost \"{}\"", label, rows[i]));
      }
    }
  }
  EXPECT_TRUE(pieces.empty()) << fmt::format("{}", fmt::join(pieces, "\n"));
  EXPECT_TRUE(lost.empty()) << fmt::format("{}", fmt::join(lost, "\n"));
}

}  // namespace whole_secrets
}  // namespace corvane
