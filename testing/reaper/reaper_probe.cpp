// A test that leaks on purpose: it starts a private tmux server on a socket
// in CORVANE_REAPER_PROBE_DIR (the server detaches itself) and a client
// double in a session of its own, writes `ready` there, and then fails
// (CORVANE_REAPER_PROBE_MODE=fail) or never ends (=hang). Only the reaper's
// check runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/wait.h>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(ReaperProbe, LeavesServersBehind) {
  const std::string dir = env("CORVANE_REAPER_PROBE_DIR");
  ASSERT_FALSE(dir.empty());
  const std::string socket = dir + "/tmux.sock";
  const pid_t tmux = fork();
  ASSERT_GE(tmux, 0);
  if (tmux == 0) {
    execlp("tmux", "tmux", "-S", socket.c_str(), "new-session", "-d", "-s", "probe", "sleep 600", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tmux, &status, 0), tmux);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    // Its own session and a parent that is gone: only a subreaper sees it.
    if (fork() != 0) _exit(0);
    setsid();
    execlp("sleep", "sleep", "600", nullptr);
    _exit(127);
  }
  ASSERT_EQ(waitpid(client, &status, 0), client);

  std::ofstream(dir + "/ready") << "ready\n";
  if (env("CORVANE_REAPER_PROBE_MODE") == "hang") pause();
  FAIL() << "fails on purpose, leaving its servers running";
}

}  // namespace
