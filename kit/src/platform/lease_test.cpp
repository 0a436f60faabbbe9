#include "platform/lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <thread>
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
    EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{".events.lease"});
  }
  // Nothing left beside it either: no folder on its way in or out.
  EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{});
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
  // Someone else's file inside: the folder is not taken down, and keeps its
  // owner file, so it never stands without one.
  EXPECT_EQ(r.error(), fmt::format("verrou inter-processus k occupe; verrou abandonne impossible a retirer ({})",
                                   (dir / ".k.lease").string()));
  EXPECT_EQ(testing::read_text(dir / ".k.lease" / "other"), "x");
  EXPECT_EQ(testing::read_text(dir / ".k.lease" / "owner"), "100:1:1");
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

// Sets an entry's own change time `secs` seconds back from now.
void set_back(const fs::path& path, int secs) {
  const auto then = static_cast<time_t>(unix_now_secs()) - secs;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// An older holder or an outside peer makes the lease folder first and writes
// its token after: killed in between, it leaves a lease without a token (no
// owner file, or an empty one). Nothing writes it any more after a few
// seconds, so it is taken over then, within one contender's wait, and never
// before: a live writer is between two system calls.
TEST(Lease, LeaseWithoutATokenIsTakenOverWithinTheWait) {
  struct Case {
    const char* what;
    bool owner_file;  // an empty one
    bool old;         // unchanged for 10 s
  };
  for (const auto& c : {Case{"no owner file, old", false, true}, Case{"empty owner file, old", true, true},
                        Case{"no owner file, fresh", false, false}, Case{"empty owner file, fresh", true, false}}) {
    testing::TempDir dir;
    fs::create_directories(dir / ".o.lease");
    if (c.owner_file) testing::write_text(dir / ".o.lease" / "owner", "");
    if (c.old) {
      if (c.owner_file) set_back(dir / ".o.lease" / "owner", 10);
      set_back(dir / ".o.lease", 10);
      auto taken = lease_lock_try_acquire(dir.path(), "o");
      ASSERT_TRUE(taken) << c.what << ": " << taken.error();
      EXPECT_EQ(testing::read_text(dir / ".o.lease" / "owner"), taken->token()) << c.what;
      continue;
    }
    auto busy = lease_lock_try_acquire(dir.path(), "o");
    ASSERT_FALSE(busy) << c.what;
    const std::string head = "verrou inter-processus o occupe; libre des que son detenteur a fini, au plus tard dans ";
    EXPECT_TRUE(busy.error() == head + "1 s" || busy.error() == head + "2 s" || busy.error() == head + "3 s")
        << c.what << ": " << busy.error();
    // The waiting taker gets it once those seconds have passed.
    auto taken = lease_lock_acquire(dir.path(), "o");
    ASSERT_TRUE(taken) << c.what << ": " << taken.error();
    EXPECT_EQ(testing::read_text(dir / ".o.lease" / "owner"), taken->token()) << c.what;
  }
}

// What a contender killed on its way in (its folder made, the token written
// or not, never moved into place) or out (the lease moved aside, not yet
// removed) leaves beside the lease: it never stands in anyone's way, and the
// next taker removes it once its owner is proven gone or it is old enough
// that no live contender can still be using it.
TEST(Lease, LeftoversOfKilledContendersBlockNobodyAndAreSwept) {
  const std::string dead = dead_owner_token();
  std::string mine;
  {
    testing::TempDir dir;
    auto g = lease_lock_acquire(dir.path(), "mine");
    ASSERT_TRUE(g);
    mine = g->token();
  }
  const std::string old_style = fmt::format("{}:1:1", unix_now_secs());
  // Its name starts with the pid of the process that made it.
  const std::string dead_pid = pieces_of(dead)[1];
  const std::string my_pid = std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> owner;  // nullopt: no owner file
    int age_secs;
    bool swept;
  };
  const std::vector<Case> cases{
      {"token of a dead owner", ".x.lease.4242.17.tmp", dead, 0, true},
      {"no owner file, old, its maker alive", ".x.lease." + my_pid + ".18.tmp", std::nullopt, 10, true},
      {"empty owner file, old, its maker alive", ".x.lease." + my_pid + ".19.tmp", "", 10, true},
      {"three-number token, older than the stale time", ".x.lease.4242.20.tmp", "100:1:1", 400, true},
      {"no owner file, fresh, its maker gone", ".x.lease." + dead_pid + ".26.tmp", std::nullopt, 0, true},
      {"empty owner file, fresh, its maker gone", ".x.lease." + dead_pid + ".27.tmp", "", 0, true},
      {"no owner file, fresh, its maker alive: writing it", ".x.lease." + my_pid + ".21.tmp", std::nullopt, 0,
       false},
      {"empty owner file, fresh, its maker alive", ".x.lease." + my_pid + ".28.tmp", "", 0, false},
      {"token of a live owner", ".x.lease.4242.22.tmp", mine, 0, false},
      {"three-number token, fresh", ".x.lease.4242.23.tmp", old_style, 0, false},
      {"another lease's leftover", ".x-y.lease.4242.24.tmp", dead, 0, false},
      {"not a leftover name", ".x.lease.4242.25", dead, 0, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path leftover = dir / c.name;
    fs::create_directories(leftover);
    if (c.owner) {
      testing::write_text(leftover / "owner", *c.owner);
      if (c.age_secs) set_back(leftover / "owner", c.age_secs);
    }
    if (c.age_secs) set_back(leftover, c.age_secs);
    {
      auto taken = lease_lock_try_acquire(dir.path(), "x");
      ASSERT_TRUE(taken) << c.what << ": " << taken.error();
    }
    EXPECT_EQ(fs::exists(leftover), !c.swept) << c.what;
    std::set<std::string> expected;
    if (!c.swept) expected.insert(c.name);
    EXPECT_EQ(testing::entry_names(dir.path()), expected) << c.what;
  }
}

// Leftovers sit next to the very folders that are listed for records: their
// names are dot names ending in ".tmp", and the lease's own stays as it was.
TEST(Lease, LeftoverNamesAreHiddenTemporaries) {
  testing::TempDir dir;
  fs::create_directories(dir / ".x.lease.4242.17.tmp");
  testing::write_text(dir / ".x.lease.4242.17.tmp" / "owner", dead_owner_token());
  auto held = lease_lock_acquire(dir.path(), "x");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->lease_dir(), dir / ".x.lease");
  EXPECT_EQ(held->owner_file(), dir / ".x.lease" / "owner");
  EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{".x.lease"});
}

// A process taking and giving back the lease in a loop, killed at random
// instants: whatever it leaves at the lease's name holds a token that names
// it, now gone, so the next taker gets the lease at once; what it leaves
// beside the lease blocks nobody and is swept by later takers.
TEST(Lease, KilledAtAnyInstantItNeverLeavesALeaseWithoutAProvableOwner) {
  testing::TempDir dir;
  const fs::path lease = dir / ".k.lease";
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 4000);
  constexpr int kRounds = 200;
  int left_held = 0, most_leftovers = 0;
  // Leftovers beside the lease: all of them, and those that hold a token.
  auto leftovers = [&](bool with_token) {
    int n = 0;
    for (const auto& name : testing::entry_names(dir.path())) {
      if (!name.starts_with(".k.lease.")) continue;
      std::error_code ec;
      n += !with_token || fs::file_size(dir / name / "owner", ec) > 0 ? 1 : 0;
    }
    return n;
  };
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Once a first round is done, the leftovers of earlier children are swept.
      if (!lease_lock_acquire(dir.path(), "k")) ::_exit(3);
      (void)!::write(ready[1], "1", 1);
      for (;;) {
        if (!lease_lock_acquire(dir.path(), "k")) ::_exit(3);
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child failed to take the lease";

    if (fs::exists(fs::symlink_status(lease))) {
      ++left_held;
      ASSERT_TRUE(lease_holder_gone(dir.path(), "k")) << "round " << round << ": a lease without a provable owner";
    }
    // The child swept those of the children before it: what holds a token
    // can only be its own.
    EXPECT_LE(leftovers(true), 1) << "round " << round;
    most_leftovers = std::max(most_leftovers, leftovers(false));
    auto taken = lease_lock_try_acquire(dir.path(), "k");
    ASSERT_TRUE(taken) << "round " << round << ": " << taken.error();
  }
  std::printf("%d kills, %d left the lease held by the dead child, at most %d leftovers beside it\n", kRounds,
              left_held, most_leftovers);
  // Those without a token (killed between making the folder and writing
  // it) wait out their few seconds, then go like the others.
  for (const auto& name : testing::entry_names(dir.path())) set_back(dir / name, 10);
  const pid_t last = ::fork();
  ASSERT_GE(last, 0);
  if (last == 0) {
    const bool taken = lease_lock_try_acquire(dir.path(), "k").has_value();  // and given back
    ::_exit(taken ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(last, &status, 0), last);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::entry_names(dir.path()), std::set<std::string>{});
}

// Another process holding a folder's advisory lock, then stopped there as by
// Ctrl-Z; killed at the end.
class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const fs::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::raise(SIGSTOP);
    }
    ::close(ready[1]);
    char c = 0;
    holding_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~StoppedLockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// A process stopped while it holds the lease folder's parent lock (in its
// own release, or breaking a lease) keeps nobody waiting past a lease's own
// wait. A release still takes down its own lease, and only its own; a
// breaker leaves the stale lease as it is and answers busy.
TEST(Lease, AFolderLockHeldByAStoppedProcessIsWaitedForOnlySoLong) {
  testing::TempDir dir;
  auto mine = lease_lock_acquire(dir.path(), "mine");
  auto first = lease_lock_acquire(dir.path(), "taken");
  ASSERT_TRUE(mine && first);
  testing::write_text(dir / ".taken.lease" / "owner", "100:1:1");  // made stale
  auto second = lease_lock_acquire(dir.path(), "taken");
  ASSERT_TRUE(second);
  fs::create_directories(dir / ".stale.lease");
  testing::write_text(dir / ".stale.lease" / "owner", "100:1:1");

  StoppedLockHolder holder(dir.path());
  ASSERT_TRUE(holder.holding());
  // Each in a child of its own, whose end is waited for with a bound: before,
  // each waited for the lock for as long as it was held.
  const auto ended = [](const std::function<int()>& body) { return testing::run_in_child(body, 60s); };
  // The release of a guard whose lease was broken and taken by another.
  EXPECT_EQ(ended([&] {
              first = std::unexpected(std::string("dropped"));
              return 0;
            }),
            0);
  EXPECT_EQ(testing::read_text(dir / ".taken.lease" / "owner"), second->token());
  EXPECT_EQ(ended([&] {
              mine = std::unexpected(std::string("dropped"));
              return 0;
            }),
            0);
  EXPECT_FALSE(fs::exists(dir / ".mine.lease"));

  const std::string busy = fmt::format("verrou inter-processus stale occupe; verrou abandonne impossible a retirer ({})",
                                       (dir / ".stale.lease").string());
  const auto answered = dir / "answer";
  for (const bool once : {false, true}) {
    EXPECT_EQ(ended([&] {
                auto r = once ? lease_lock_try_acquire(dir.path(), "stale") : lease_lock_acquire(dir.path(), "stale");
                testing::write_text(answered, r ? std::string("held") : r.error());
                return 0;
              }),
              0)
        << once;
    EXPECT_EQ(testing::read_text(answered), busy) << once;
    EXPECT_EQ(testing::read_text(dir / ".stale.lease" / "owner"), "100:1:1") << once;
  }
}

// On a file system without RENAME_NOREPLACE (renameat2 answers EINVAL, as
// on NFS) a taker makes the lease folder in place, then writes its token.
// One that stands still in between longer than a lease without a token is
// kept is taken over; it must then remove nothing of the next holder's.
TEST(Lease, WithoutNoReplaceATakerOvertakenWhileStillRemovesNothing) {
  testing::TempDir dir;
  const fs::path lease = dir / ".n.lease";
  const fs::path next_token = dir / "next-token";
  const fs::path stalled_answer = dir / "stalled-answer";
  const fs::path made = dir / "made";
  const fs::path release_next = dir / "release-next";
  // The stalled taker stands still until the next one holds the lease.
  const pid_t stalled = ::fork();
  ASSERT_GE(stalled, 0);
  if (stalled == 0) {
    if (!testing::deny_rename_noreplace()) ::_exit(3);
    lease_set_pause_after_folder_made([&] {
      testing::write_text(made, "");
      (void)testing::wait_until([&] { return fs::exists(next_token); }, 60s);
    });
    auto r = lease_lock_acquire(dir.path(), "n");
    testing::write_text(stalled_answer, r ? std::string("held") : r.error());
    ::_exit(0);
  }
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(made); }, 60s));
  const pid_t next = ::fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    if (!testing::deny_rename_noreplace()) ::_exit(3);
    auto g = lease_lock_acquire(dir.path(), "n");
    if (!g) ::_exit(4);
    testing::write_text(next_token, g->token());
    (void)testing::wait_until([&] { return fs::exists(release_next); }, 60s);
    const int whole = testing::read_text(g->owner_file()) == g->token() ? 0 : 5;
    g = std::unexpected(std::string("released"));
    ::_exit(whole);
  }
  // Once the stalled taker has gone on and given up, the next holder's lease
  // is whole.
  int status = 0;
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(stalled, &status, WNOHANG) == stalled; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(next_token));
  EXPECT_TRUE(testing::read_text(stalled_answer).starts_with("verrou inter-processus n occupe"))
      << testing::read_text(stalled_answer);
  EXPECT_EQ(testing::read_text(lease / "owner"), testing::read_text(next_token));
  testing::write_text(release_next, "");
  ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(next, &status, WNOHANG) == next; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(lease));
}

// A live lease stands while its holder lives, however old: taken again by
// no one, this process included, and shown as held with the holder's pid.
// Once given back it is free.
TEST(LiveLease, HeldWhileItsHolderLivesHoweverOld) {
  testing::TempDir dir;
  const auto lease = dir / ".claim.lease";
  const auto mine = fmt::format("le processus {}", ::getpid());
  {
    auto held = lease_live_try_acquire(dir.path(), "claim");
    ASSERT_TRUE(held) << held.error();
    auto pieces = pieces_of(held->token());
    ASSERT_EQ(pieces.size(), 6u);
    pieces[0] = "100";  // long past the age rule
    testing::write_text(lease / "owner", joined(pieces));
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto holder = lease_live_holder(dir.path(), "claim");
      ASSERT_TRUE(holder);
      EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));
      auto again = lease_live_try_acquire(dir.path(), "claim");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), fmt::format("verrou inter-processus claim occupe; libre des que {} a fini", mine));
    }
    EXPECT_EQ(testing::read_text(lease / "owner"), joined(pieces));
    // The same lease taken as a timed one keeps its age rule.
    auto timed = lease_lock_try_acquire(dir.path(), "claim");
    ASSERT_TRUE(timed) << timed.error();
    EXPECT_EQ(testing::read_text(lease / "owner"), timed->token());
  }
  EXPECT_FALSE(fs::exists(lease));
  EXPECT_FALSE(lease_live_holder(dir.path(), "claim"));
  auto free = lease_live_try_acquire(dir.path(), "claim");
  EXPECT_TRUE(free) << free.error();
}

// Held by another process: busy while it lives, even with a token long past
// the age rule; killed, its lease is taken at once, already before it is
// reaped.
TEST(LiveLease, HolderKilledLeavesItAtOnce) {
  testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto g = lease_live_try_acquire(dir.path(), "claim");
    const char c = g ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, '1');
  const auto owner = dir / ".claim.lease" / "owner";
  auto pieces = pieces_of(testing::read_text(owner));
  ASSERT_EQ(pieces.size(), 6u);
  pieces[0] = "100";
  testing::write_text(owner, joined(pieces));

  const auto holder = lease_live_holder(dir.path(), "claim");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(pid));
  auto busy = lease_live_try_acquire(dir.path(), "claim");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(),
            fmt::format("verrou inter-processus claim occupe; libre des que le processus {} a fini", pid));
  EXPECT_EQ(testing::read_text(owner), joined(pieces));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not reaped
  EXPECT_FALSE(lease_live_holder(dir.path(), "claim"));
  auto taken = lease_live_try_acquire(dir.path(), "claim");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(testing::read_text(owner), taken->token());
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A holder that cannot be judged, or a lease without a token, keeps the age
// rule of a timed lease under the live one: held while young, with the pid
// its token names, broken once old.
// A removal takes a lease only from a holder proven gone, with what its
// killed contenders left beside it; a living holder (this process), one that
// cannot be judged and a lease without a token keep it, however old.
TEST(LiveLease, RemovedOnlyWhenItsHolderIsProvenGone) {
  auto dead = pieces_of(dead_owner_token());
  ASSERT_EQ(dead.size(), 6u);
  auto other_boot = dead;
  other_boot[5] = "00000000-0000-0000-0000-000000000000";
  struct Case {
    const char* what;
    std::optional<std::string> owner;  // none: no owner file
    bool removed;
  };
  const std::vector<Case> cases{
      {"holder gone", joined(dead), true},
      {"three pieces, old", std::string("100:4242:17"), false},
      {"another boot, old", "100:" + joined(std::vector(other_boot.begin() + 1, other_boot.end())), false},
      {"no token, old", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto lease = dir / ".claim.lease";
    fs::create_directories(lease);
    if (c.owner) testing::write_text(lease / "owner", *c.owner);
    set_back(lease, 400);
    const auto leftover = dir / fmt::format(".claim.lease.{}.1.tmp", dead[1]);
    fs::create_directories(leftover);
    testing::write_text(leftover / "owner", joined(dead));
    EXPECT_EQ(lease_remove_if_holder_gone(dir.path(), "claim"), c.removed) << c.what;
    EXPECT_EQ(fs::exists(lease), !c.removed) << c.what;
    EXPECT_FALSE(fs::exists(leftover)) << c.what;
  }

  testing::TempDir dir;
  auto held = lease_live_try_acquire(dir.path(), "claim");
  ASSERT_TRUE(held) << held.error();
  auto mine = pieces_of(held->token());
  mine[0] = "100";
  testing::write_text(dir / ".claim.lease" / "owner", joined(mine));
  EXPECT_FALSE(lease_remove_if_holder_gone(dir.path(), "claim"));
  EXPECT_EQ(testing::read_text(dir / ".claim.lease" / "owner"), joined(mine));
  EXPECT_FALSE(lease_remove_if_holder_gone(dir.path(), "a.b"));
}

TEST(LiveLease, UnjudgedHoldersKeepTheAgeRule) {
  auto dead = pieces_of(dead_owner_token());
  ASSERT_EQ(dead.size(), 6u);
  const std::string now = std::to_string(unix_now_secs());
  auto other_boot = dead;
  other_boot[0] = now;
  other_boot[5] = "00000000-0000-0000-0000-000000000000";
  struct Case {
    const char* what;
    std::optional<std::string> owner;  // none: no owner file
    int folder_age_secs;
    bool held;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases{
      {"three pieces, fresh", now + ":4242:17", 0, true, 4242},
      {"three pieces, old", std::string("100:4242:17"), 0, false, std::nullopt},
      {"another boot, fresh", joined(other_boot), 0, true, static_cast<std::uint32_t>(std::stoul(dead[1]))},
      {"another boot, old", "100:" + joined(std::vector(other_boot.begin() + 1, other_boot.end())), 0, false,
       std::nullopt},
      {"dead holder, fresh", now + ":" + joined(std::vector(dead.begin() + 1, dead.end())), 0, false, std::nullopt},
      {"no token, fresh", std::nullopt, 0, true, std::nullopt},
      {"no token, old", std::nullopt, 10, false, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto lease = dir / ".claim.lease";
    fs::create_directories(lease);
    if (c.owner) testing::write_text(lease / "owner", *c.owner);
    if (c.folder_age_secs) set_back(lease, c.folder_age_secs);
    const auto holder = lease_live_holder(dir.path(), "claim");
    ASSERT_EQ(holder.has_value(), c.held) << c.what;
    if (holder) {
      EXPECT_EQ(holder->pid, c.pid) << c.what;
    }
    auto r = lease_live_try_acquire(dir.path(), "claim");
    EXPECT_EQ(r.has_value(), !c.held) << c.what;
    if (r) {
      EXPECT_EQ(testing::read_text(lease / "owner"), r->token()) << c.what;
    }
  }
  testing::TempDir dir;
  EXPECT_FALSE(lease_live_holder(dir.path(), "a.b"));
  auto bad = lease_live_try_acquire(dir.path(), "a.b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "nom de verrou inter-processus invalide");
}

}  // namespace
}  // namespace corvane
