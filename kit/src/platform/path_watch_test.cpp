#include "platform/path_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "inotify_watches.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Rewrites a file in place: the same inode, no rename.
void write_in_place(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// root/a/b/leaf (a watched folder), root/a/b/other, root/files/f (a watched
// folder's entry, also reachable as root/alias, a hard link).
struct Tree {
  TempDir root;
  fs::path leaf = root / "a/b/leaf";
  fs::path files = root / "files";
  Tree() {
    fs::create_directories(leaf);
    fs::create_directories(root / "a/b/other");
    fs::create_directories(files);
    write_text(files / "f", "un");
    fs::create_hard_link(files / "f", root / "alias");
  }
};

// What a look relied on, changed after it: told by the next quiet(); what it
// did not rely on keeps the watch quiet.
TEST(PathWatch, TellsOfChangesToWhatALookReliedOnOnly) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    bool told;
  };
  const Case cases[] = {
      {"folder removed", [](Tree& t) { fs::remove(t.leaf); }, true},
      {"folder renamed", [](Tree& t) { fs::rename(t.leaf, t.root / "a/b/moved"); }, true},
      {"folder replaced", [](Tree& t) { fs::rename(t.root / "a/b/other", t.leaf); }, true},
      {"folder above renamed", [](Tree& t) { fs::rename(t.root / "a", t.root / "a2"); }, true},
      {"folder's mode changed", [](Tree& t) { fs::permissions(t.leaf, fs::perms::owner_all); }, true},
      {"missing path made", [](Tree& t) { fs::create_directories(t.root / "a/b/later"); }, true},
      {"entry written in place", [](Tree& t) { write_in_place(t.files / "f", "deux"); }, true},
      {"entry written through a hard link", [](Tree& t) { write_in_place(t.root / "alias", "deux"); }, true},
      {"entry added", [](Tree& t) { write_text(t.files / "g", "g"); }, true},
      {"entry's mode changed", [](Tree& t) { fs::permissions(t.files / "f", fs::perms::owner_read); }, true},
      {"sibling made beside the folder", [](Tree& t) { write_text(t.root / "a/b/noise", "x"); }, false},
      {"file written inside the folder", [](Tree& t) { write_text(t.leaf / "work", "x"); }, false},
      {"folder beside the path removed", [](Tree& t) { fs::remove(t.root / "a/b/other"); }, false},
  };
  for (const auto& c : cases) {
    Tree tree;
    PathWatch watch;
    watch.begin_look();
    EXPECT_TRUE(watch.watch(tree.leaf)) << c.what;
    EXPECT_TRUE(watch.watch(tree.root / "a/b/later")) << c.what;
    EXPECT_TRUE(watch.watch(tree.files, /*entries=*/true)) << c.what;
    watch.watch_file(tree.files / "f");
    EXPECT_TRUE(watch.quiet()) << c.what;
    c.change(tree);
    EXPECT_EQ(watch.quiet(), !c.told) << c.what;
    // A new look starts quiet again.
    watch.begin_look();
    EXPECT_TRUE(watch.quiet()) << c.what;
  }
}

// A look that no longer relies on a path drops its watches when it ends;
// their removal is no change, nor is what then happens to that path.
TEST(PathWatch, AnEndedLookKeepsOnlyTheWatchesItMade) {
  Tree tree;
  fs::create_directories(tree.root / "gone/deeper");
  const std::size_t before = corvane::testing::inotify_watches();
  PathWatch watch;
  watch.begin_look();
  ASSERT_TRUE(watch.watch(tree.leaf));
  ASSERT_TRUE(watch.watch(tree.root / "gone/deeper"));
  watch.end_look();
  const std::size_t both = corvane::testing::inotify_watches();
  ASSERT_TRUE(watch.quiet());
  watch.begin_look();
  ASSERT_TRUE(watch.watch(tree.leaf));
  watch.end_look();
  EXPECT_EQ(corvane::testing::inotify_watches(), both - 2);
  EXPECT_TRUE(watch.quiet());
  fs::remove_all(tree.root / "gone");
  EXPECT_TRUE(watch.quiet());
  fs::remove(tree.leaf);
  EXPECT_FALSE(watch.quiet());
  watch.begin_look();
  watch.end_look();
  EXPECT_EQ(corvane::testing::inotify_watches(), before);
}

// A path no watch answers for is the caller's to look at; inotify refused
// counts as a change on every look.
TEST(PathWatch, PathsItCannotAnswerForAndNoInotify) {
  Tree tree;
  fs::create_directory_symlink(tree.root / "a/b", tree.root / "link");
  PathWatch watch;
  watch.begin_look();
  EXPECT_FALSE(watch.watch(tree.root / "link/leaf"));
  EXPECT_FALSE(watch.watch("relative/leaf"));
  EXPECT_FALSE(watch.watch(tree.root / "a/../a/b/leaf"));
  EXPECT_TRUE(watch.quiet());
  {
    const PathWatchOffForTests off;
    watch.begin_look();
    EXPECT_TRUE(watch.watch(tree.leaf));
    EXPECT_FALSE(watch.quiet());
  }
  watch.begin_look();
  EXPECT_TRUE(watch.watch(tree.leaf));
  EXPECT_TRUE(watch.quiet());
}

// Events lost to a full queue count as a change, even when every event that
// was read concerned nothing watched.
TEST(PathWatch, AnOverflowedQueueCountsAsAChange) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "file d'inotify sans limite lisible";
  Tree tree;
  PathWatch watch;
  watch.begin_look();
  ASSERT_TRUE(watch.watch(tree.leaf));
  ASSERT_TRUE(watch.quiet());
  // Two files touched in turn: inotify merges only an event equal to the
  // last one queued.
  const fs::path noise[] = {tree.root / "a/b/n1", tree.root / "a/b/n2"};
  for (const auto& file : noise) write_text(file, "x");
  ASSERT_TRUE(watch.quiet());
  for (long i = 0; i <= limit; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, noise[i % 2].c_str(), nullptr, 0), 0);
  }
  EXPECT_FALSE(watch.quiet());
}

}  // namespace
}  // namespace corvane
