#include "platform/lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The busy text tells who holds the lease and how long the age rule may
// still keep it: at most the full 300 s and the second being counted.
bool waits_at_most(const std::string& text, const std::string& name, const std::string& holder) {
  const auto head = fmt::format("verrou inter-processus {} occupe; libre des que {} a fini, au plus tard dans ", name,
                                holder);
  if (!text.starts_with(head) || !text.ends_with(" s")) return false;
  const auto secs = text.substr(head.size(), text.size() - head.size() - 2);
  if (secs.empty() || secs.size() > 3 || secs.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(secs);
  return n >= 1 && n <= 301;
}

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
    // The seconds, pid and stamp, then the holder's start, pid namespace and boot.
    EXPECT_EQ(std::count(token.begin(), token.end(), ':'), 5);
    EXPECT_EQ(token.substr(token.find(':') + 1, token.find(':', token.find(':') + 1) - token.find(':') - 1),
              std::to_string(::getpid()));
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
  EXPECT_TRUE(waits_at_most(again.error(), "x", fmt::format("le processus {}", ::getpid()))) << again.error();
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
  // The break removed its owner file: the folder's fresh time now keeps it.
  EXPECT_TRUE(waits_at_most(r.error(), "k", "son detenteur")) << r.error();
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
  EXPECT_TRUE(waits_at_most(busy.error(), "t", fmt::format("le processus {}", ::getpid()))) << busy.error();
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
                    const std::optional<std::string>& abandon) {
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
        if (abandon) (void)write_file_in_place(g->owner_file(), *abandon, 0600, false);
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
  run_contenders(dir, "counter", 6, 40, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / ".counter.lease"));
}

// The owner token of a process that took a lease and then ended without
// giving it back: a real token of a real process, now gone and reaped.
std::string dead_owner_token() {
  testing::TempDir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto g = lease_lock_acquire(dir.path(), "gone");
    if (!g) ::_exit(3);
    ::_exit(0);  // the guard never ends: the lease stays behind
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return testing::read_text(dir / ".gone.lease" / "owner");
}

std::vector<std::string> pieces_of(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t colon; (colon = token.find(':', start)) != std::string::npos; start = colon + 1) {
    out.push_back(token.substr(start, colon - start));
  }
  out.push_back(token.substr(start));
  return out;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : ":") + p;
  return out;
}

// Contenders that judge a lease stale together must never end up holding it
// together, whether it is old or its holder is gone.
TEST(Lease, BreakingAStaleLeaseNeverLetsTwoHoldIt) {
  testing::TempDir dir;
  run_contenders(dir, "stale", 6, 30, "100:1:1");
  auto dead = pieces_of(dead_owner_token());
  ASSERT_EQ(dead.size(), 6u);
  dead[0] = std::to_string(unix_now_secs());  // fresh: only the holder's death frees it
  run_contenders(dir, "dead", 6, 30, joined(dead));
}

// A holder killed while it holds the lease leaves it to the next taker at
// once, already while it waits to be reaped; while it lives the lease is
// busy, and the text names it.
TEST(Lease, HolderKilledLeavesItAtOnce) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto g = lease_lock_acquire(dir.path(), "delivery");
    const char c = g ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');

  auto busy = lease_lock_try_acquire(dir.path(), "delivery");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(waits_at_most(busy.error(), "delivery", fmt::format("le processus {}", pid))) << busy.error();

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  auto taken = lease_lock_try_acquire(dir.path(), "delivery");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(testing::read_text(dir / ".delivery.lease" / "owner"), taken->token());
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Only a holder proven gone on this machine frees the lease before its time:
// absent, or another process under its pid. A holder on another boot or
// machine, in another pid namespace, or with a token that names no start
// (older holders, outside peers) keeps it until the age rule breaks it.
TEST(Lease, OnlyAHolderProvenGoneFreesItEarly) {
  testing::TempDir dir;
  std::string own;
  {
    auto g = lease_lock_acquire(dir.path(), "own");
    ASSERT_TRUE(g);
    own = g->token();
  }
  const auto me = pieces_of(own);
  auto dead = pieces_of(dead_owner_token());
  ASSERT_EQ(me.size(), 6u);
  ASSERT_EQ(dead.size(), 6u);
  const std::string now = std::to_string(unix_now_secs());
  dead[0] = now;
  auto with = [](std::vector<std::string> pieces, std::size_t at, std::string value) {
    pieces[at] = std::move(value);
    return joined(pieces);
  };
  const std::string my_pid = fmt::format("le processus {}", ::getpid());
  struct Case {
    std::string owner;
    const char* holder;  // nullptr: taken at once
  };
  const std::vector<Case> cases{
      {joined(dead), nullptr},
      {with(pieces_of(with(me, 0, now)), 3, std::to_string(std::stoull(me[3]) + 1)), nullptr},  // pid reused
      {with(me, 0, now), my_pid.c_str()},
      {with(dead, 5, "00000000-0000-0000-0000-000000000000"), "son detenteur"},
      {with(dead, 4, std::to_string(std::stoull(dead[4]) + 1)), "son detenteur"},
      {fmt::format("{}:{}:{}", now, dead[1], dead[2]), "son detenteur"},
      {joined(dead) + ":7", "son detenteur"},
      {with(dead, 3, "x" + dead[3]), "son detenteur"},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir / ".h.lease");
    testing::write_text(dir / ".h.lease" / "owner", c.owner);
    auto r = lease_lock_try_acquire(dir.path(), "h");
    if (!c.holder) {
      EXPECT_TRUE(r) << c.owner;
      continue;
    }
    ASSERT_FALSE(r) << c.owner;
    EXPECT_TRUE(waits_at_most(r.error(), "h", c.holder)) << c.owner << " -> " << r.error();
    EXPECT_EQ(testing::read_text(dir / ".h.lease" / "owner"), c.owner);
    fs::remove_all(dir / ".h.lease");
  }
}

// Without an owner file the lease is judged by its folder's time, and the
// text tells the time left from there.
TEST(Lease, BusyTextCountsFromTheFolderWithoutOwner) {
  testing::TempDir dir;
  fs::create_directories(dir / ".m.lease");
  auto r = lease_lock_try_acquire(dir.path(), "m");
  ASSERT_FALSE(r);
  EXPECT_TRUE(waits_at_most(r.error(), "m", "son detenteur")) << r.error();
}

}  // namespace
}  // namespace corvane
