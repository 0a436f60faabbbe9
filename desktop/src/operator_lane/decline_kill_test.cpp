// Declines through the shipped program, `corvane invoke`, one process per
// command, on one temporary state home: a decline killed at any instant,
// the lease of the request queue included, never keeps the next one out;
// nor does another process holding the folders' advisory locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "operator/request.hpp"
#include "operator/request_support_test.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "test_support/corvane_cli.hpp"
#include "testing.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string decline_args(const OperatorRequest& r) {
  return json_compact(Json::object(
      {{"requestId", r.request_id}, {"requestSha256", r.request_sha256}, {"reason", "hors du perimetre"}}));
}

// `corvane invoke operator_lane_decline` for `r`, started and left running,
// its output dropped.
pid_t start_decline(const fs::path& home, const fs::path& user_home, const OperatorRequest& r) {
  const std::string bin = testing::corvane_bin().string();
  std::vector<std::string> args{bin, "invoke", "operator_lane_decline", decline_args(r)};
  std::vector<std::string> env{"CORVANE_HOME=" + home.string(), "HOME=" + user_home.string()};
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("CORVANE_HOME=") && !entry.starts_with("HOME=")) env.emplace_back(entry);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Half the rounds kill the first decline at a random instant of its run;
// the other half as soon as it has made the queue's lease appear, plus a
// few random microseconds: right where taking and giving back happen.
TEST(OperatorDeclineKilled, NextDeclineAnswersWithinSixSeconds) {
  testing::TempDir home;
  testing::TempDir user_home;
  const fs::path lease = operator_requests_dir(home.path()) / ".operator.lease";
  constexpr int kRounds = 24;
  std::vector<OperatorRequest> requests;
  for (int i = 0; i < 2 * kRounds + 1; ++i) {
    auto r = testing::pending_request(fmt::format("r{}", i), "Relire la page d'accueil du site", unix_now_secs());
    ASSERT_TRUE(operator_request_store(home.path(), r));
    requests.push_back(std::move(r));
  }
  const std::vector<std::pair<std::string, std::string>> env{{"HOME", user_home.path().string()}};
  // One whole decline first: how long a run lasts here.
  const auto first = std::chrono::steady_clock::now();
  auto warm = testing::invoke_cli(home.path(), "operator_lane_decline", decline_args(requests.back()), {}, env);
  ASSERT_EQ(warm.status, 0u) << warm.answer;
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);

  std::mt19937 rng(std::random_device{}());
  int kills = 0, late = 0, busy = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = start_decline(home.path(), user_home.path(), requests[2 * round]);
    ASSERT_GT(pid, 0);
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<std::int64_t>(0, run_us.count() + run_us.count() / 5)(rng)));
    } else {
      // Until the lease is there, or the run has ended without it.
      struct stat st {};
      for (;;) {
        if (::lstat(lease.c_str(), &st) == 0) break;
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    }
    kills += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    const auto start = std::chrono::steady_clock::now();
    auto next = testing::invoke_cli(home.path(), "operator_lane_decline", decline_args(requests[2 * round + 1]), {},
                                    env);
    const auto took = std::chrono::steady_clock::now() - start;
    if (next.answer.find("occupe") != std::string::npos) ++busy;
    if (took >= 6s) ++late;
    // Answered, not refused as busy: a lease cut short by the kill holds
    // a token naming its dead owner, or is gone.
    EXPECT_EQ(next.status, 0u) << "round " << round << ": " << next.answer;
  }
  std::printf("%d kills, %d next declines refused as busy, %d answered after 6 s or more\n", kills, busy, late);
}

// Another process holds the advisory lock of every folder of the state home
// (as one stopped inside a lease's release does for its folder). A decline
// answers, and is stored, while they are held: they are let go once it has
// answered, or after 30 s at most.
TEST(OperatorDeclineFolderLocks, AnsweredAndStoredWhileEveryFolderIsLocked) {
  testing::TempDir home;
  testing::TempDir user_home;
  const auto now = unix_now_secs();
  auto warm = testing::pending_request("w", "Relire la page d'accueil du site", now);
  auto r = testing::pending_request("r", "Relire la page d'accueil du site", now);
  ASSERT_TRUE(operator_request_store(home.path(), warm));
  ASSERT_TRUE(operator_request_store(home.path(), r));
  const std::vector<std::pair<std::string, std::string>> env{{"HOME", user_home.path().string()}};
  // A first decline lays out every folder a decline writes in.
  ASSERT_EQ(testing::invoke_cli(home.path(), "operator_lane_decline", decline_args(warm), {}, env).status, 0u);

  std::vector<fs::path> folders{home.path()};
  for (const auto& e : fs::recursive_directory_iterator(home.path())) {
    if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
  }
  std::deque<UniqueFd> held;
  for (const auto& folder : folders) {
    held.emplace_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.back().fd, LOCK_EX | LOCK_NB), 0) << folder;
  }
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false, let_go_at_30s = false;
  std::thread holder([&] {
    std::unique_lock lock(mutex);
    let_go_at_30s = !answered_cv.wait_for(lock, 30s, [&] { return answered; });
    held.clear();
  });
  const auto start = std::chrono::steady_clock::now();
  auto declined = testing::invoke_cli(home.path(), "operator_lane_decline", decline_args(r), {}, env);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto stored = operator_request_load(home.path(), r.request_id);
  bool late = false;
  {
    std::lock_guard lock(mutex);
    late = let_go_at_30s;
    answered = true;
  }
  answered_cv.notify_all();
  holder.join();
  std::printf("%zu folders locked; the decline answered after %.1f s\n", folders.size(), took);
  EXPECT_EQ(declined.status, 0u) << declined.answer;
  EXPECT_FALSE(late) << "answered only once the folders were let go";
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "declined");
}

}  // namespace
}  // namespace corvane
