/*
 * Runs `local_construct_run` end to end against a scripted Ollama double, with a temporary state
 * home and a temporary project. The fixture points the two environment variables at them for the
 * length of a test. The tests script the server's replies, send a request through `run`, then
 * compare the answer with what is left in the project, the ledger or the server's list of
 * requests. The last test calls the request reader directly, with no server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_construct_commands/local_construct_commands.hpp"
#include "ollama_double.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// One scripted model reply: the body inside a code fence, with the two token counts. The line
// break before the closing fence is not part of the file, which is why "ok" is later expected to
// write 2 bytes.
Json generation(const std::string& body, unsigned prompt, unsigned generated) {
  return {{"json",
           {{"model", "qwen2.5:latest"},
            {"response", "```text\n" + body + "\n```"},
            {"done", true},
            {"prompt_eval_count", prompt},
            {"eval_count", generated}}}};
}

// Member order matters: `home_env` and `host` read `home` and `server`, so those are declared
// first. Destruction runs in reverse, so the environment is restored before the server and the
// folders go.
struct LocalConstructRun : ::testing::Test {
  testing::TempDir home;
  testing::TempDir project_dir;
  // The command works on the resolved folder. Without `canonical`, a temporary path that goes
  // through a link would not match the paths in the answer.
  fs::path project = fs::canonical(project_dir.path());
  testing::OllamaDouble server;
  testing::ScopedEnv home_env{"CORVANE_HOME", home.path().string()};
  testing::ScopedEnv host{"OLLAMA_HOST", server.host()};

  // Replies for successive generate calls, one per model turn, for tests where the turns must
  // differ.
  void answers(const std::vector<Json>& list) const { server.script({{"routes", {{"POST /api/generate", list}}}}); }
  testing::Answer run(Json request) const {
    auto a = testing::deliver_and_await("local_construct_run", {{"request", std::move(request)}});
    // An empty answer text becomes null, because parsing an empty string would throw.
    return {a.ok, a.json.empty() ? Json() : Json::parse(a.json)};
  }
  // Leaves `model`, `maxTurns` and `dryRun` out, so their defaults apply unless a test adds them.
  Json request(const std::string& targets, const std::string& gate) const {
    return {{"projectPath", project.string()}, {"relativePath", targets}, {"objective", "écris ok"}, {"gate", gate}};
  }
};

// The first reply fails the gate and the second passes it, so two turns are used. The token counts
// are sums over both: 11 + 13 = 24 and 20 + 25 = 45.
TEST_F(LocalConstructRun, RepairTurnPromotesTheFileAndRecordsOneObservation) {
  fs::create_directories(project / "scripts");
  // The gate prints an absolute path on purpose, so that the check on the second prompt can see it
  // replaced by `<path>`.
  write_text(project / "scripts/check.py",
             "import os, sys\n"
             "if 'ok' not in open('src/a.txt').read():\n"
             "    print('contenu refusé dans ' + os.path.abspath('src/a.txt'))\n"
             "    sys.exit(1)\n");
  answers({generation("mauvais", 11, 20), generation("ok", 13, 25)});
  auto req = request("src/a.txt", "python3 scripts/check.py");
  // Blanks and a line break around the path must be trimmed before it is tested for being
  // absolute.
  req["projectPath"] = "  " + project.string() + " \n";
  auto a = run(req);
  ASSERT_TRUE(a.ok) << a.value;
  // Comparing the compact text checks the order of the keys as well as their values.
  EXPECT_EQ(json_compact(a.value),
            json_compact(Json{{"promoted", true},
                              {"dryRun", false},
                              {"gatePassed", true},
                              {"turnsUsed", 2},
                              {"relativePath", "src/a.txt"},
                              {"finalPath", (project / "src/a.txt").string()},
                              {"stagedPath", (project / ".corvane/local-stage/src/a.txt").string()},
                              {"bytesWritten", 2},
                              {"language", "text"},
                              {"tokenKind", "measured"},
                              {"measuredPromptTokens", 24},
                              {"measuredGeneratedTokens", 45},
                              {"gateOutput", ""},
                              {"model", "qwen2.5:latest"}}));
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 2u);
  // The second prompt has to carry the gate's failure, or the model would have nothing to repair
  // from.
  EXPECT_NE(raw[1].find("LE GATE A ÉCHOUÉ"), std::string::npos);
  EXPECT_NE(raw[1].find("contenu refusé dans <path>"), std::string::npos);
  const auto stored = usage_read_tail(home.path(), 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].surface, "local_construct");
  EXPECT_EQ(stored[0].intent, "consult_then_build");
  // Two turns make one retry, as the first turn is not counted as one.
  EXPECT_EQ(stored[0].retries, 1u);
  EXPECT_TRUE(stored[0].run_id.starts_with("local-")) << stored[0].run_id;
  EXPECT_EQ(stored[0].token_kind, "measured");
}

// The gate looks for a file that neither target creates, so it cannot pass. The command still
// answers ok: a failed gate is a result with `promoted` false, not an error.
TEST_F(LocalConstructRun, TwoFilesWithAFailingCombinedGateLeaveTheProjectAsItWas) {
  fs::create_directories(project / "src");
  write_text(project / "src/a.txt", "ancien\n");
  server.script({{"generate_response", "```text\nnouveau\n```"}});
  // The stray blanks and the double comma must reduce to exactly two targets.
  auto req = request("  src/a.txt ,, src/b.txt ", "test -f src/absent.txt");
  // 0 is raised to one turn, and `turnsUsed` adds the turns of both files, which gives 2.
  req["maxTurns"] = 0;
  auto a = run(req);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["relativePath"], "src/a.txt,src/b.txt");
  EXPECT_EQ(a.value["promoted"], false);
  EXPECT_EQ(a.value["gatePassed"], false);
  EXPECT_EQ(a.value["turnsUsed"], 2);
  // "nouveau" is 7 bytes, written for two files: 14. The bytes are counted although nothing was
  // promoted.
  EXPECT_EQ(a.value["bytesWritten"], 14);
  // The old text stays, the new file is absent and no backup remains beside the original.
  EXPECT_EQ(read_text(project / "src/a.txt"), "ancien\n");
  EXPECT_FALSE(fs::exists(project / "src/b.txt"));
  EXPECT_FALSE(fs::exists(project / "src/a.txt.corvane-bak"));
  const auto stored = usage_read_tail(home.path(), 10);
  ASSERT_EQ(stored.size(), 2u);
  // One construction writes a ledger row per file, and the shared run id ties the rows together.
  EXPECT_EQ(stored[0].run_id, stored[1].run_id);
  EXPECT_EQ(stored[0].gate_runs, 2u);
}

TEST_F(LocalConstructRun, DefaultsForModelGateAndTurnsAndTheGateOutputCut) {
  // No Cargo.toml: the default gate fails at once and says so.
  server.script({{"generate_response", "```text\nx\n```"}});
  // A blank gate and a null model both count as not given, so the defaults must show up in the
  // answer and in the request sent to the model.
  auto req = request("src/a.txt", " ");
  req["model"] = nullptr;
  req["maxTurns"] = 0;
  auto a = run(req);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["model"], "qwen2.5:latest");
  EXPECT_EQ(a.value["turnsUsed"], 1);
  EXPECT_NE(a.value["gateOutput"].get<std::string>().find("Cargo.toml"), std::string::npos) << a.value;
  EXPECT_NE(server.requests()[0].find(R"("model":"qwen2.5:latest")"), std::string::npos);

  fs::create_directories(project / "scripts");
  // Prints 800 two-byte letters and then fails, to tell a cut by characters from a cut by bytes.
  write_text(project / "scripts/long.py", "print('é' * 800)\nraise SystemExit(1)\n");
  req = request("src/a.txt", "python3 scripts/long.py");
  // 9 is above the limit and is held at 5. The gate fails each time, so all five turns are used.
  req["maxTurns"] = 9;
  req["dryRun"] = true;
  a = run(req);
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["turnsUsed"], 5);
  EXPECT_EQ(a.value["dryRun"], true);
  std::string cut;
  // 500 letters are 1000 bytes; a cut at 500 bytes would leave only 250 of them.
  for (int i = 0; i < 500; ++i) cut += "é";
  EXPECT_EQ(a.value["gateOutput"], cut);
}

// Some requests break more than one rule, so the expected text shows which check comes first: an
// absent folder with a blank objective is reported as the folder. The duplicate pair passes the
// command's own checks, which only count targets, and is refused by the construction. The last
// three fail in the request reader, before the command body runs, hence the longer prefix.
TEST_F(LocalConstructRun, RefusalsInTheOrderOfTheChecks) {
  fs::create_directories(project / "src");
  write_text(project / "src/f.txt", "x");
  const std::string dir = project.string();
  struct Case {
    Json request;
    std::string error;
  };
  const Case cases[] = {
      // The server's working folder means nothing to the user: "." exists there.
      {{{"projectPath", " . "}, {"relativePath", "src/a"}, {"objective", "o"}},
       "chemin absolu requis pour le projet : « . » est un chemin relatif (il doit commencer par /)"},
      {{{"projectPath", "vitrine"}, {"relativePath", "src/a"}, {"objective", "o"}},
       "chemin absolu requis pour le projet : « vitrine » est un chemin relatif (il doit commencer par /)"},
      {{{"projectPath", dir + "/absent"}, {"relativePath", "src/a"}, {"objective", " "}}, "chemin de projet introuvable"},
      {{{"projectPath", dir + "/src/f.txt"}, {"relativePath", "src/a"}, {"objective", "o"}}, "chemin de projet introuvable"},
      {{{"projectPath", dir}, {"relativePath", " , ,"}, {"objective", "o"}},
       "chemin relatif requis (1–3 fichiers, séparés par des virgules)"},
      {{{"projectPath", dir}, {"relativePath", "a,b,c,d"}, {"objective", "o"}},
       "maximum 3 fichiers par construction locale"},
      {{{"projectPath", dir}, {"relativePath", "src/a"}, {"objective", " \n"}}, "objectif requis"},
      {{{"projectPath", dir}, {"relativePath", "src/a,src/a"}, {"objective", "o"}},
       "chemins en double dans la construction multi-fichiers"},
      {"x", "invalid args `request` for command `local_construct_run`: invalid type: string \"x\", expected struct "
            "LocalConstructUiRequest"},
      {{{"projectPath", dir}, {"objective", "o"}},
       "invalid args `request` for command `local_construct_run`: missing field `relativePath`"},
      {{{"projectPath", dir}, {"relativePath", "src/a"}, {"objective", "o"}, {"maxTurns", 1.5}},
       "invalid args `request` for command `local_construct_run`: invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto a = run(c.request);
    EXPECT_FALSE(a.ok) << c.error;
    EXPECT_EQ(a.value, c.error);
  }
  answers({{{"json", {{"response", "pas de code"}, {"prompt_eval_count", 1}, {"eval_count", 1}}}}});
  auto a = run(request("src/a.txt", "test -s src/a.txt"));
  EXPECT_EQ(a.value, "aucun bloc de code fencé (```) trouvé dans la réponse");
  // A reply without a fenced block ends the run at once: one request, no repair turn. The empty
  // ledger also covers the refused requests above.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(usage_read_tail(home.path(), 10).empty());
}

// Compares the listing of the project before and after each refusal, so a leftover stage folder or
// an emptied parent folder would fail the test.
TEST_F(LocalConstructRun, ARefusedConstructionLeavesTheProjectAsItFoundIt) {
  write_text(project / "README.md", "projet\n");
  // This folder exists beforehand and must survive the cleanup, while `src` is created only for a
  // target and must disappear.
  fs::create_directories(project / "tests");
  struct Case {
    std::string name;
    std::string targets;
    std::string gate;
    std::vector<Json> answers;
    std::string error;
    // 0 shows that the gate was refused before the model was asked; 2 shows that the first file
    // had succeeded before the second failed.
    std::size_t model_calls;
  };
  const Json block = generation("body {}", 1, 1);
  const Json no_block = {{"json", {{"response", "pas de code"}, {"prompt_eval_count", 1}, {"eval_count", 1}}}};
  const Case cases[] = {
      // Refused at its gate before the model is asked or anything staged.
      {"gate", "src/extra.css", "echo ok", {block}, "exécutable de gate non autorisé", 0},
      {"gate, two files", "src/a.css,tests/b.css", "ls src", {block}, "exécutable de gate non autorisé", 0},
      // Refused after staging: what was staged goes, with the folders made for it.
      {"no block", "src/deep/extra.css", "test -s src/deep/extra.css", {no_block},
       "aucun bloc de code fencé (```) trouvé dans la réponse", 1},
      {"second file without a block", "src/a.css,tests/b.css", "test -s src/a.css", {block, no_block},
       "aucun bloc de code fencé (```) trouvé dans la réponse", 2},
  };
  const auto before = testing::tree_listing(project);
  for (const auto& c : cases) {
    server.script({{"epoch", c.name}, {"routes", {{"POST /api/generate", c.answers}}}});
    // Counted before the run and subtracted after it, so only this case's calls are compared.
    const std::size_t asked = server.requests().size();
    auto a = run(request(c.targets, c.gate));
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.error) << c.name;
    EXPECT_EQ(server.requests().size() - asked, c.model_calls) << c.name;
    EXPECT_EQ(testing::tree_listing(project), before) << c.name;
  }
  // A stage folder already there keeps what it held.
  fs::create_directories(project / ".corvane/local-stage/src");
  // The staged file sits in the very folder the run stages into, so removing that whole folder
  // would be caught.
  write_text(project / ".corvane/local-stage/src/old.css", "ancien");
  const auto staged_before = testing::tree_listing(project);
  server.script({{"epoch", "stage kept"}, {"routes", {{"POST /api/generate", {no_block}}}}});
  EXPECT_FALSE(run(request("src/extra.css", "test -s src/extra.css")).ok);
  EXPECT_EQ(testing::tree_listing(project), staged_before);
}

// `src` in the project is a link to an outside folder that already holds `a.rs`, so following it
// would overwrite that file. The run must fail naming the link, and both the outside folder's
// entries and the file's text are checked.
TEST_F(LocalConstructRun, LinkedSourceFolderFailsAndTheOutsideStaysUntouched) {
  testing::TempDir outside;
  write_text(outside.path() / "a.rs", "dehors");
  fs::create_directory_symlink(outside.path(), project / "src");
  server.script({{"generate_response", "```rust\nfn main() {}\n```"}});
  auto a = run(request("src/a.rs", "test -s src/a.rs"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "cible : lien symbolique refusé dans le projet : src");
  EXPECT_EQ(testing::entry_names(outside.path()), std::set<std::string>{"a.rs"});
  EXPECT_EQ(read_text(outside.path() / "a.rs"), "dehors");
}

TEST(LocalConstructUiRequest, OptionalKeysMayBeNullAndUnknownKeysAreIgnored) {
  // The keys are given out of order and one is unknown: the result has the reader's own order,
  // nulls for what is absent, and no `extra`.
  auto r = read_local_construct_ui_request(
      {{"objective", "o"}, {"relativePath", "src/a"}, {"projectPath", "/p"}, {"gate", nullptr}, {"extra", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_compact(*r),
            R"({"projectPath":"/p","relativePath":"src/a","objective":"o","model":null,"gate":null,"maxTurns":null,"dryRun":null})");
  EXPECT_EQ(read_local_construct_ui_request(Json::array()).error(),
            "invalid type: sequence, expected struct LocalConstructUiRequest");
  // A number is not taken for a boolean, so 1 does not switch the dry run on.
  EXPECT_EQ(read_local_construct_ui_request({{"projectPath", "/p"}, {"relativePath", "a"}, {"objective", "o"}, {"dryRun", 1}})
                .error(),
            "invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace corvane
