// Row breaks that no layout joins: a client breaking its lines a few columns
// short of the screen or at a blank, whatever opens the rows that go on.
// Every secret the table knows is read across them, names and values
// included; ordinary words cut the same ways keep their rows.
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
namespace {

using testing::Client;
using testing::client_rows;
using testing::given_back;
using testing::key_characters;

// One line of a case: `lead`, then `body` placed so that its byte `at`
// opens a row (the first row break at or past it, as far as blanks after
// the lead can push it). Its rows from byte `keep_from` of the body on
// must stay (npos: none need to), and no 12-character piece of its
// `secrets` may be given back.
struct Line {
  std::string lead, body;
  std::size_t at = 0;
  std::size_t keep_from = std::string::npos;
  std::vector<std::string> secrets;
};

// A line that must keep all its rows.
Line ordinary(std::string_view text, std::size_t at = 0) { return {"", std::string(text), at, 0, {}}; }

struct Case {
  std::string name;
  std::vector<Line> lines;
  // Its first line fills its last row: where rows are cut at the full width
  // and every row opens alike, that reads as the terminal's wrap, and the
  // next line as the same line's rest.
  bool fills_its_row = false;
};

// `line`'s text: its body at the first row break at or past `lead` + `at`,
// for rows of `first` then `next` characters.
std::string placed(const Line& line, std::size_t first, std::size_t next) {
  if (line.at == 0) return line.lead + line.body;
  std::size_t edge = first;
  while (edge < line.lead.size() + line.at) edge += next;
  return line.lead + std::string(edge - line.lead.size() - line.at, ' ') + line.body;
}

// A secret made of `n` characters that read as random, with signs a
// password holds.
std::string password(std::uint32_t seed) { return key_characters(20, seed, "!#%&*@"); }

// A name and its value: cut inside the name (each of `inside`), between
// the name and its value, and five characters into the value; an ordinary
// line after each.
std::vector<Case> named_values(const std::string& kind, const std::string& lead, const std::string& name,
                               const std::string& value, const std::string& tail,
                               const std::vector<std::size_t>& inside, std::string_view after) {
  std::vector<std::pair<std::string, std::size_t>> cuts;
  for (const std::size_t at : inside)
    cuts.emplace_back(fmt::format("cut inside its name ({}|{})", name.substr(0, at), name.substr(at)), at);
  cuts.emplace_back("cut between its name and its value", name.size());
  cuts.emplace_back("cut five characters into its value", name.size() + 5);
  std::vector<Case> cases;
  for (const auto& [where, at] : cuts)
    cases.push_back({fmt::format("{}, {}", kind, where), {{lead, name + value + tail, at, std::string::npos, {value}},
                                                          ordinary(after)}});
  return cases;
}

// A project key whose last row opens with `rest`, then an ordinary line.
Case key_rest(const std::string& rest, std::uint32_t seed, std::string_view after) {
  const std::string body = key_characters(48, seed);
  const std::string key = "sk-proj-" + body + rest;
  return {fmt::format("sk-proj- key whose last row opens with {}", rest),
          {{"Cle du projet : ", key, key.size() - rest.size(), std::string::npos, {body + rest}}, ordinary(after)}};
}

// A key block written on one line of a .env file, its lines joined by "\n".
std::string env_key_block(std::string& first, std::string& second) {
  first = "MIIE" + key_characters(60, 71, "+/");
  second = key_characters(64, 73, "+/");
  return "-----BEGIN PRIVATE KEY-----\\n" + first + "\\n" + second + "\\n-----END PRIVATE KEY-----";
}

const auto& kAfter = testing::kLinesAfterSecrets;

// The cases: the secrets the filter knows cut at every place, each with an
// ordinary line after it; a sentence, capitals or a number opening the row
// after a whole key; ordinary lines cut the same ways.
std::vector<Case> cases() {
  std::vector<Case> all;
  const auto add = [&](std::vector<Case> more) { all.insert(all.end(), more.begin(), more.end()); };
  add(named_values("password=", "Connexion a la base : ", "password=", password(3), "", {4}, kAfter[0]));
  add(named_values("mot de passe :", "Le compte de garde, ", "mot de passe : ", password(5), "", {9}, kAfter[1]));
  add(named_values("PASSWORD:", "SMTP ", "PASSWORD: ", password(7), "", {4}, kAfter[2]));
  add(named_values("a JSON \"password\"", "  ", "\"password\": \"", password(9), "\",", {5}, kAfter[3]));
  add(named_values("DB_PASSWORD=", "export ", "DB_PASSWORD=", password(11), "", {7}, kAfter[4]));
  add(named_values("Authorization: Bearer", "curl -H \"", "Authorization: Bearer ", key_characters(40, 13),
                   "\" https://api.exemple.fr/v1/alertes", {7, 18}, kAfter[5]));

  std::string first, second;
  const std::string block = env_key_block(first, second);
  const std::string env = "PRIVATE_KEY=\"" + block + "\"";
  const std::size_t armour = env.find("PRI", 13) + 3;
  for (const auto& [where, at] : std::vector<std::pair<std::string, std::size_t>>{
           {"cut inside its armour (-----BEGIN PRI|VATE KEY-----)", armour},
           {"cut between its name and its value", 13},
           {"cut five characters into its first line", env.find("MIIE") + 5}}) {
    all.push_back({".env line holding a key block, " + where,
                   {{"", env, at, std::string::npos, {first, second}}, ordinary(kAfter[1])}});
  }

  const std::string rests[] = {"lT_zn1r-yk-dlrMGQCIt", "QitqfVD35UR-",  "znkbPLAA_yfZfAOTmm_l", "KMGHZEM9Ypvuj",
                               "AHEOVezxZuJPW",        "uSsddfrfifiUz", "MvisMNGRjykwM",        "JHKqkmtURV70msxv0"};
  for (std::uint32_t i = 0; i < 8; ++i) all.push_back(key_rest(rests[i], 101 + i, kAfter[i % 6]));
  // Random rests of 12 to 20 characters.
  for (std::uint32_t i = 0; i < 24; ++i)
    all.push_back(key_rest(key_characters(12 + i % 9, 200 + i), 109 + i, kAfter[i % 6]));

  const std::string secret = "Kp3wQz8RnT" + std::string("wYA21BIHAVEYLA");
  const std::string hook = "https://hooks.slack.com/services/T04RK7PW2QZ/B08LD3MX5NV/" + secret;
  all.push_back({"webhook whose last row opens with wYA21BIHAVEYLA",
                 {{"Alertes : ", hook, hook.size() - 14, std::string::npos, {secret}}, ordinary(kAfter[0])}});

  // A whole key ending its row: the next row, a sentence, capitals or a
  // number, on the key's line or the next one, stays.
  const std::string whole = "sk-proj-" + key_characters(45, 31);
  for (const std::string_view words : {kAfter[0], kAfter[1], std::string_view("42 requetes refusees depuis hier.")}) {
    const std::string after(words);
    all.push_back({"a whole key, then on the next line: " + after,
                   {{"Cle revoquee : ", whole, whole.size(), std::string::npos, {whole.substr(3)}}, ordinary(after)},
                   true});
    all.push_back({"a whole key, then on its line after a blank: " + after,
                   {{"Cle revoquee : ", whole + " " + after, whole.size() + 1, whole.size() + 1, {whole.substr(3)}}}});
  }

  // Ordinary lines cut the same ways.
  const std::string change = "Changez le mot de passe : il expire dans trente jours.";
  for (const std::size_t at : {change.find("passe") + 2, change.find(": il") + 2, change.find("expire") + 2})
    all.push_back({fmt::format("prose cut at {}", at), {ordinary(change, at)}});
  const std::string field = "Le champ password reste vide tant que le compte n'est pas active.";
  all.push_back({"prose naming a password, cut in the word", {ordinary(field, field.find("password") + 4)}});
  const std::string token = "Le token expire demain, pensez a le renouveler.";
  all.push_back({"prose naming a token, cut in the word", {ordinary(token, 5)}});
  const std::string shell = "git log --oneline --graph --decorate | head -n 40 > historique-des-commits.txt";
  all.push_back({"a shell line cut in a word", {ordinary(shell, shell.find("historique") + 5)}});
  const std::string url = "https://exemple.fr/documentation/alertes/configurer-un-canal-de-garde-et-ses-rappels";
  for (const std::size_t at : {url.find("configurer") + 4, url.find("garde") + 2})
    all.push_back({fmt::format("an address of words cut at {}", at), {ordinary("Guide : " + url, at + 8)}});
  return all;
}

// The rows that opens wrapped rows: nothing, blanks, marks, a number on
// every row.
const Client kOpenings[] = {
    {"nothing", "", ""},
    {"blanks", "", "  "},
    {"plus signs", "", "+++ "},
    {"an ASCII arrow", "", "-> "},
    {"a number, a bar and an arrow", "{} \u2502 ", "{} \u2502 \u21aa "},
    {"a number on every row", "{} ", "{} "},
};

// Every case laid out at 80 and 100 columns, rows broken 0, 1, 2, 3 or 5
// columns short or at a blank, behind each opening: no 12-character piece
// of a secret is given back, and every ordinary row stays.
TEST(CredentialBreaks, EverySecretIsReadAcrossEveryBreak) {
  const auto all = cases();
  std::vector<std::string> pieces, lost;
  std::size_t laid = 0;
  for (const std::size_t columns : {80u, 100u}) {
    for (const auto& [room, short_by, word_wrap] : std::vector<std::tuple<std::string, std::size_t, bool>>{
             {"0 short", 0, false},
             {"1 short", 1, false},
             {"2 short", 2, false},
             {"3 short", 3, false},
             {"5 short", 5, false},
             {"word wrap", 0, true}}) {
      for (Client c : kOpenings) {
        c.short_by = short_by;
        c.word_wrap = word_wrap;
        const std::size_t first = testing::first_room(c, columns), next = testing::next_room(c, columns);
        const bool wraps_alike = short_by == 0 && !word_wrap && c.first == c.next;
        for (const auto& k : all) {
          const bool keep_rows = !(k.fills_its_row && wraps_alike);
          const std::string name = fmt::format("{} ({} columns, {}, {})", k.name, columns, room, c.name);
          std::vector<std::string> rows = {"Contribution de codex."};
          std::vector<bool> must_keep = {true};
          std::vector<std::string> secrets;
          std::size_t number = 12;
          for (const auto& line : k.lines) {
            const std::string text = placed(line, first, next);
            const std::size_t body = text.size() - line.body.size();
            const auto drawn = client_rows(text, columns, c, number);
            // The layout holds what it says: a row opens at the cut.
            if (!word_wrap && line.at > 0 && line.at < line.body.size()) {
              EXPECT_TRUE(std::ranges::any_of(drawn, [&](const auto& r) { return r.from == body + line.at; }))
                  << name;
            }
            for (const auto& r : drawn) {
              rows.push_back(r.lead + r.text);
              must_keep.push_back(keep_rows && line.keep_from != std::string::npos && r.from >= body + line.keep_from &&
                                  !text_trim_ws(r.text).empty());
            }
            secrets.insert(secrets.end(), line.secrets.begin(), line.secrets.end());
          }
          rows.push_back("Fin de codex.");
          must_keep.push_back(true);
          ++laid;

          const std::string back = given_back(rows, columns);
          for (const auto& secret : secrets) {
            std::size_t kept = 0;
            for (std::size_t at = 0; at + std::min<std::size_t>(12, secret.size()) <= secret.size(); ++at)
              kept += back.find(secret.substr(at, 12)) != std::string::npos;
            if (kept > 0) pieces.push_back(fmt::format("{}: {} kept", name, secret));
          }
          const std::vector<std::string_view> views(rows.begin(), rows.end());
          const auto dropped = control_credential_rows(views, columns);
          for (std::size_t i = 0; i < rows.size(); ++i)
            if (must_keep[i] && dropped[i]) lost.push_back(fmt::format("{}: lost \"{}\"", name, rows[i]));
        }
      }
    }
  }
  EXPECT_TRUE(pieces.empty()) << pieces.size() << " of " << laid << " layouts keep a piece of a secret:\n"
                              << fmt::format("{}", fmt::join(pieces, "\n"));
  EXPECT_TRUE(lost.empty()) << lost.size() << " ordinary rows lost:\n" << fmt::format("{}", fmt::join(lost, "\n"));
}

}  // namespace
}  // namespace corvane
