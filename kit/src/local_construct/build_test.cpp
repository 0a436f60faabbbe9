/*
 * Runs whole constructions on temporary projects and compares what is left on disk with what was
 * there before. A scripted server, reached through OLLAMA_HOST, plays the model, and real gate
 * commands judge the files. The fixture provides an old src/a.txt and the answer `nouveau`, so
 * reading a target back tells whether it was written, put back or never touched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "local_construct/test_project.hpp"
#include "ollama_double.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::fenced;
using testing::OllamaDouble;
using testing::read_text;
using testing::ScopedEnv;
using testing::TestProject;
using testing::write_text;

// The listing of `root` without the stage folder.
std::map<std::string, std::string> outside_stage(const fs::path& root) {
  auto listing = testing::tree_listing(root);
  // This drops the stage folder and all below it. A leftover `src/a.txt.corvane-bak` starts
  // differently and would still be listed.
  std::erase_if(listing, [](const auto& entry) { return entry.first.starts_with(".corvane"); });
  return listing;
}

// Member order matters: the server must exist before its address goes into the variable, and the
// variable object is destroyed before the server.
struct Build : ::testing::Test {
  OllamaDouble server;
  ScopedEnv host{"OLLAMA_HOST", server.host()};
  TestProject p;

  void SetUp() override {
    server.script({{"generate_response", fenced("nouveau")}});
    p.write("src/a.txt", "ancien\n");
  }
  LocalConstructRequest request(const std::string& gate) const {
    auto r = p.request("", gate);
    // One turn per file keeps the number of model requests and gate runs predictable.
    r.max_turns = 1;
    return r;
  }
};

TEST_F(Build, TargetListRefusalsComeBeforeAnyModelCall) {
  struct Case {
    std::vector<std::string> targets;
    std::string error;
  };
  // The last two lists open with an acceptable target, so they show that every path is checked
  // before the first file is asked for.
  const Case cases[] = {
      {{}, "aucun chemin cible"},
      {{"src/a", "src/b", "src/c", "src/d"}, "maximum 3 fichiers par construction locale"},
      {{"src/a", "src/b", "src/a"}, "chemins en double dans la construction multi-fichiers"},
      {{"src/a", "/etc/x"}, "chemin absolu interdit"},
      {{"src/a", "docs/b"}, "chemin hors préfixes autorisés (src/, tests/, scripts/)"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_construct_build(request("test -s src/a"), c.targets).error(), c.error);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Build, FailedCombinedGateRemovesTheNewFileAndRestoresTheOldOne) {
  // No target creates src/absent.txt, so the gate is red in each file's turn and again for the
  // whole set.
  auto out = local_construct_build(request("test -f src/absent.txt"), {"src/a.txt", "src/b.txt"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  for (const auto& o : *out) {
    EXPECT_FALSE(o.promoted);
    EXPECT_FALSE(o.dry_run);
    EXPECT_FALSE(o.gate.passed);
    // One run in the file's own turn and one for the set.
    EXPECT_EQ(o.gate_runs, 2u);
  }
  EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n");
  EXPECT_FALSE(p.exists("src/b.txt"));
  EXPECT_FALSE(p.exists("src/a.txt.corvane-bak"));
  // Both files were asked for, each told about the other.
  const auto raw = server.requests();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_NE(raw[1].find("produis UNIQUEMENT le fichier `src/b.txt` (les autres chemins de ce lot seront g"),
            std::string::npos);
  // The list in the prompt is the full target list, so the file being asked for appears in it too.
  EXPECT_NE(raw[1].find("séparément : src/a.txt, src/b.txt)."), std::string::npos);
}

TEST_F(Build, PassingCombinedGatePromotesEveryFile) {
  // The first file's own gate cannot pass: the second does not exist yet.
  auto out = local_construct_build(request("test -f src/b.txt"), {"src/a.txt", "src/b.txt"});
  // A red gate in a file's own turn is a result, not an error, so the build goes on to the second
  // file and the combined run decides.
  ASSERT_TRUE(out) << out.error();
  for (const auto& o : *out) {
    EXPECT_TRUE(o.promoted);
    EXPECT_TRUE(o.gate.passed);
    // The combined run adds one to the gate runs of each outcome.
    EXPECT_EQ(o.gate_runs, o.turns_used + 1);
  }
  EXPECT_FALSE((*out)[0].gate.command.empty());
  EXPECT_EQ(read_text(p.at("src/a.txt")), "nouveau");
  EXPECT_EQ(read_text(p.at("src/b.txt")), "nouveau");
  EXPECT_FALSE(p.exists("src/a.txt.corvane-bak"));
}

TEST_F(Build, DryRunOfSeveralFilesChangesNothing) {
  auto r = request("test -f src/b.txt");
  r.dry_run = true;
  auto out = local_construct_build(r, {"src/a.txt", "src/b.txt"});
  ASSERT_TRUE(out) << out.error();
  for (const auto& o : *out) {
    EXPECT_FALSE(o.promoted);
    // The build returns before the combined write, so the flag set for the per-file turns stays; a
    // real run sets it back to false.
    EXPECT_TRUE(o.dry_run);
  }
  EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n");
  EXPECT_FALSE(p.exists("src/b.txt"));
  // A dry run takes away the folders made for targets but keeps the staged copies.
  EXPECT_EQ(read_text(p.at(".corvane/local-stage/src/b.txt")), "nouveau");
}

TEST_F(Build, AnErrorWhileWritingTheSetPutsBackWhatWasWritten) {
  // The second target's backup name is taken: the first target, already
  // written, goes back; the user's file stays as it was.
  p.write("src/b.txt", "b\n");
  p.write("src/b.txt.corvane-bak", "à moi");
  auto out = local_construct_build(request("test -f src/a.txt"), {"src/a.txt", "src/b.txt", "src/c.txt"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "backup : b.txt.corvane-bak existe déjà");
  EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n");
  EXPECT_EQ(read_text(p.at("src/b.txt")), "b\n");
  EXPECT_EQ(read_text(p.at("src/b.txt.corvane-bak")), "à moi");
  EXPECT_FALSE(p.exists("src/a.txt.corvane-bak"));
  // Writing stops at the second target, so the third is never reached.
  EXPECT_FALSE(p.exists("src/c.txt"));
  // A refused combined gate (its command passes each file's turn only
  // through the per-file dry runs) puts the set back as well.
  std::filesystem::remove(p.at("src/b.txt.corvane-bak"));
  server.script({{"generate_response", fenced("nouveau")}});
  auto r = request("test -f src/a.txt");
  r.gates.push_back("ls src");
  auto refused = local_construct_build(r, {"src/a.txt", "src/c.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "exécutable de gate non autorisé");
  EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n");
  EXPECT_FALSE(p.exists("src/c.txt"));
}

TEST_F(Build, ARestoreThatFailsIsTheError) {
  // The gate puts folders where the model's files were, so neither the old
  // content nor the absence of a new file can come back. It does so only
  // once every file it names is there: a single file, or the set of two.
  p.write("scripts/swap.sh",
          "for f in \"$@\"; do test -f $f || exit 0; done\n"
          "for f in \"$@\"; do rm -f $f; mkdir -p $f/d; done\nexit 1\n");
  // The gate starts the script directly, so the file needs its execute permission.
  std::filesystem::permissions(p.at("scripts/swap.sh"), std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> targets;
    std::string error;
  };
  // An old file cannot be put back over a folder (error 21), and a new one cannot be removed where
  // a folder now holds `d` (error 39). In the last case n is written before m but reported after
  // it: targets are put back in reverse order, and one failure does not stop the rest.
  const Case cases[] = {
      {{"src/a.txt"}, "restauration src/a.txt : est un dossier (os error 21)"},
      {{"src/n.txt"}, "restauration src/n.txt : dossier non vide (os error 39)"},
      {{"src/n.txt", "src/m.txt"},
       "restauration src/m.txt : dossier non vide (os error 39) ; "
       "restauration src/n.txt : dossier non vide (os error 39)"},
  };
  for (const auto& c : cases) {
    // The previous case left folders under the target names, so src is made afresh.
    std::filesystem::remove_all(p.at("src"));
    p.write("src/a.txt", "ancien\n");
    std::string gate = "./scripts/swap.sh";
    // The script gets the targets as arguments. In the set of two, the first file's turn finds the
    // other one missing and exits 0, so the swap happens only in the combined run.
    for (const auto& t : c.targets) gate += " " + t;
    auto out = local_construct_build(request(gate), c.targets);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

TEST_F(Build, TargetsPutBackTakeAwayTheFoldersMadeForThem) {
  // Each case starts from a project holding only index.html (and what the
  // case adds); afterwards the project is as it was, but for the stage and
  // what the gate itself left.
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    std::string gate;
    bool dry_run;
    std::vector<std::string> folders_before;
    std::map<std::string, std::string> files_before;
    std::set<std::string> left;  // beyond what was there before
  };
  // The gate leaves a file of its own beside the target and then fails, so the target's folder is
  // no longer empty when the folders are taken away.
  const std::string log = "open('src/red/journal.txt', 'w').write('gate')\nraise SystemExit(1)\n";
  // In the second case `src` was there before, so it is not among the folders to remove. In the
  // dry run the gate passes, yet the target's folders must still go.
  const Case cases[] = {
      {"red gate", {"src/red/app.js"}, "test -f src/nope", false, {}, {}, {}},
      {"folder there before", {"src/red/app.js"}, "test -f src/nope", false, {"src"}, {}, {}},
      {"two files", {"src/red/app.js", "tests/t/app_test.js"}, "test -f src/nope", false, {}, {}, {}},
      {"dry run", {"src/red/app.js"}, "test -f src/red/app.js", true, {}, {}, {}},
      {"gate writes beside the target", {"src/red/app.js"}, "python3 scripts/log.py", false, {},
       {{"scripts/log.py", log}}, {"src", "src/red", "src/red/journal.txt"}},
  };
  for (const auto& c : cases) {
    // The fixture's project already holds src/a.txt, which would keep `src` in place, so each case
    // uses a project of its own.
    TestProject project;
    project.write("index.html", "<p>ok</p>\n");
    for (const auto& folder : c.folders_before) fs::create_directories(project.at(folder));
    for (const auto& [file, text] : c.files_before) project.write(file, text);
    const auto before = testing::tree_listing(project.root);
    auto r = project.request("", c.gate);
    r.max_turns = 1;
    r.dry_run = c.dry_run;
    auto out = local_construct_build(r, c.targets);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    for (const auto& o : *out) EXPECT_FALSE(o.promoted) << c.name;

    auto after = outside_stage(project.root);
    std::set<std::string> left;
    for (const auto& [path, what] : after) {
      if (!before.contains(path)) left.insert(path);
      else EXPECT_EQ(what, before.at(path)) << c.name << " " << path;
    }
    EXPECT_EQ(left, c.left) << c.name;
    // The loop above sees only entries that are still there; the count also catches one that
    // disappeared.
    EXPECT_EQ(after.size(), before.size() + c.left.size()) << c.name;
    // The stage is kept: one copy per target, nothing else.
    for (const auto& target : c.targets)
      EXPECT_EQ(read_text(project.at(".corvane/local-stage/" + target)), "nouveau") << c.name;
  }
}

TEST_F(Build, ALinkRepointedWhileTheModelAnswersMovesNoWrite) {
  // The project is named by a link; while the model answers, the link is
  // turned to another folder. The build keeps to the folder it resolved.
  testing::TempDir base;
  // Canonical paths are needed because the build reports its final path under the resolved root.
  const fs::path first = fs::canonical(base.path()) / "premier";
  const fs::path other = fs::canonical(base.path()) / "autre";
  const fs::path link = base.path() / "projet";
  const fs::path go = base.path() / "go";
  fs::create_directories(first);
  write_text(first / "index.html", "<p>ok</p>\n");
  fs::create_directories(other / "src");
  write_text(other / "src/app.js", "autre\n");
  fs::create_directory_symlink(first, link);
  const auto other_before = testing::tree_listing(other);

  Json held = {{"json",
                {{"model", "qwen2.5:latest"},
                 {"response", fenced("nouveau")},
                 {"done", true},
                 {"prompt_eval_count", 1},
                 {"eval_count", 1}}},
               {"hold_until", go.string()}};
  // The double keeps back its answer until the file `go` exists, which leaves time to turn the
  // link in the middle of the request.
  Json routes = Json::object();
  routes["POST /api/generate"] = held;
  server.script({{"routes", routes}});

  auto r = p.request("", "test -s src/app.js");
  r.project = link;
  r.max_turns = 1;
  // Starting from an error means the result cannot pass for a success unless the thread assigned
  // one.
  Result<std::vector<LocalConstructOutcome>> out = std::unexpected(std::string("pas lancé"));
  std::thread build([&] { out = local_construct_build(r, {"src/app.js"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto asked = [&] {
    for (const auto& raw : server.requests())
      if (raw.starts_with("POST /api/generate")) return true;
    return false;
  };
  // Waiting for the request ensures that the project is already resolved when the link is turned;
  // the deadline keeps a build that never asks from hanging the test.
  while (!asked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool was_asked = asked();
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  // Written even when no request was seen, so that a held answer is released and join() can
  // return.
  write_text(go, "");
  build.join();
  // Asserted only after the join: leaving the test with a joinable thread would end the process.
  ASSERT_TRUE(was_asked);

  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].promoted);
  EXPECT_EQ((*out)[0].final_path, first / "src/app.js");
  EXPECT_EQ(read_text(first / "src/app.js"), "nouveau");
  // The other folder has its own src/app.js, so a write through the turned link would change this
  // listing.
  EXPECT_EQ(testing::tree_listing(other), other_before);
}

}  // namespace
}  // namespace corvane
