#include <gtest/gtest.h>

#include "local_construct/test_project.hpp"
#include "ollama_double.hpp"

namespace corvane {
namespace {
using testing::fenced;
using testing::OllamaDouble;
using testing::read_text;
using testing::ScopedEnv;
using testing::TestProject;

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
    r.max_turns = 1;
    return r;
  }
};

TEST_F(Build, TargetListRefusalsComeBeforeAnyModelCall) {
  struct Case {
    std::vector<std::string> targets;
    std::string error;
  };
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
  auto out = local_construct_build(request("test -f src/absent.txt"), {"src/a.txt", "src/b.txt"});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  for (const auto& o : *out) {
    EXPECT_FALSE(o.promoted);
    EXPECT_FALSE(o.dry_run);
    EXPECT_FALSE(o.gate.passed);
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
  EXPECT_NE(raw[1].find("séparément : src/a.txt, src/b.txt)."), std::string::npos);
}

TEST_F(Build, PassingCombinedGatePromotesEveryFile) {
  // The first file's own gate cannot pass: the second does not exist yet.
  auto out = local_construct_build(request("test -f src/b.txt"), {"src/a.txt", "src/b.txt"});
  ASSERT_TRUE(out) << out.error();
  for (const auto& o : *out) {
    EXPECT_TRUE(o.promoted);
    EXPECT_TRUE(o.gate.passed);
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
    EXPECT_TRUE(o.dry_run);
  }
  EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n");
  EXPECT_FALSE(p.exists("src/b.txt"));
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
  std::filesystem::permissions(p.at("scripts/swap.sh"), std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> targets;
    std::string error;
  };
  const Case cases[] = {
      {{"src/a.txt"}, "restauration src/a.txt : est un dossier (os error 21)"},
      {{"src/n.txt"}, "restauration src/n.txt : dossier non vide (os error 39)"},
      {{"src/n.txt", "src/m.txt"},
       "restauration src/m.txt : dossier non vide (os error 39) ; "
       "restauration src/n.txt : dossier non vide (os error 39)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(p.at("src"));
    p.write("src/a.txt", "ancien\n");
    std::string gate = "./scripts/swap.sh";
    for (const auto& t : c.targets) gate += " " + t;
    auto out = local_construct_build(request(gate), c.targets);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
}

}  // namespace
}  // namespace corvane
