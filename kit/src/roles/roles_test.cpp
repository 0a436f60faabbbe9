/*
 * Pins the behaviour of the role ledger: names and text parsing first, then counting and ranking
 * on rows in memory, then whole files, and last updates from several processes at once. The file
 * tests work in temporary folders of their own, so the tests share no state and can run in any
 * order.
 */
#include "roles/roles.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace corvane {

// GoogleTest finds this by argument-dependent lookup. It has to stay in the namespace of
// RoleLedgerRow; the lookup would not find it in the unnamed namespace below.
void PrintTo(const RoleLedgerRow& r, std::ostream* os) {
  *os << '{' << r.agent << ", " << agent_role_name(r.role) << ", " << r.runs << ", " << r.wins << '}';
}

namespace {

using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;
using R = AgentRole;

TEST(RoleLedger, RoleVocabulary) {
  const char* names[] = {"reasoner", "coder", "researcher", "verifier", "bulk", "proposer", "critic", "synthesizer"};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto role = agent_role_parse(names[i]);
    ASSERT_TRUE(role) << names[i];
    // Ties each name to the numeric value of its enumerator, so the array above must follow the
    // declaration order of AgentRole.
    EXPECT_EQ(static_cast<std::size_t>(*role), i);
    EXPECT_EQ(agent_role_name(*role), names[i]);
  }
  for (const char* bad : {"Coder", " coder", "coder ", "", "judge"}) EXPECT_FALSE(agent_role_parse(bad)) << bad;
}

TEST(RoleLedger, ReadingRules) {
  const auto rows = roles_parse_ledger(
      "fable\tCoder\t3\t1\n"           // role names are lower case
      "fable\tcoder\t3\n"              // three fields
      "fable\tcoder\tx\t2\r\n"         // bad runs read as 0
      "qwen\tcritic\t+4\t9\textra\n"   // wins may exceed runs; extra fields ignored
      "phi\tbulk\t4294967296\t4294967295\n"
      "\n"
      "mistral\tverifier\t1\t1");
  // Three lines drop out: the capitalised role, the one with three fields and the blank one.
  // 4294967296 is one more than 32 bits hold and reads as 0, while 4294967295 just fits. The
  // carriage return after the 2 does not spoil that count, and the last row needs no newline.
  EXPECT_EQ(rows, (std::vector<RoleLedgerRow>{{"fable", R::Coder, 0, 2},
                                              {"qwen", R::Critic, 4, 9},
                                              {"phi", R::Bulk, 0, 4294967295u},
                                              {"mistral", R::Verifier, 1, 1}}));
}

TEST(RoleLedger, RecordAndChooseTheBest) {
  std::vector<RoleLedgerRow> rows{{"fable", R::Coder, 0, 2}};
  EXPECT_FALSE(roles_best_agent_for(rows, R::Coder));  // zero runs never count
  roles_record_outcome(rows, "qwen", R::Coder, true);
  roles_record_outcome(rows, "phi", R::Critic, false);
  roles_record_outcome(rows, "qwen", R::Coder, false);
  EXPECT_EQ(rows, (std::vector<RoleLedgerRow>{
                      {"fable", R::Coder, 0, 2}, {"qwen", R::Coder, 2, 1}, {"phi", R::Critic, 1, 0}}));

  // Both agents stand at one half, 2/4 and 1/2. Swapping the rows swaps the winner, so position
  // breaks the tie, not the name or the number of runs.
  const std::vector<RoleLedgerRow> ab{{"A", R::Coder, 4, 2}, {"B", R::Coder, 2, 1}};
  const std::vector<RoleLedgerRow> ba{{"B", R::Coder, 2, 1}, {"A", R::Coder, 4, 2}};
  EXPECT_EQ(roles_best_agent_for(ab, R::Coder), "B");
  EXPECT_EQ(roles_best_agent_for(ba, R::Coder), "A");
  EXPECT_EQ(roles_best_agent_for({{"A", R::Coder, 4, 1}, {"B", R::Coder, 4, 3}, {"C", R::Coder, 4, 2}}, R::Coder),
            "B");
  EXPECT_FALSE(roles_best_agent_for(ab, R::Critic));

  std::vector<RoleLedgerRow> full{{"x", R::Bulk, 4294967295u, 4294967295u}};
  roles_record_outcome(full, "x", R::Bulk, true);
  EXPECT_EQ(full[0].runs, 4294967295u);
  EXPECT_EQ(full[0].wins, 4294967295u);
}

TEST(RoleLedger, SaveAndLoadFiles) {
  TempDir home;
  EXPECT_TRUE(roles_load_ledger(home.path()).empty());
  // The first line is valid by itself, yet one byte that UTF-8 never uses empties the whole
  // ledger, not just its own line.
  write_text(home / "ledger.tsv", "a\tcoder\t1\t1\n\xff\n");
  EXPECT_TRUE(roles_load_ledger(home.path()).empty());  // not UTF-8

  write_text(home / "ledger.tsv", "a\tcoder\t1\t1\r\nskipped line\nb\tcoder\t1\n");
  ASSERT_TRUE(roles_update_ledger(home.path(), [](auto& rows) { roles_record_outcome(rows, "a", R::Coder, false); }));
  // Saving writes only what was parsed, so an update drops the two malformed lines for good and
  // turns the CRLF ending into a plain newline.
  EXPECT_EQ(read_text(home / "ledger.tsv"), "a\tcoder\t2\t1\n");
  ASSERT_TRUE(roles_save_ledger({{"z", R::Synthesizer, 3, 0}}, home.path()));
  EXPECT_EQ(read_text(home / "ledger.tsv"), "z\tsynthesizer\t3\t0\n");

  TempDir blocked;
  std::filesystem::create_directories(blocked / "ledger.tsv" / "x");
  EXPECT_FALSE(roles_save_ledger({}, blocked.path()));
}

TEST(RoleLedger, ConcurrentProcessesAndThreadsLoseNoUpdate) {
  TempDir home;
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kRuns = 10;
  auto work = [&] {
    std::vector<std::thread> threads;
    std::atomic<bool> ok = true;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; ++i) {
          auto r = roles_update_ledger(home.path(), [&](auto& rows) {
            roles_record_outcome(rows, "arena", R::Coder, (i + t) % 2 == 0);
          });
          if (!r) ok = false;
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without unwinding, so the destructor of `home` and the remaining tests
    // are left to the parent.
    if (pid == 0) ::_exit(work() ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_TRUE(work());
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto rows = roles_load_ledger(home.path());
  ASSERT_EQ(rows.size(), 1u);
  // Four processes, the parent included, times 3 threads times 10 runs make 120; a single lost
  // update would leave fewer.
  const std::uint32_t total = (kProcesses + 1) * kThreads * kRuns;
  // Threads 0 and 2 win on even i (5 each), thread 1 on odd i (5).
  EXPECT_EQ(rows[0], (RoleLedgerRow{"arena", R::Coder, total, total / 2}));
}

}  // namespace
}  // namespace corvane
