#include "budget/budget.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/lease.hpp"
#include "testing.hpp"

namespace corvane {

void PrintTo(const BudgetEntry& e, std::ostream* os) {
  *os << '{' << e.agent << ", " << (e.total ? std::to_string(*e.total) : "?") << ", " << e.spent << '}';
}

namespace {

using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BudgetTable, ReadingRules) {
  struct Case {
    const char* line;
    std::optional<BudgetEntry> row;
  };
  const Case cases[] = {
      {"fable\t?\t12", BudgetEntry{"fable", std::nullopt, 12}},
      {"fable\t-5\t3", BudgetEntry{"fable", std::nullopt, 3}},
      {"fable\t100\tx", BudgetEntry{"fable", 100, 0}},
      {"fable\t 100\t1", BudgetEntry{"fable", std::nullopt, 1}},
      {"fable\t1e3\t1", BudgetEntry{"fable", std::nullopt, 1}},
      {"fable\t+7\t+8\textra\tfields", BudgetEntry{"fable", 7, 8}},
      {" Fable \t18446744073709551615\t18446744073709551616", BudgetEntry{" Fable ", kMax, 0}},
      {"fable\t100", std::nullopt},
      {"fable", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rows = budget_parse(std::string(c.line) + "\n");
    if (c.row) {
      ASSERT_EQ(rows.size(), 1u) << c.line;
      EXPECT_EQ(rows[0], *c.row) << c.line;
    } else {
      EXPECT_TRUE(rows.empty()) << c.line;
    }
  }
}

TEST(BudgetTable, MissingDamagedAndCrlfFiles) {
  TempDir home;
  EXPECT_TRUE(budget_load(home.path()).empty());
  write_text(home / "budgets.tsv", "fable\t\xff\t1\n");
  EXPECT_TRUE(budget_load(home.path()).empty());  // not UTF-8

  write_text(home / "budgets.tsv", "fable\t10\t2\r\ncodex\t100\r\ngrok\t?\t5");
  const auto rows = budget_load(home.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (BudgetEntry{"grok", std::nullopt, 5}));
  // A change writes back LF only and drops the skipped line.
  ASSERT_TRUE(budget_add_spent(home.path(), "grok", 1));
  EXPECT_EQ(read_text(home / "budgets.tsv"), "fable\t10\t2\ngrok\t?\t6\n");
}

TEST(BudgetTable, DeclareAndAddTouchTheFirstExactRow) {
  TempDir home;
  write_text(home / "budgets.tsv", "fable\t?\t1\nFable\t5\t1\nfable\t9\t9\n");
  ASSERT_TRUE(budget_declare(home.path(), "fable", 100, 150));  // clamped to the ceiling
  ASSERT_TRUE(budget_add_spent(home.path(), "Fable", 2));
  EXPECT_EQ(read_text(home / "budgets.tsv"), "fable\t100\t100\nFable\t5\t3\nfable\t9\t9\n");

  ASSERT_TRUE(budget_declare(home.path(), "codex", 0, 42));
  ASSERT_TRUE(budget_add_spent(home.path(), "kimi", 7));
  const auto rows = budget_load(home.path());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3], (BudgetEntry{"codex", 0, 0}));
  EXPECT_EQ(rows[4], (BudgetEntry{"kimi", std::nullopt, 7}));

  // The sum stops at the top of the range instead of wrapping.
  ASSERT_TRUE(budget_add_spent(home.path(), "kimi", kMax - 3));
  ASSERT_TRUE(budget_add_spent(home.path(), "kimi", 10));
  EXPECT_EQ(budget_load(home.path())[4].spent, kMax);

  ASSERT_TRUE(budget_save(home.path(), {{"a", 1, 0}}));
  EXPECT_EQ(read_text(home / "budgets.tsv"), "a\t1\t0\n");
  // No temporary file or lease folder is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(BudgetTable, FailedWriteIsReportedAndKeepsTheTable) {
  TempDir home;
  ASSERT_TRUE(budget_declare(home.path(), "fable", 10, 1));
  // A folder in the way of the file's name: the replace fails.
  TempDir other;
  std::filesystem::create_directories(other / "budgets.tsv" / "x");
  auto result = budget_add_spent(other.path(), "fable", 1);
  EXPECT_FALSE(result);
  EXPECT_EQ(read_text(home / "budgets.tsv"), "fable\t10\t1\n");
}

// Several processes, each with several threads, add to shared rows at once:
// every single addition must be in the final table.
TEST(BudgetTable, ConcurrentProcessesAndThreadsLoseNoUpdate) {
  TempDir home;
  ASSERT_TRUE(budget_declare(home.path(), "fable", 1000000, 0));
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kAdds = 12;
  auto work = [&](int worker) {
    std::vector<std::thread> threads;
    bool ok = true;
    std::mutex ok_mutex;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kAdds; ++i) {
          const std::string agent = (i % 2 == 0) ? "fable" : "w" + std::to_string(worker);
          auto r = budget_add_spent(home.path(), agent, 1 + t);
          if (!r) {
            std::lock_guard lock(ok_mutex);
            ok = false;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 1; p <= kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(work(p) ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_TRUE(work(0));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Per worker and thread t: kAdds/2 additions of (1 + t) to each of its two rows.
  const std::uint64_t per_row = (kAdds / 2) * (1 + 2 + 3);
  const auto rows = budget_load(home.path());
  ASSERT_EQ(rows.size(), 1u + kProcesses + 1);
  EXPECT_EQ(rows[0], (BudgetEntry{"fable", 1000000, per_row * (kProcesses + 1)}));
  for (const auto& row : rows) {
    if (row.agent != "fable") {
      EXPECT_EQ(row.spent, per_row) << row.agent;
    }
  }
}

// Without RENAME_NOREPLACE (renameat2 answers EINVAL, as on NFS) the
// table's lease is taken in place. The first of three updates stands still
// for 5 s right after making the lease folder: the two others take the
// lease over meanwhile, and still every update is in the table.
TEST(BudgetTable, WithoutNoReplaceAnUpdateStalledInTheLeaseLosesNothing) {
  TempDir home;
  const auto made = home / "made";
  const auto others_done = home / "others-done";
  auto update = [&](std::uint64_t amount, bool stalled) {
    return [&, amount, stalled] {
      if (!testing::deny_rename_noreplace()) return 3;
      bool once = false;
      if (stalled) {
        lease_set_pause_after_folder_made([&] {
          if (std::exchange(once, true)) return;
          write_text(made, "");
          std::this_thread::sleep_for(std::chrono::seconds(5));
          // Then past the others' turns, whatever the machine's pace.
          (void)testing::wait_until([&] { return std::filesystem::exists(others_done); }, std::chrono::seconds(60));
        });
      }
      auto added = budget_add_spent(home.path(), "fable", amount);
      if (!added) write_text(home / fmt::format("failed-{}", amount), added.error().display());
      return added ? 0 : 1;
    };
  };
  const int first = testing::start_child(update(1, true));
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(made); }, std::chrono::seconds(60)));
  const int second = testing::start_child(update(10, false));
  const int third = testing::start_child(update(100, false));
  EXPECT_EQ(testing::wait_child(second, std::chrono::seconds(60)), 0) << read_text(home / "failed-10");
  EXPECT_EQ(testing::wait_child(third, std::chrono::seconds(60)), 0) << read_text(home / "failed-100");
  write_text(others_done, "");
  EXPECT_EQ(testing::wait_child(first, std::chrono::seconds(60)), 0) << read_text(home / "failed-1");
  const auto rows = budget_load(home.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (BudgetEntry{"fable", std::nullopt, 111}));
}

}  // namespace
}  // namespace corvane
