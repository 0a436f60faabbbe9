// corvane-test-reaper [--deadline=SECONDS] [--] PROGRAM [ARGS...]
//
// Runs one test and makes sure nothing it started outlives it: the reaper
// becomes the child subreaper of everything below it, so that servers which
// detach themselves (a tmux server, a browser, a client double started in a
// session of its own) come back to it instead of to init. When the test
// ends, by itself, on a signal or at the deadline, every process still
// below the reaper is asked to stop (SIGTERM), and whatever is left after a
// grace period is killed. The deadline sits below CTest's own time-out,
// which kills only the process it started.
//
// The test runs as a user of its own: HOME, the XDG folders and the folder
// of tmux's default socket (TMUX_TMPDIR) point into a private folder, removed
// when the test ends, and the variables that name the user's tmux server and
// session bus are left out. A test, or a program it starts, that forgets to
// name its own socket or home then meets an empty server and an empty home,
// never the user's.
//
// Exit status: the test's own (128 + signal when it was killed by one), or
// 124 when the deadline ended it.
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDeadlineStatus = 124;
// How long the processes left behind get to stop after SIGTERM.
constexpr double kGraceSeconds = 5.0;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Every live process below this one, from /proc. Zombies are left out:
// their parent (this one, once they are orphans) reaps them.
std::vector<pid_t> descendants() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the command name may hold anything, so
    // read from its last closing parenthesis.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || state == 'Z' || state == 'X') continue;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  std::vector<pid_t> out;
  std::vector<pid_t> todo{getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// Reaps every finished child; records the test's status when it is among them.
void reap(pid_t test, int& test_status, bool& test_done) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == test) {
      test_status = status;
      test_done = true;
    }
  }
}

// Waits for a signal of `set` until `until` (monotonic seconds); the signal, or 0.
int wait_signal(const sigset_t& set, double until) {
  const double left = until - now();
  if (left <= 0) return 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left);
  ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
  const int sig = sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

// Ends every process below this one: SIGTERM, the grace period, then SIGKILL
// until none is left. Answers how many there were.
std::size_t end_everything(pid_t test, int& test_status, bool& test_done, const sigset_t& set) {
  std::vector<pid_t> left = descendants();
  const std::size_t found = left.size();
  for (pid_t p : left) kill(p, SIGTERM);
  const double grace_end = now() + kGraceSeconds;
  while (!left.empty() && now() < grace_end) {
    // Orphans come back to this process and announce their end; other
    // processes are seen leaving /proc, so look again every 50 ms.
    wait_signal(set, std::min(grace_end, now() + 0.05));
    reap(test, test_status, test_done);
    left = descendants();
  }
  while (!left.empty()) {
    for (pid_t p : left) kill(p, SIGKILL);
    wait_signal(set, now() + 0.05);
    reap(test, test_status, test_done);
    left = descendants();
  }
  reap(test, test_status, test_done);
  return found;
}

// Makes the private user's folder and points the environment at it; its
// path, or "" when it could not be made (the test then fails on its own).
std::string private_user() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-test-user-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("corvane-test-reaper: mkdtemp");
    return "";
  }
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "/home"},           {"TMUX_TMPDIR", "/tmux"},       {"XDG_CONFIG_HOME", "/home/.config"},
      {"XDG_CACHE_HOME", "/home/.cache"}, {"XDG_DATA_HOME", "/home/.local/share"},
      {"XDG_STATE_HOME", "/home/.local/state"}, {"XDG_RUNTIME_DIR", "/run"}};
  for (const auto& [name, sub] : folders) {
    const std::string path = dir + sub;
    // Parents first: "/home/.local/share" needs "/home/.local".
    for (std::size_t at = dir.size() + 1; at <= path.size(); ++at) {
      if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0700);
    }
    setenv(name, path.c_str(), 1);
  }
  for (const char* name : {"TMUX", "TMUX_PANE", "DBUS_SESSION_BUS_ADDRESS"}) unsetenv(name);
  return dir;
}

void remove_tree(const std::string& dir) {
  if (dir.empty()) return;
  // Folders a test left read-only are opened first; what cannot be removed
  // stays and the walk goes on.
  const auto open_one = [](const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    return 0;
  };
  nftw(dir.c_str(), open_one, 16, FTW_PHYS);
  const auto remove_one = [](const char* path, const struct stat*, int, FTW*) {
    std::remove(path);
    return 0;
  };
  nftw(dir.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

int usage() {
  std::fprintf(stderr, "usage: corvane-test-reaper [--deadline=SECONDS] [--] PROGRAM [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double deadline_seconds = 0;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string_view arg = argv[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (arg.starts_with("--deadline=")) {
      char* end = nullptr;
      deadline_seconds = std::strtod(argv[first] + std::strlen("--deadline="), &end);
      if (*end != '\0' || deadline_seconds <= 0) return usage();
      continue;
    }
    break;
  }
  if (first >= argc) return usage();

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("corvane-test-reaper: prctl");
    return 2;
  }
  // The signals are taken synchronously (sigtimedwait); the test gets the
  // mask it would have had without the reaper.
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &old);

  const std::string user = private_user();
  const pid_t test = fork();
  if (test < 0) {
    std::perror("corvane-test-reaper: fork");
    remove_tree(user);
    return 2;
  }
  if (test == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "corvane-test-reaper: %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }

  const double deadline = deadline_seconds > 0 ? now() + deadline_seconds : 0;
  int test_status = 0;
  bool test_done = false;
  bool timed_out = false;
  int stop_signal = 0;
  while (!test_done) {
    // Without a deadline, wake up once an hour: the wait needs an end.
    const double until = deadline > 0 ? deadline : now() + 3600;
    const int sig = wait_signal(set, until);
    reap(test, test_status, test_done);
    if (test_done) break;
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      stop_signal = sig;
      kill(test, sig);
      break;
    }
    if (deadline > 0 && now() >= deadline) {
      timed_out = true;
      std::fprintf(stderr, "corvane-test-reaper: %s still running after %g s: ending it and all it started\n",
                   argv[first], deadline_seconds);
      break;
    }
  }
  const std::size_t left = end_everything(test, test_status, test_done, set);
  remove_tree(user);
  if (test_done && !timed_out && stop_signal == 0 && left > 0) {
    std::fprintf(stderr, "corvane-test-reaper: %zu process(es) left running by %s were ended\n", left, argv[first]);
  }
  if (timed_out) return kDeadlineStatus;
  if (stop_signal != 0) return 128 + stop_signal;
  if (WIFEXITED(test_status)) return WEXITSTATUS(test_status);
  if (WIFSIGNALED(test_status)) return 128 + WTERMSIG(test_status);
  return 1;
}
