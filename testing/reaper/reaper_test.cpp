// The test reaper ends everything a failing or stuck test started: private
// tmux servers that detached themselves, client doubles in sessions of their
// own and browsers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing.hpp"

namespace corvane::testing {
namespace {

struct ReaperRun {
  int status = -1;  // exit status of the reaper
  bool ready = false;
};

// Runs the reaper on `command` with the probe's variables and a mark that
// every process it starts inherits.
ReaperRun run_reaper(const std::vector<std::string>& command, const TempDir& dir, const std::string& mode,
               const std::string& mark, double deadline) {
  std::vector<std::string> args{CORVANE_TEST_REAPER};
  if (deadline > 0) args.push_back("--deadline=" + std::to_string(deadline));
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("CORVANE_REAPER_PROBE_DIR", dir.path().c_str(), 1);
    setenv("CORVANE_REAPER_PROBE_MODE", mode.c_str(), 1);
    setenv("CORVANE_REAPER_MARK", mark.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The probe's output is its own; the check reads statuses and /proc.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::filesystem::exists(dir / "ready")};
}

bool tmux_server_alive(const TempDir& dir) {
  const std::string command = "tmux -S '" + (dir / "tmux.sock").string() + "' has-session 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

std::string fresh_mark() { return std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()); }

// Runs `probe` ("gtest" or "page") in `mode` ("fail" or "hang") under the
// reaper and checks that nothing it started is left.
void expect_nothing_left(const std::string& probe, const std::string& mode) {
  std::vector<std::string> command;
  if (probe == "page") {
    if (std::string(CORVANE_NODE).empty()) GTEST_SKIP() << "node is missing";
    command = {CORVANE_NODE, "--test", "--test-reporter=spec", CORVANE_PAGE_PROBE};
  } else {
    command = {CORVANE_REAPER_PROBE};
  }
  const bool hang = mode == "hang";
  // A stuck test meets the deadline; a longer one is tried when the probe
  // had not even started everything by then.
  for (double deadline : {5.0, 20.0, 80.0}) {
    TempDir dir;
    const std::string mark = fresh_mark();
    const ReaperRun run = run_reaper(command, dir, mode, mark, hang ? deadline : 0);
    if (hang && !run.ready) continue;
    ASSERT_TRUE(run.ready) << "the probe did not start its servers";
    EXPECT_EQ(run.status, hang ? 124 : 1);
    EXPECT_EQ(processes_with_env("CORVANE_REAPER_MARK", mark), 0u);
    EXPECT_FALSE(tmux_server_alive(dir));
    return;
  }
  FAIL() << "the probe never started its servers";
}

TEST(TestReaper, NothingOutlivesAFailingTest) { expect_nothing_left("gtest", "fail"); }
TEST(TestReaper, NothingOutlivesAStuckTest) { expect_nothing_left("gtest", "hang"); }
TEST(TestReaper, NothingOutlivesAFailingPageTest) { expect_nothing_left("page", "fail"); }
TEST(TestReaper, NothingOutlivesAStuckPageTest) { expect_nothing_left("page", "hang"); }

// A test that forgets its own socket and home: its tmux server and what it
// writes in HOME land in a private folder, removed when it ends, never beside
// the user's server or in the user's home.
TEST(TestReaper, ATestMeetsAUserOfItsOwn) {
  TempDir user_home;
  TempDir user_tmux;
  TempDir seen;
  ScopedEnv home("HOME", user_home.path().string());
  ScopedEnv tmux_dir("TMUX_TMPDIR", user_tmux.path().string());
  ScopedEnv tmux("TMUX", (user_tmux / "tmux-0" / "default").string() + ",1,0");
  const std::string report = (seen / "env").string();
  const std::string script =
      "printf '%s\\n' \"$HOME\" \"$TMUX_TMPDIR\" \"${TMUX-none}\" \"$XDG_CACHE_HOME\" > '" + report +
      "' && touch \"$HOME/written\" && tmux new-session -d -s probe 'sleep 60' && tmux has-session -t probe"
      " && ls \"$TMUX_TMPDIR\"/tmux-*/default >> '" + report + "'";
  std::vector<std::string> args{CORVANE_TEST_REAPER, "--", "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << read_text(seen / "env");
  std::istringstream lines(read_text(seen / "env"));
  std::string private_home, private_tmux, tmux_var, cache, socket;
  std::getline(lines, private_home);
  std::getline(lines, private_tmux);
  std::getline(lines, tmux_var);
  std::getline(lines, cache);
  std::getline(lines, socket);
  EXPECT_NE(private_home, user_home.path().string());
  EXPECT_NE(private_tmux, user_tmux.path().string());
  EXPECT_EQ(tmux_var, "none");
  EXPECT_TRUE(cache.starts_with(private_home + "/")) << cache;
  EXPECT_TRUE(socket.starts_with(private_tmux + "/")) << socket;
  EXPECT_TRUE(std::filesystem::is_empty(user_home.path()));
  EXPECT_TRUE(std::filesystem::is_empty(user_tmux.path()));
  // The private folder went with the test, its server with it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(private_home).parent_path()));
}

}  // namespace
}  // namespace corvane::testing
