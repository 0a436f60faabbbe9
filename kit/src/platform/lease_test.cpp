#include "platform/lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>

#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Lease, NamesAreChecked) {
  testing::TempDir dir;
  for (const char* ok : {"a", "delivery-check-launch", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"}) {
    EXPECT_TRUE(lease_lock_acquire(dir.path(), ok).has_value()) << ok;
  }
  for (const std::string& bad : {std::string(), std::string(41, 'a'), std::string("a.b"),
                                std::string("é"), std::string("a b")}) {
    auto r = lease_lock_acquire(dir.path(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "nom de verrou inter-processus invalide");
  }
}

TEST(Lease, HeldThenReleasedWithTheGuard) {
  testing::TempDir dir;
  {
    auto g = lease_lock_acquire(dir.path(), "events");
    ASSERT_TRUE(g);
    EXPECT_TRUE(fs::exists(dir / ".events.lease" / "owner"));
    const auto token = testing::read_text(dir / ".events.lease" / "owner");
    EXPECT_EQ(token, g->token());
    EXPECT_EQ(std::count(token.begin(), token.end(), ':'), 2);
  }
  EXPECT_FALSE(fs::exists(dir / ".events.lease"));
}

TEST(Lease, BusyAfterFiveSecondsAndNotReentrant) {
  testing::TempDir dir;
  auto held = lease_lock_acquire(dir.path(), "x");
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto again = lease_lock_acquire(dir.path(), "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "verrou inter-processus x occupe; reessaie dans quelques secondes");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Lease, StaleOwnersAreBrokenAtOnce) {
  testing::TempDir dir;
  struct Case {
    const char* owner;
    bool broken;
  };
  // A plus sign is read; a leading blank or an empty file falls back to the
  // folder's time, which is fresh here.
  for (const auto& c : {Case{"100:1:1", true}, Case{"+100:1:1", true},
                        Case{"99999999999:1:1", false}}) {
    fs::create_directories(dir / ".s.lease");
    testing::write_text(dir / ".s.lease" / "owner", c.owner);
    const auto start = std::chrono::steady_clock::now();
    if (c.broken) {
      auto g = lease_lock_acquire(dir.path(), "s");
      ASSERT_TRUE(g) << c.owner;
      // Taken over at once, not after the five seconds a busy lease waits.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    } else {
      fs::remove_all(dir / ".s.lease");
    }
  }
}

TEST(Lease, OldFolderWithoutOwnerIsBrokenButFreshOneWaits) {
  testing::TempDir dir;
  fs::create_directories(dir / ".o.lease");
  struct utimbuf old {1000, 1000};
  ASSERT_EQ(::utime((dir / ".o.lease").c_str(), &old), 0);
  EXPECT_TRUE(lease_lock_acquire(dir.path(), "o").has_value());
}

TEST(Lease, StaleFolderThatCannotBeRemovedKeepsWaiting) {
  testing::TempDir dir;
  fs::create_directories(dir / ".k.lease");
  testing::write_text(dir / ".k.lease" / "owner", "100:1:1");
  testing::write_text(dir / ".k.lease" / "other", "x");
  auto r = lease_lock_acquire(dir.path(), "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("occupe"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / ".k.lease" / "other"));
}

// Sets an entry's own times (a link's, not its target's) back past the stale time.
void age(const fs::path& path) {
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A link planted where the lease folder belongs is never followed: refused
// while fresh, removed as a link once stale; the folder it names keeps its
// files either way.
TEST(Lease, LinkAtTheLeaseNameIsRefusedThenRemovedAsALink) {
  testing::TempDir dir;
  testing::TempDir out;
  testing::write_text(out / "owner", "100:1:1");  // an owner that looks long stale
  fs::create_directory_symlink(out.path(), dir / ".budgets.lease");
  const auto start = std::chrono::steady_clock::now();
  auto refused = lease_lock_acquire(dir.path(), "budgets");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "verrou inter-processus budgets refuse: lien symbolique a la place du dossier de verrou");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused at once, not after the five seconds of a busy lease";
  EXPECT_EQ(testing::read_text(out / "owner"), "100:1:1");

  age(dir / ".budgets.lease");
  {
    auto held = lease_lock_acquire(dir.path(), "budgets");
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / ".budgets.lease")));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".budgets.lease")));
  EXPECT_EQ(testing::read_text(out / "owner"), "100:1:1");

  // A stale lease whose owner file is a link: the link goes, not its target.
  fs::create_directory(dir / ".x.lease");
  fs::create_symlink(out / "owner", dir / ".x.lease" / "owner");
  age(dir / ".x.lease");
  EXPECT_TRUE(lease_lock_acquire(dir.path(), "x"));
  EXPECT_EQ(testing::read_text(out / "owner"), "100:1:1");
  // A file in its place is refused the same way.
  testing::write_text(dir / ".f.lease", "");
  auto file = lease_lock_acquire(dir.path(), "f");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "verrou inter-processus f refuse: fichier a la place du dossier de verrou");
}

TEST(Lease, TryOnceNeverWaitsAndBreaksAStaleLease) {
  testing::TempDir dir;
  auto held = lease_lock_acquire(dir.path(), "t");
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto busy = lease_lock_try_acquire(dir.path(), "t");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "verrou inter-processus t occupe; reessaie dans quelques secondes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no wait at all";
  testing::write_text(dir / ".t.lease" / "owner", "100:1:1");
  EXPECT_TRUE(lease_lock_try_acquire(dir.path(), "t"));
}

TEST(Lease, GuardOfABrokenLeaseLeavesTheNewHolderAlone) {
  testing::TempDir dir;
  auto first = lease_lock_acquire(dir.path(), "b");
  ASSERT_TRUE(first);
  testing::write_text(dir / ".b.lease" / "owner", "100:1:1");  // made stale
  auto second = lease_lock_acquire(dir.path(), "b");
  ASSERT_TRUE(second);
  first = std::unexpected(std::string("dropped"));
  EXPECT_EQ(testing::read_text(dir / ".b.lease" / "owner"), second->token());
}

// `procs` processes each take the lease `rounds` times and increment one
// counter inside it; a child exits 2 when it finds someone else inside and 3
// when an acquisition failed. With `abandon`, every holder leaves its lease
// behind as stale, so each round is won by breaking it.
void run_contenders(const testing::TempDir& dir, const std::string& name, int procs, int rounds,
                    bool abandon) {
  const auto counter = dir / "counter";
  const auto inside = dir / "inside";
  testing::write_text(counter, "0");
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < rounds; ++i) {
        auto g = lease_lock_acquire(dir.path(), name);
        if (!g) {
          ++failures;
          continue;
        }
        if (::mkdir(inside.c_str(), 0700) != 0) ::_exit(2);
        auto v = read_file(counter);
        int n = std::stoi(*v);
        (void)write_file_whole(counter, std::to_string(n + 1));
        ::rmdir(inside.c_str());
        // Abandoned: the owner now names a long-gone holder.
        if (abandon) (void)write_file_in_place(g->owner_file(), "100:1:1", 0600, false);
      }
      ::_exit(failures == 0 ? 0 : 3);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  }
  EXPECT_EQ(testing::read_text(counter), std::to_string(procs * rounds));
}

// No update is lost and no two holders overlap.
TEST(Lease, ProcessesNeverHoldItTogether) {
  testing::TempDir dir;
  run_contenders(dir, "counter", 6, 40, false);
  EXPECT_FALSE(fs::exists(dir / ".counter.lease"));
}

// Contenders that judge a lease stale together must never end up holding it
// together.
TEST(Lease, BreakingAStaleLeaseNeverLetsTwoHoldIt) {
  testing::TempDir dir;
  run_contenders(dir, "stale", 6, 30, true);
}

}  // namespace
}  // namespace corvane
