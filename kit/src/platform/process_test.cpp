#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

Command sh(const std::string& script) { return Command("sh").arg("-c").arg(script); }

// Ignored from the program's start, before any child was run.
// As execvp looks: the first folder holding an executable regular file;
// a folder or a file without the execute bit of that name is passed over.
TEST(ProgramSearch, FirstExecutableRegularFileInTheListedOrder) {
  testing::TempDir tmp;
  const auto dir = [&](const char* name) {
    std::filesystem::create_directories(tmp.path() / name);
    return (tmp.path() / name).string();
  };
  const std::string folder = dir("folder"), plain = dir("plain"), found = dir("found"), later = dir("later");
  std::filesystem::create_directories(tmp.path() / "folder" / "tool");
  for (const auto& [where, mode] : {std::pair{plain, 0644}, {found, 0755}, {later, 0755}}) {
    const std::string file = where + "/tool";
    ASSERT_TRUE(write_file_whole(file, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
  }
  EXPECT_EQ(program_in_search_path("tool", folder + ":" + plain + ":" + found + ":" + later), found + "/tool");
  EXPECT_EQ(program_in_search_path("tool", folder + ":" + plain), std::nullopt);
  EXPECT_EQ(program_in_search_path("tool", ""), std::nullopt);
}

TEST(ProcessRunner, WriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ProcessRunner, CapturesExitCodeAndBothStreams) {
  auto out = run_command_with_timeout(sh("printf x >&2; exit 3"), 5s);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->exit_code, 3u);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes, "x");
}

TEST(ProcessRunner, FloodOnBothStreamsIsCapturedWhole) {
  auto out = run_command_with_timeout(
      sh("head -c 4000000 /dev/zero; head -c 3000000 /dev/zero >&2"), 30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes.size(), 4000000u);
  EXPECT_EQ(out->stderr_bytes.size(), 3000000u);
}

// A bounded capture keeps the head of each stream and still drains the
// rest, so the child ends normally.
TEST(ProcessRunner, BoundedCaptureKeepsTheHeadAndDrainsTheRest) {
  auto cmd = sh("printf abc; head -c 4000000 /dev/zero; printf xyz >&2; head -c 300000 /dev/zero >&2; exit 4");
  cmd.capture_limit = 5;
  auto out = run_command_with_timeout(std::move(cmd), 30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 4u);
  EXPECT_EQ(out->stdout_bytes, std::string("abc\0\0", 5));
  EXPECT_EQ(out->stderr_bytes, std::string("xyz\0\0", 5));
}

TEST(ProcessRunner, TimeOutTextShowsWholeSecondsAndKillsTheGroup) {
  struct Case {
    std::chrono::nanoseconds limit;
    const char* text;
  };
  for (const auto& c : {Case{0ns, "commande expiree apres 0 s"},
                        Case{1500ms, "commande expiree apres 1 s"}}) {
    auto out = run_command_with_timeout(sh("sleep 30"), c.limit);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ErrorKind::TimedOut);
    EXPECT_EQ(out.error().display(), c.text);
  }
}

TEST(ProcessRunner, DetachedGrandchildHoldingThePipesCannotHangTheCaller) {
  testing::TempDir dir;
  const auto pidfile = dir / "grandchild.pid";
  // The grandchild leaves the group and keeps stdout open for 60 s: a caller
  // that waited for the pipes would meet its 10 s limit and fail.
  auto out = run_command_with_timeout(
      sh("setsid sh -c 'echo $$ > " + pidfile.string() + "; sleep 60' & echo started; exit 0"), 10s);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->stdout_bytes, "started\n");
  const auto pid = std::stoi(testing::read_text(pidfile));
  ::kill(pid, SIGKILL);
}

// True once `pid` has ended: gone, or a zombie left to be reaped.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A child asked to end with its parent is killed when the process that
// started it is killed; without that, it lives on.
TEST(ProcessRunner, ChildEndsWithAKilledParentWhenAsked) {
  for (bool end_with_parent : {true, false}) {
    SCOPED_TRACE(end_with_parent ? "asked" : "not asked");
    testing::TempDir dir;
    const auto pidfile = dir / "child.pid";
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      Command command = sh("echo $$ > " + pidfile.string() + ".tmp && mv " + pidfile.string() +
                           ".tmp " + pidfile.string() + " && exec sleep 120");
      command.end_with_parent = end_with_parent;
      auto child = Child::spawn(command);
      if (!child) ::_exit(3);
      while (!std::filesystem::exists(pidfile)) std::this_thread::sleep_for(10ms);
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const pid_t child = std::stoi(testing::read_text(pidfile));
    if (!end_with_parent) {
      EXPECT_FALSE(ended(child));
      ::kill(child, SIGKILL);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended(child));
    ::kill(child, SIGKILL);
  }
}

TEST(ProcessRunner, TimeOutKillsGrandchildrenOfTheGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto out = run_command_with_timeout(sh("sleep 60 & sleep 60"), 1s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::TimedOut);
  // The grandchild held the pipes; killing the group closes them, long
  // before the grandchild's own 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The same answers whether the child's end comes as a pidfd event or from
// the 40 ms question loop of systems that refuse pidfd_open.
TEST(ProcessRunner, WaitForAnswersAlikeWithAndWithoutPidfd) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "pidfd refused" : "pidfd");
    detail::process_refuse_pidfd_for_tests(refused);
    auto quick = Child::spawn(sh("exit 4"));
    ASSERT_TRUE(quick.has_value());
    auto code = quick->wait_for(10s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, std::optional<std::uint32_t>(4));

    auto slow = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(slow.has_value());
    auto running = slow->wait_for(50ms);
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    slow->kill_group();
    auto killed = slow->wait_for(10s);
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(*killed, std::optional<std::uint32_t>(128 + SIGKILL));

    auto out = run_command_with_timeout(sh("printf x >&2; exit 3"), 5s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 3u);
    EXPECT_EQ(out->stderr_bytes, "x");
    auto late = run_command_with_timeout(sh("sleep 30"), 0ns);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().display(), "commande expiree apres 0 s");
  }
  detail::process_refuse_pidfd_for_tests(false);
}

TEST(ProcessRunner, OnlyStandardStreamsReachTheChild) {
  int opened = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  int leaked = ::dup2(opened, 57);
  ::close(opened);
  auto out = run_command_with_timeout(sh("ls /proc/self/fd"), 5s);
  ::close(leaked);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes.find("\n57\n"), std::string::npos);
}

TEST(ProcessRunner, StreamsCanGoToTheCallersDescriptors) {
  testing::TempDir dir;
  int out_fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int err_fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out_fd, 0);
  ASSERT_GE(err_fd, 0);
  SpawnOptions options;
  options.out = options.err = Stdio::Fd;
  options.out_fd = out_fd;
  options.err_fd = err_fd;
  auto child = Child::spawn(sh("printf un; printf deux >&2"), options);
  ::close(out_fd);
  ::close(err_fd);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait().value(), 0u);
  EXPECT_EQ(testing::read_text(dir / "out"), "un");
  EXPECT_EQ(testing::read_text(dir / "err"), "deux");
}

TEST(ProcessRunner, MissingProgramFailsAtStart) {
  auto out = run_command_with_timeout(Command("/nonexistent/program"), 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(out.error().display().find("(os error 2)"), std::string::npos);
}

TEST(ProcessRunner, EnvironmentAndWorkingFolder) {
  testing::TempDir dir;
  Command c = sh("printf '%s|%s' \"$CORVANE_X\" \"$(pwd)\"");
  c.set_env("CORVANE_X", "v1");
  c.cwd = dir.path();
  auto out = run_command_with_timeout(std::move(c), 5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "v1|" + std::filesystem::canonical(dir.path()).string());
}

// The limits hold in the child from its first instruction, and its own
// children inherit them; environment, folder and streams work as without.
TEST(ProcessRunner, ResourceLimitsAreSetBeforeTheProgramStarts) {
  testing::TempDir dir;
  Command c = sh("printf '%s|%s|%s|%s|%s|%s' \"$(ulimit -c)\" \"$(ulimit -t)\" \"$(ulimit -f)\" "
                 "\"$(ulimit -d)\" \"$CORVANE_X\" \"$(pwd)\"; printf e >&2");
  c.set_env("CORVANE_X", "v1");
  c.cwd = dir.path();
  c.limits = ResourceLimits{.cpu_seconds = 7, .file_size_bytes = 1024 * 1024,
                            .data_bytes = 512ull << 20, .no_core_dump = true};
  auto out = run_command_with_timeout(std::move(c), 5s);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->stdout_bytes, "0|7|2048|524288|v1|" + std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(out->stderr_bytes, "e");
}

TEST(ProcessRunner, ResourceLimitsStopAChildThatPassesThem) {
  testing::TempDir dir;
  Command big = sh("head -c 3000000 /dev/zero > " + (dir / "big").string());
  big.limits = ResourceLimits{.file_size_bytes = 1024 * 1024};
  auto out = run_command_with_timeout(std::move(big), 5s);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->exit_code, 0u);
  EXPECT_LE(std::filesystem::file_size(dir / "big"), 1024u * 1024u);

  Command spin = sh("while :; do :; done");
  spin.limits = ResourceLimits{.cpu_seconds = 1};
  out = run_command_with_timeout(std::move(spin), 30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->exit_code == 128u + SIGXCPU || out->exit_code == 128u + SIGKILL)
      << out->exit_code;

  Command missing("/nonexistent/program");
  missing.limits = ResourceLimits{.no_core_dump = true};
  auto failed = run_command_with_timeout(std::move(missing), 5s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::NotFound);
}

TEST(ProcessRunner, DecodesOutputLossilyAndTrims) {
  EXPECT_EQ(decode_output_trimmed(" \t a\xff b\n\u00a0"), "a\xEF\xBF\xBD b");
}

}  // namespace
}  // namespace corvane
