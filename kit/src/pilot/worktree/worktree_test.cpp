/*
 * Runs the worktree checks against real Git repositories and files in temporary folders. The first
 * tests take path validation, path matching and fingerprints alone; the later ones build a Repo,
 * make some files dirty, take a baseline, act as the run would and compare what is reported. The
 * order matters in those tests: an edit made before the baseline is part of the starting state,
 * while the same edit made after it is a change.
 */
#include "pilot/worktree/worktree.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <initializer_list>

#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using Paths = std::vector<std::string>;

// A real repository with one commit holding `committed`.
class Repo {
 public:
  // The identity is set in the repository itself because git commit needs one and the machine may
  // have none. The commit gives the HEAD that git_changed_paths compares with.
  explicit Repo(std::initializer_list<std::pair<std::string, std::string>> committed) {
    sh("git init -q . && git config user.name t && git config user.email t@example.org");
    for (const auto& [path, text] : committed) write_text(dir() / path, text);
    sh("git add -A && git commit -q -m init");
  }
  const fs::path& dir() const { return tmp_.path(); }
  // Returns void because the ASSERT macros need it; a failed one leaves only this function, and
  // the test goes on with the failure recorded.
  void sh(const std::string& script) const {
    Command c("sh");
    c.arg("-c").arg(script);
    c.cwd = dir();
    auto out = run_command_with_timeout(std::move(c), std::chrono::seconds(300));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->exit_code, 0u) << script << "\n" << out->stderr_bytes;
  }
  void write(const std::string& path, const std::string& text) const {
    write_text(dir() / path, text);
  }

 private:
  testing::TempDir tmp_;
};

TEST(WorktreeAllowedPaths, ValidationAndMatching) {
  // A trailing slash, "." components, blanks and accents are all accepted.
  for (const char* ok : {"src", "src/", "./src", "a/./b", "dossier é"}) {
    EXPECT_TRUE(pilot_validate_allowed_path(ok).has_value()) << ok;
  }
  for (const char* rel : {"", "/etc", "\\share", "C:\\x", "c:x"}) {
    EXPECT_EQ(pilot_validate_allowed_path(rel).error(),
              "les chemins autorisés doivent être relatifs")
        << rel;
  }
  for (const char* up : {"..", "a/../b", "a\\..\\b", "a/.."}) {
    EXPECT_EQ(pilot_validate_allowed_path(up).error(),
              "un chemin autorisé ne peut pas remonter avec ..")
        << up;
  }
  // Trailing slashes are stripped before comparing, so the three spellings must behave alike.
  for (const Paths& allowed : {Paths{"src"}, Paths{"src/"}, Paths{"src//"}}) {
    EXPECT_TRUE(path_within_allowed("src", allowed));
    EXPECT_TRUE(path_within_allowed("src/main.txt", allowed));
    EXPECT_FALSE(path_within_allowed("srcfoo/x", allowed));
    EXPECT_FALSE(path_within_allowed("Src/main.txt", allowed));
  }
  EXPECT_FALSE(path_within_allowed("src/main.txt", {"./src"}));
  EXPECT_TRUE(path_within_allowed("docs/a", {"src", "docs"}));
  // An empty list allows nothing.
  EXPECT_FALSE(path_within_allowed("docs/a", {}));
}

TEST(WorktreeFingerprint, FilesLinksAndAbsence) {
  testing::TempDir dir;
  write_text(dir / "a/one", "même contenu");
  write_text(dir / "b/two", "même contenu");
  write_text(dir / "empty", "");
  fs::create_symlink("../elsewhere", dir / "link");
  const auto one = file_fingerprint(dir / "a/one");
  EXPECT_EQ(one.kind, FileFingerprint::Kind::File);
  // The path takes no part in the fingerprint: equal content under two names compares equal.
  EXPECT_EQ(one, file_fingerprint(dir / "b/two"));
  // With no byte to mix in, the hash stays at the FNV-1a starting value and the size at 0.
  EXPECT_EQ(file_fingerprint(dir / "empty"), FileFingerprint::file(0, 0xcbf29ce484222325ull));
  // The link is recorded by its target text, without looking at what it points to.
  EXPECT_EQ(file_fingerprint(dir / "link"), FileFingerprint::link("../elsewhere"));
  EXPECT_EQ(file_fingerprint(dir / "missing"), FileFingerprint::absent());
  EXPECT_EQ(file_fingerprint(dir / "a"), FileFingerprint::absent());
  // FNV-1a 64 of "a", a published test vector.
  write_text(dir / "letter", "a");
  EXPECT_EQ(file_fingerprint(dir / "letter"), FileFingerprint::file(1, 0xaf63dc4c8601ec8cull));
  // A named pipe is read without waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // With no writer, the first read returns 0 at once, so the pipe looks like an empty file.
  EXPECT_EQ(file_fingerprint(dir / "fifo"), FileFingerprint::file(0, 0xcbf29ce484222325ull));
}

TEST(WorktreeBaselineErrors, RefusesNonRepositoriesAndLinks) {
  testing::TempDir plain;
  // Git itself fails here, and its standard error comes through as the error text.
  auto outside = pilot_worktree_baseline(plain.path(), {"src"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().find("not a git repository"), std::string::npos) << outside.error();

  Repo repo({{"src/a.txt", "a"}, {"README", "r"}});
  // Within .git the Git command succeeds but answers "false", which reaches the second check and
  // its own message.
  EXPECT_EQ(pilot_worktree_baseline(repo.dir() / ".git", {"src"}).error(),
            "le projet n'est pas un worktree Git");
  EXPECT_EQ(pilot_worktree_baseline(repo.dir(), {"../x"}).error(),
            "un chemin autorisé ne peut pas remonter avec ..");

  // A link committed under an allowed path.
  repo.sh("ln -s ../README src/lien && git add src/lien && git commit -q -m lien");
  // The link is committed and unmodified, so only the index listing can find it.
  EXPECT_EQ(pilot_worktree_baseline(repo.dir(), {"src"}).error(),
            "lien symbolique interdit dans le périmètre d'écriture : src/lien");
  // The same link is no obstacle when it lies outside the allowed paths.
  EXPECT_TRUE(pilot_worktree_baseline(repo.dir(), {"docs"}).has_value());
  // Pathspec magic in an allowed path is taken as a plain name.
  EXPECT_TRUE(pilot_worktree_baseline(repo.dir(), {"s*"}).has_value());

  // An untracked link within the allowed paths, already there at the start.
  Repo fresh({{"src/a.txt", "a"}});
  // This link is unknown to the index, so it has to be found among the changed paths instead.
  fs::create_symlink("/etc/passwd", fresh.dir() / "src/nouveau");
  EXPECT_EQ(pilot_worktree_baseline(fresh.dir(), {"src/"}).error(),
            "lien symbolique interdit dans le périmètre d'écriture : src/nouveau");
}

// Takes one file through each kind of change: left dirty, edited again, restored, deleted,
// created, ignored, and replaced by a link.
TEST(WorktreeChanges, JudgesEveryKindOfChangeAgainstTheBaseline) {
  Repo repo({{"src/main.txt", "v1"},
             {"src/old.txt", "old"},
             {"keep.txt", "k1"},
             {"again.txt", "a1"},
             {"restored.txt", "r1"},
             {"gone.txt", "g1"},
             {".gitignore", "*.log\n"}});
  // Dirty before the run.
  repo.write("keep.txt", "k2");
  repo.write("again.txt", "a2");
  repo.write("restored.txt", "r2");
  repo.write("src/old.txt", "old2");
  auto baseline = pilot_worktree_baseline(repo.dir(), {"src"});
  ASSERT_TRUE(baseline.has_value()) << baseline.error();
  // Outside: keep.txt, again.txt and restored.txt. Inside: src/old.txt alone.
  EXPECT_EQ(baseline->outside.size(), 3u);
  EXPECT_EQ(baseline->inside.size(), 1u);

  // Files that were already dirty and have not been touched since must not be reported.
  auto none = pilot_worktree_changes(*baseline);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, Paths{});
  EXPECT_EQ(pilot_allowed_area_changed(*baseline).value(), false);

  // The run: inside changes, then outside changes of every kind.
  repo.write("src/main.txt", "v2");
  // An edit within the allowed paths is no offence, yet it does count as a change of the allowed
  // area.
  EXPECT_EQ(pilot_worktree_changes(*baseline).value(), Paths{});
  EXPECT_EQ(pilot_allowed_area_changed(*baseline).value(), true);

  // Git lists this file both before and after; only the fingerprints of "a2" and "a3" tell the two
  // states apart.
  repo.write("again.txt", "a3");
  // Back at HEAD, the file drops out of Git's list and is found through the baseline's record of
  // "r2".
  repo.sh("git checkout -q -- restored.txt");
  repo.write("new.txt", "n");
  // Matches the "*.log" rule, so Git does not list it and it is missing from the expected paths.
  repo.write("debug.log", "ignored");
  fs::remove(repo.dir() / "gone.txt");
  fs::remove(repo.dir() / "src/old.txt");
  // Replacing a file by a link is reported even within the allowed area.
  fs::create_symlink("../keep.txt", repo.dir() / "src/old.txt");
  // keep.txt is absent because it still holds the "k2" recorded at the baseline.
  EXPECT_EQ(pilot_worktree_changes(*baseline).value(),
            (Paths{"again.txt", "gone.txt", "new.txt", "restored.txt", "src/old.txt"}));
}

TEST(WorktreeChanges, AllowedAreaRestoredOrDeletedCountsAsChange) {
  Repo repo({{"src/a.txt", "a"}, {"src/b.txt", "b"}});
  repo.write("src/a.txt", "a2");  // dirty at baseline
  auto baseline = pilot_worktree_baseline(repo.dir(), {"src"});
  ASSERT_TRUE(baseline.has_value());
  repo.sh("git checkout -q -- src/a.txt");  // back to HEAD: no longer listed by Git
  EXPECT_EQ(pilot_allowed_area_changed(*baseline).value(), true);

  auto clean = pilot_worktree_baseline(repo.dir(), {"src"});
  ASSERT_TRUE(clean.has_value());
  // A deleted file is listed by Git and has no record in this second baseline, taken while the
  // worktree matched HEAD.
  fs::remove(repo.dir() / "src/b.txt");
  EXPECT_EQ(pilot_allowed_area_changed(*clean).value(), true);
  EXPECT_EQ(pilot_worktree_changes(*clean).value(), Paths{});
}

TEST(WorktreeChanges, UnusualNamesAndMovesAreSeenAsThemselves) {
  Repo repo({{"données/été.txt", "1"}, {"src/x", "x"}, {"hors/déplacé.txt", "d"}});
  repo.write("données/été.txt", "2");  // dirty at baseline, outside
  auto baseline = pilot_worktree_baseline(repo.dir(), {"src"});
  ASSERT_TRUE(baseline.has_value()) << baseline.error();
  ASSERT_TRUE(baseline->outside.contains("données/été.txt"));
  EXPECT_EQ(baseline->outside.at("données/été.txt").kind, FileFingerprint::Kind::File);
  // The accented name must be found again under the same bytes, or the untouched file would be
  // reported here.
  EXPECT_EQ(pilot_worktree_changes(*baseline).value(), Paths{});

  repo.write("données/été.txt", "3");
  // A line feed within a name must not split it in two, which the NUL-separated output ensures.
  repo.write("ligne\nsuivante.txt", "n");
  // A move staged into the allowed area still removes the outside file.
  repo.sh("git mv hors/déplacé.txt src/déplacé.txt");
  // The destination src/déplacé.txt is allowed and not reported; the path it left is, because
  // rename pairing is off.
  EXPECT_EQ(pilot_worktree_changes(*baseline).value(),
            (Paths{"données/été.txt", "hors/déplacé.txt", "ligne\nsuivante.txt"}));
}

TEST(WorktreeChanges, SubfolderProjectSeesOnlyItsOwnRelativePaths) {
  Repo repo({{"app/src/a.txt", "a"}, {"other/b.txt", "b"}});
  repo.write("other/b.txt", "b2");
  repo.write("app/notes.txt", "n");
  // The project is a subfolder of the repository, so paths come back relative to it: "notes.txt"
  // and not "app/notes.txt".
  auto baseline = pilot_worktree_baseline(repo.dir() / "app", {"src"});
  ASSERT_TRUE(baseline.has_value()) << baseline.error();
  EXPECT_TRUE(baseline->outside.contains("notes.txt"));
  // other/b.txt is dirty too, but lies outside the project folder and is not counted.
  EXPECT_EQ(baseline->outside.size(), 1u);
}

}  // namespace
}  // namespace corvane
