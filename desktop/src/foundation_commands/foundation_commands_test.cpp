/*
 * Runs the foundation commands by name through `call`, inside a temporary state home, and checks
 * both the JSON answers and the files left on disk. Messages are either sent through the commands
 * or written by hand, which lets a test fix their stamps and malformed names. Refusals are checked
 * twice over: by their exact text and by the absence of new files. The last tests call the flow
 * collector and the tag function directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "bus/bus.hpp"
#include "credential_samples.hpp"
#include "foundation_commands/bus_flows.hpp"
#include "foundation_commands/mission_tag.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::call;
using testing::read_text;
using testing::write_text;

// `home` has to stay declared before `env`, whose initializer reads its path. Destruction runs the
// other way round, so the variable is released before the directory. Each test gets its own
// instance and so its own empty home.
class FoundationCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};

  // Lists the direct messages only, since the iteration does not descend into the broadcast
  // subfolder. The result is sorted because directory iteration has no guaranteed order and some
  // tests pick files by index.
  std::vector<fs::path> bus_files() const {
    std::vector<fs::path> out;
    // With an error code, a folder that cannot be opened yields an empty iteration instead of an
    // exception, so the helper also works before a bus folder exists.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bus_dir(home.path()), ec))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The rows with total 0 pin the order of the checks: "zorg" fails on its name and "mistral" on its
// kind before the ceiling is looked at. " Codex " checks that blanks and case are removed before
// the lookup.
TEST_F(FoundationCommandsTest, BudgetDeclarationChecksNameKindAndCeilingInOrder) {
  struct Case {
    std::string agent;
    Json total;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {" Codex ", 1000000000, ""},
      {"codex", 1000000001, "plafond déclaré invalide"},
      {"fable", 0, "plafond déclaré invalide"},
      {"qwen", 5, "un agent local n'a pas besoin de quota déclaré"},
      {"cuda", 5, "un agent local n'a pas besoin de quota déclaré"},
      {"mistral", 0, "un agent local n'a pas besoin de quota déclaré"},
      {"zorg", 0, "agent inconnu"},
  };
  for (const auto& c : cases) {
    auto a = call("budget_set_declared", {{"agent", c.agent}, {"total", c.total}, {"spent", 40}});
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.agent << " " << a.value;
      EXPECT_TRUE(a.value.is_null());
    } else {
      EXPECT_FALSE(a.ok) << c.agent;
      EXPECT_EQ(a.value, c.error) << c.agent;
    }
  }
  auto list = call("budget_list");
  ASSERT_TRUE(list.ok);
  // Only the accepted row is in the table, so the refused ones wrote nothing, including the later
  // "codex" row with a total one too high. The remainder is 1,000,000,000 - 40 = 999,999,960.
  EXPECT_EQ(json_compact(list.value), R"([{"agent":"codex","total":1000000000,"spent":40,"remaining":999999960}])");
  EXPECT_TRUE(fs::is_directory(home / "vault")) << "the layout is created before writing";

  auto bad = call("budget_set_declared", {{"total", -1}, {"spent", 0}});
  EXPECT_EQ(bad.value, "invalid args `agent` for command `budget_set_declared`: command budget_set_declared "
                       "missing required key agent");
  // A negative total is refused while the arguments are read, so the error names `total` instead
  // of being the command's own ceiling message.
  auto negative = call("budget_set_declared", {{"agent", "codex"}, {"total", -1}, {"spent", 0}});
  EXPECT_FALSE(negative.ok);
  EXPECT_NE(negative.value.get<std::string>().find("invalid args `total`"), std::string::npos);
}

TEST_F(FoundationCommandsTest, BudgetListKeepsTableOrderAndUnreadableTotals) {
  // One row per case: an unreadable total becomes null and keeps its row, 25 spent out of 10 is
  // held at 0, and 100 - 30 gives 70. The rows are expected in the order of the file, not sorted
  // by name.
  write_text(home / "budgets.tsv", "fable\t?\t12\ngrok\t10\t25\ncodex\t100\t30\n");
  auto a = call("budget_list");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json_compact(a.value),
            R"([{"agent":"fable","total":null,"spent":12,"remaining":null},)"
            R"({"agent":"grok","total":10,"spent":25,"remaining":0},)"
            R"({"agent":"codex","total":100,"spent":30,"remaining":70}])");
  // A missing table is an empty list, not an error.
  fs::remove(home / "budgets.tsv");
  EXPECT_EQ(call("budget_list").value, Json::array());
}

TEST_F(FoundationCommandsTest, DispatchSendsOneTaggedMessagePerAgent) {
  // The outer blanks and the line break are deliberate: the command trims only to detect an empty
  // task, and the message must carry the text untouched.
  const std::string task = "  Écris le plan\nsur deux lignes  ";
  auto a = call("dispatch_task", {{"task", task}, {"agents", Json::array({"fable", "Codex"})}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  auto files = bus_files();
  ASSERT_EQ(files.size(), 2u);
  // A set merges equal subjects, so one element for two files shows that both messages carry the
  // same tag.
  std::set<std::string> subjects;
  for (const auto& f : files) {
    auto m = bus_message_parse(read_text(f));
    EXPECT_EQ(m.from, "chef");
    subjects.insert(m.subject);
  }
  ASSERT_EQ(subjects.size(), 1u);
  const std::string subject = *subjects.begin();
  ASSERT_TRUE(subject.starts_with("mission#m"));
  // "mission#" is eight characters long, so what remains is the tag with its leading "m".
  const std::string tag = subject.substr(8);
  // The files are sorted and "C" comes before "F", so the message for fable is the second one.
  ASSERT_TRUE(files[1].filename().string().starts_with("TO-FABLE-"));
  const auto fable = bus_message_parse(read_text(files[1]));
  EXPECT_EQ(fable.body, "[MISSION #" + tag + " — ÉQUIPE : fable, Codex]\n\nTÂCHE :\n" + task +
                            "\n\nApporte ta contribution (proposition, code, critique ou amélioration) ; tu peux "
                            "interpeller un coéquipier. Réponds au chef :\n  CORVANE_ME=fable corvane send chef \"re#" +
                            tag + "\" \"<ta contribution>\"");

  // The bus now holds three messages but only two subjects: the one shared by the first call and
  // the one of this call.
  ASSERT_TRUE(call("dispatch_task", {{"task", task}, {"agents", Json::array({"fable"})}}).ok);
  std::set<std::string> all;
  for (const auto& f : bus_files()) all.insert(bus_message_parse(read_text(f)).subject);
  EXPECT_EQ(all.size(), 2u) << "a second call with the same task gets its own tag";
}

TEST_F(FoundationCommandsTest, DispatchWritesAtMostOneBoundedMessagePerCatalogueAgent) {
  Json all = Json::array();
  for (const char* id : {"fable", "grok", "codex", "kimi", "qwen", "phi", "mistral", "cuda"}) all.push_back(id);
  std::string task;
  // Each "é" is one character and two bytes, so the task sits exactly on the 12000-character limit
  // while weighing 24000 bytes.
  for (int i = 0; i < 12000; ++i) task += "é";
  ASSERT_TRUE(call("dispatch_task", {{"task", task}, {"agents", all}}).ok);
  const auto files = bus_files();
  ASSERT_EQ(files.size(), 8u);
  // The limit here is 48000 bytes. It leaves ample room for the header and the fixed text, but a
  // message holding the task twice would exceed it.
  for (const auto& f : files) EXPECT_LT(fs::file_size(f), 2 * task.size()) << f;
  // The flood of the old form: many names for one small task write nothing.
  Json flood = Json::array();
  // The list is refused at its second entry, before anything is sent, so the count of eight files
  // below stays as it was.
  for (int i = 0; i < 5000; ++i) flood.push_back("fable");
  EXPECT_EQ(call("dispatch_task", {{"task", "x"}, {"agents", flood}}).value, "agent en double : fable");
  EXPECT_EQ(bus_files().size(), 8u);
}

TEST_F(FoundationCommandsTest, DispatchRefusalsWriteNothing) {
  struct Case {
    Json task;
    Json agents;
    std::string error;
  };
  // The first row has both an empty task and an empty list, which pins the task check first. Rows
  // starting with a valid "fable" make sure that an early good name gets no message when a later
  // one is refused. The last row is one character over the limit.
  const Case cases[] = {
      {" \t\n", Json::array(), "tâche vide"},
      {"x", Json::array(), "aucune IA sélectionnée"},
      {"x", Json::array({"fable", "../../vault/x"}), "nom d'agent invalide : lettres, chiffres, « - » et « _ » seulement"},
      {"x", Json::array({"fable", ""}), "nom d'agent invalide : lettres, chiffres, « - » et « _ » seulement"},
      {"x", Json::array({"qwen 2"}), "nom d'agent invalide : lettres, chiffres, « - » et « _ » seulement"},
      // Only the catalogue's agents, each once, with a task of a mission's size.
      {"x", Json::array({"fable", "claude"}), "agent inconnu : claude"},
      {"x", Json::array({"fable", "codex", "FABLE"}), "agent en double : FABLE"},
      {std::string(12001, 'x'), Json::array({"fable"}), "tâche trop longue : 12000 caractères au plus"},
  };
  for (const auto& c : cases) {
    auto a = call("dispatch_task", {{"task", c.task}, {"agents", c.agents}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  EXPECT_TRUE(bus_files().empty());
  // A plain string where a list is expected is refused by the argument reader, with an error that
  // names the argument.
  auto wrong = call("dispatch_task", {{"task", "x"}, {"agents", "fable"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.value.get<std::string>().find("invalid args `agents`"), std::string::npos);
}

TEST_F(FoundationCommandsTest, SessionsAreOnlineWithinThirtySeconds) {
  const auto now = unix_now_secs();
  // The three stamps surround the window: 30 seconds old is still online, 31 is not, and a stamp
  // 500 seconds ahead of the clock counts as online. The checks below rely on the rows coming back
  // as a, b, c.
  write_text(home / "agents" / "a.session", "model=qwen2.5:latest\nproject=p1\nlast_seen=" + std::to_string(now - 30) + "\n");
  write_text(home / "agents" / "b.session", "model=m\nproject=p2\nlast_seen=" + std::to_string(now - 31) + "\n");
  write_text(home / "agents" / "c.session", "model=m\nproject=p3\nlast_seen=" + std::to_string(now + 500) + "\n");
  auto a = call("sessions");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 3u);
  EXPECT_EQ(json_compact(a.value[0]), R"({"id":"a","model":"qwen2.5:latest","project":"p1","online":true})");
  EXPECT_EQ(a.value[1]["online"], false);
  EXPECT_EQ(a.value[2]["online"], true);
}

TEST_F(FoundationCommandsTest, BusFlowsListDirectThenBroadcastMessagesByStamp) {
  ASSERT_TRUE(home_ensure_layout(home.path()));
  const auto msg = [](std::string from, std::string body) {
    return "De: " + from + "   Pour: x   Date(unix): 1\nSujet: Revue\n\n---\n\n" + body + "\n";
  };
  // 499 letters and one two-byte "é" make 500 characters but 501 bytes, so the expected count of
  // 500 tells the two measures apart. The listed body ends at 360, well before the "é".
  const std::string long_body = std::string(499, 'a') + "é";
  // The files are written out of stamp order, and the broadcast's stamp falls between the two
  // direct ones, so the expected order can only come from sorting both folders together. The
  // capitals in "CODEX" and "Fable" check the lower-casing.
  write_text(bus_dir(home.path()) / "TO-CODEX-revue-1733000000000000003.md", msg("Fable", "b3"));
  write_text(bus_dir(home.path()) / "TO-codex-fable-1733000000000000000.md", msg("fable", long_body));
  write_text(bus_global_dir(home.path()) / "GLOBAL-fable-1733000000000000001.md", msg("chef", "b1"));
  // This file and the next are left out of the listing: one has a lower-case prefix, the other is
  // not a ".md" file.
  write_text(bus_dir(home.path()) / "to-codex-fable-1.md", msg("x", "skipped"));
  write_text(bus_dir(home.path()) / "TO-codex-fable-1.txt", msg("x", "skipped"));
  // A name without further dashes is still listed, with "codex.md" as recipient and "codex" as
  // stamp. It comes last because the byte "c" is greater than the digit "1" that starts the other
  // stamps.
  write_text(bus_dir(home.path()) / "TO-codex.md", "no separator");
  auto a = call("bus_flows");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 4u) << a.value;
  EXPECT_EQ(a.value[0]["to"], "codex");
  EXPECT_EQ(a.value[0]["ts"], "1733000000000000000");
  EXPECT_EQ(a.value[0]["chars"], 500u);
  EXPECT_EQ(a.value[0]["body"], std::string(360, 'a'));
  EXPECT_EQ(json_compact(a.value[1]),
            R"({"from":"chef","to":"tous","ts":"1733000000000000001","subject":"Revue","chars":2,"body":"b1"})");
  EXPECT_EQ(a.value[2]["from"], "fable");
  EXPECT_EQ(a.value[2]["to"], "codex");
  EXPECT_EQ(a.value[3]["to"], "codex.md");
  EXPECT_EQ(a.value[3]["ts"], "codex");
  EXPECT_EQ(a.value[3]["body"], "no separator");
}

// An agent's reply is listed without its lines that hold or name a
// credential, its other lines as written; a credential that the 360-character
// cut would split is gone whole. `chars` counts what is listed.
TEST_F(FoundationCommandsTest, BusFlowsListRepliesWithoutTheirCredentials) {
  ASSERT_TRUE(home_open(home.path()));
  const std::string hook(testing::credential_sample("hooks.slack.com/"));
  const std::string key(testing::credential_sample("sk-proj-"));
  // 340 letters, the line break and the six characters of "Clé : " make 347, so a cut at 360 made
  // before the filtering would leave the first 13 characters of the key.
  const std::string filler(340, 'a');
  struct Case {
    std::string body, listed;
  };
  // In the first row three lines go: the link, the key, and the line that merely names an api key
  // without holding one. The blank line and the indentation of the last line must survive.
  const Case cases[] = {
      {"Contribution de grok.\nAlerte : https://" + hook + "\n\n    Clé : " + key + "\napi key: celle du projet\n    Fin.",
       "Contribution de grok.\n\n    Fin."},
      {filler + "\nClé : " + key, filler},
  };
  for (const auto& c : cases) ASSERT_TRUE(bus_send(home.path(), "grok", "chef", "re#m1", c.body));
  auto a = call("bus_flows");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), std::size(cases)) << a.value;
  // The whole answer is searched as text, so a secret that slipped into another field than the
  // body would be found too.
  const std::string listed = a.value.dump();
  for (const auto& sample : testing::kCredentialSamples) {
    if (sample.text != hook && sample.text != key) continue;
    EXPECT_EQ(listed.find(sample.secret()), std::string::npos) << sample.text;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(a.value[i]["body"], cases[i].listed) << i;
    // The count follows the filtered text: the second row gives 340, not the length of the message
    // as sent.
    EXPECT_EQ(a.value[i]["chars"], text_char_count(cases[i].listed)) << i;
    EXPECT_EQ(a.value[i]["subject"], "re#m1");
  }
}

// A reply longer than the read bound loses the line the bound cut: once cut,
// a key there is too short for the table to know it.
TEST_F(FoundationCommandsTest, BusFlowsDropTheLineTheReadBoundCuts) {
  ASSERT_TRUE(home_ensure_layout(home.path()));
  const std::string key(testing::credential_sample("sk-proj-"));
  // 4 MiB, that is 4,194,304 bytes. The text is built so that this offset falls inside the key.
  const std::size_t bound = 4u << 20;
  const std::string named = "api key: celle du projet\n";
  std::string text = "De: grok   Pour: chef   Date(unix): 1\nSujet: re#m1\n\n---\n\n";
  while (text.size() + named.size() < bound - 200) text += named;
  // The bound falls 19 characters into the key.
  const std::size_t rest = bound - text.size() - 1 - 4 - 19;
  // This padding line is `rest` bytes long, its nine-byte "api key: " included. Adding its line
  // break, the four bytes of "cle " and 19 bytes of key lands exactly on the bound. The loop above
  // stops 201 to 225 bytes short of it, so `rest` is between 177 and 201 and the subtraction of 9
  // cannot wrap.
  text += "api key: " + std::string(rest - 9, 'x') + "\ncle " + key + "\nsuite\n";
  write_text(bus_dir(home.path()) / "TO-chef-grok-1733000000000000000.md", text);
  auto a = call("bus_flows");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 1u);
  const std::string listed = a.value.dump();
  // Slides an eight-byte window over the key, so even a fragment of it in the answer is caught,
  // not just the whole key.
  for (std::size_t at = 0; at + 8 <= key.size(); ++at)
    EXPECT_EQ(listed.find(key.substr(at, 8)), std::string::npos) << listed;
  // Nothing is left to list: the complete lines before the bound all name a credential, and the
  // cut one is dropped.
  EXPECT_EQ(a.value[0]["body"], "");
  EXPECT_EQ(a.value[0]["chars"], 0u);
}

TEST_F(FoundationCommandsTest, BusFlowsOfAMissingBusIsEmpty) {
  std::vector<BusFlow> flows;
  // Collecting from a missing folder is tested directly, because the command creates the home
  // layout first and so would find the folders present but empty.
  bus_flows_collect(home / "nowhere", false, flows);
  EXPECT_TRUE(flows.empty());
  EXPECT_EQ(call("bus_flows").value, Json::array());
}

TEST(MissionTag, TagsDifferByStamp) {
  const std::string a = mission_tag("tâche", 1), b = mission_tag("tâche", 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, mission_tag("tâche", 1));
  EXPECT_TRUE(a.starts_with("m"));
  // The search starts at index 1 to skip the "m": the rest must be lower-case hexadecimal, and the
  // next check adds that it has no leading zero.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_NE(a[1], '0');
}

}  // namespace
}  // namespace corvane
