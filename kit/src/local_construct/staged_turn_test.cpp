/*
 * Runs whole construction turns against temporary projects and checks both the returned outcome
 * and what is left on disk. Each test makes a TestProject, passes a hand-written fenced answer
 * instead of a model's, and then reads back the target, the staged copy and the backup name. The
 * cases go from a promoted file through restored targets to refusals, symbolic links and a gate
 * that rearranges the project while it runs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_construct/test_project.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::fenced;
using testing::read_text;
using testing::TestProject;

TEST(LocalConstructStagedTurn, PassingGatePromotesTheFileAndKeepsTheStagedCopy) {
  TestProject p;
  auto out = local_construct_staged_turn(p.request("src/a.txt", "test -s src/a.txt"), fenced("bonjour", "txt"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->promoted);
  EXPECT_TRUE(out->gate.passed);
  EXPECT_FALSE(out->dry_run);
  EXPECT_EQ(out->language, "txt");
  // The body alone is counted: "bonjour" is 7 bytes, and the line break that fenced() puts before
  // the closing fence is not part of it.
  EXPECT_EQ(out->bytes_written, 7u);
  EXPECT_EQ(out->turns_used, 1u);
  EXPECT_EQ(out->gate_runs, 1u);
  // The turn does not set token_kind, so this is the default of the outcome type.
  EXPECT_EQ(out->token_kind, "unknown");
  EXPECT_EQ(out->final_path, p.at("src/a.txt"));
  EXPECT_EQ(out->staged_path, p.at(".corvane/local-stage/src/a.txt"));
  EXPECT_EQ(read_text(p.at("src/a.txt")), "bonjour");
  EXPECT_EQ(read_text(p.at(".corvane/local-stage/src/a.txt")), "bonjour");
  // Keeping the target also removes its backup; a leftover would block the next turn on the same
  // file.
  EXPECT_FALSE(p.exists("src/a.txt.corvane-bak"));
}

// Covers the ways a turn ends without keeping the file: a failing gate, a passing gate in a dry
// run, and a gate command that is refused, with and without dry run.
TEST(LocalConstructStagedTurn, FailedRefusedOrDryRunGatePutsTheTargetBack) {
  struct Case {
    std::string gate;
    bool dry_run;
    std::string error;  // empty: an outcome, not promoted
  };
  const Case cases[] = {
      {"test -f src/absent.txt", false, ""},
      {"test -s src/a.txt", true, ""},
      {"ls src", false, "exécutable de gate non autorisé"},
      {"ls src", true, "exécutable de gate non autorisé"},
  };
  for (const auto& c : cases) {
    TestProject p;
    p.write("src/a.txt", "ancien\n");
    auto request = p.request("src/a.txt", c.gate);
    request.dry_run = c.dry_run;
    // An existing file comes back, a new one goes away again.
    for (const std::string target : {"src/a.txt", "src/neuf.txt"}) {
      // Both targets use the same project, so the second turn starts from what the first one
      // restored. For src/neuf.txt the gate "test -s src/a.txt" looks at the old a.txt and passes
      // on that.
      request.relative_path = target;
      auto out = local_construct_staged_turn(request, fenced("nouveau"));
      if (c.error.empty()) {
        ASSERT_TRUE(out) << out.error();
        // Of the two rows that give an outcome, only the dry run has a gate that passes, so the
        // two flags are equal in both.
        EXPECT_EQ(out->gate.passed, c.dry_run);
        EXPECT_FALSE(out->promoted);
        EXPECT_EQ(out->dry_run, c.dry_run);
      } else {
        ASSERT_FALSE(out) << c.gate;
        EXPECT_EQ(out.error(), c.error);
      }
      // Staging happens before the gates are validated, so this copy exists even when the command
      // is refused.
      EXPECT_EQ(read_text(p.at(".corvane/local-stage/" + target)), "nouveau");
      EXPECT_FALSE(p.exists(target + ".corvane-bak"));
    }
    EXPECT_EQ(read_text(p.at("src/a.txt")), "ancien\n") << c.gate;
    EXPECT_FALSE(p.exists("src/neuf.txt")) << c.gate;
  }
}

// The backup name may already belong to a file of the user. The turn then gives up with an error,
// and both the source and that file keep their text.
TEST(LocalConstructStagedTurn, AnExistingBackupNameStopsTheTurnBeforeTheTargetIsTouched) {
  TestProject p;
  p.write("src/a.rs", "fn main() {}\n");
  p.write("src/a.rs.corvane-bak", "copie de l'utilisateur");
  auto out = local_construct_staged_turn(p.request("src/a.rs", "test -s src/a.rs"), fenced("fn x() {}", "rust"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "backup : a.rs.corvane-bak existe déjà");
  EXPECT_EQ(read_text(p.at("src/a.rs")), "fn main() {}\n");
  EXPECT_EQ(read_text(p.at("src/a.rs.corvane-bak")), "copie de l'utilisateur");
}

// Each link sits at a different depth of the target or staging path, and the error names the exact
// component that was refused. With src as the link, staging succeeds and the target step refuses;
// with the other two, staging itself stops the turn.
TEST(LocalConstructStagedTurn, LinksInsideTheProjectAreRefusedAndNothingOutsideIsWritten) {
  struct Case {
    std::string link;    // made a link to the outside folder
    std::string target;  // what the turn builds
    std::string error;
  };
  const Case cases[] = {
      {"src", "src/a.txt", "cible : lien symbolique refusé dans le projet : src"},
      {".corvane", "src/a.txt", "staging : lien symbolique refusé dans le projet : .corvane"},
      {".corvane/local-stage/src", "src/a.txt", "staging : lien symbolique refusé dans le projet : .corvane/local-stage/src"},
  };
  for (const auto& c : cases) {
    TestProject p;
    testing::TempDir outside;
    // The outside file has the same name as the target, so a write that followed the link would
    // change its text.
    testing::write_text(outside.path() / "a.txt", "dehors");
    // Creates the real folders above the link, for example .corvane/local-stage in the third case.
    fs::create_directories(p.at(c.link).parent_path());
    fs::create_directory_symlink(outside.path(), p.at(c.link));
    auto out = local_construct_staged_turn(p.request(c.target, "test -s src/a.txt"), fenced("modèle"));
    ASSERT_FALSE(out) << c.link;
    EXPECT_EQ(out.error(), c.error);
    // Catches stray new entries too, such as a backup or a stage folder created through the link.
    EXPECT_EQ(testing::entry_names(outside.path()), std::set<std::string>{"a.txt"}) << c.link;
    EXPECT_EQ(read_text(outside.path() / "a.txt"), "dehors");
  }
  // The target itself a link to an outside file.
  TestProject p;
  testing::TempDir outside;
  testing::write_text(outside.path() / "f.txt", "dehors");
  fs::create_directories(p.at("src"));
  // Here the parent folder is real and only the last component is a link, so checking folders
  // alone would not be enough.
  fs::create_symlink(outside.path() / "f.txt", p.at("src/a.txt"));
  auto out = local_construct_staged_turn(p.request("src/a.txt", "test -s src/a.txt"), fenced("modèle"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cible : lien symbolique refusé dans le projet : src/a.txt");
  EXPECT_EQ(read_text(outside.path() / "f.txt"), "dehors");
}

// The path is sound when the target is copied and becomes a link only while the gate runs. The
// restore therefore has to check the path again and report an error instead of writing through it.
TEST(LocalConstructStagedTurn, AGateThatLinksTheFolderAwayCannotMakeTheRestoreWriteOutside) {
  TestProject p;
  testing::TempDir outside;
  testing::write_text(outside.path() / "a.txt", "dehors");
  p.write("src/a.txt", "ancien");
  // The exit code 1 fails the gate, which sends the turn to the restore after src has been
  // swapped.
  p.write("scripts/swap.sh", "mv src src.orig && ln -s " + outside.path().string() + " src\nexit 1\n");
  fs::permissions(p.at("scripts/swap.sh"), fs::perms::owner_all);
  auto out = local_construct_staged_turn(p.request("src/a.txt", "./scripts/swap.sh"), fenced("modèle"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "restauration src/a.txt : lien symbolique refusé dans le projet : src");
  EXPECT_EQ(read_text(outside.path() / "a.txt"), "dehors");
  // The backup moved along with the renamed folder, so the old text can still be recovered there.
  EXPECT_EQ(read_text(p.at("src.orig/a.txt.corvane-bak")), "ancien");
}

// The request is corrected one fault at a time, so each call gets past the previous check and
// meets the next: prefix, code block, project root.
TEST(LocalConstructStagedTurn, RefusalsBeforeAnythingIsWritten) {
  TestProject p;
  auto request = p.request("docs/a.md", "test -s docs/a.md");
  EXPECT_EQ(local_construct_staged_turn(request, fenced("x")).error(),
            "chemin hors préfixes autorisés (src/, tests/, scripts/)");
  request.relative_path = "src/a.txt";
  EXPECT_EQ(local_construct_staged_turn(request, "pas de code").error(),
            "aucun bloc de code fencé (```) trouvé dans la réponse");
  request.project = p.at("absent");
  EXPECT_TRUE(local_construct_staged_turn(request, fenced("x")).error().starts_with("racine projet : "));
  // Neither the stage folder nor the target folder may appear after these refusals.
  EXPECT_FALSE(p.exists(".corvane"));
  EXPECT_FALSE(p.exists("src"));
}

}  // namespace
}  // namespace corvane
