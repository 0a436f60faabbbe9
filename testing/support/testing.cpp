/*
 * Gives tests disposable folders, restorable environment variables, forked children with bounded
 * waits, and a view of running processes read from /proc. The process helpers share one path: list
 * the numeric /proc entries, parse each stat or environ, and count what matches. ProcessWatch
 * builds on it, as sample() accumulates sightings that its counting methods later check against
 * the current /proc. Forked children leave through _exit, so they run neither the parent's exit
 * handlers nor the rest of its tests. A process may vanish between listing and reading, so an
 * unreadable entry counts as no match rather than an error.
 */
#include "testing.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace corvane::testing {
namespace fs = std::filesystem;

// mkdtemp rewrites the X's of the pattern in place, so path_ is taken from it only after success.
// When it throws, the destructor does not run and there is nothing to remove.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, which a
  // destructor must not do; the result is ignored.
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change, because setenv or unsetenv may invalidate the
  // pointer getenv returned. A variable that was unset leaves previous_ empty, which differs from
  // one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Scopes on the same name must end in reverse order of creation, as nested locals do, or an inner
// value would be put back last.
ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int run_contending(int processes, int threads, const std::function<bool(int, int)>& body) {
  std::vector<pid_t> children;
  int failed = 0;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      // A child that could not be forked counts as failed, so the result can reach `processes`
      // even when no body ran.
      ++failed;
      continue;
    }
    if (pid == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          if (!body(p, t)) ++failures;
        });
      }
      for (auto& th : pool) th.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting starts only once all the children are forked; waiting inside the first loop would run
  // them one after another, without contention between processes.
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

fs::path doubles_dir() { return fs::path(CORVANE_TEST_DOUBLES_DIR); }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void expect_record_fixture(const std::string& name, const std::string& bytes) {
  const fs::path path = fs::path(CORVANE_RECORD_FIXTURES_DIR) / name;
  // Only the exact value "1" switches to writing. The ASSERT below returns from this helper alone,
  // so a caller continues after a missing fixture unless it checks for the failure.
  if (const char* write = std::getenv("CORVANE_WRITE_RECORD_FIXTURES"); write && std::string(write) == "1") {
    write_text(path, bytes);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "fixture absente : " << path;
  EXPECT_EQ(bytes, read_text(path)) << "fixture " << name;
}

std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::map<std::string, std::string> tree_listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string relative = e.path().lexically_relative(dir).generic_string();
    // The link test must come first: is_directory() follows links, so a link to a folder would
    // otherwise be listed as "dir" and lose its target.
    if (e.is_symlink()) {
      out[relative] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[relative] = "dir";
    } else {
      out[relative] = sha256_hex(read_text(e.path()));
    }
  }
  return out;
}

namespace {

std::vector<std::string> proc_pids() {
  std::vector<std::string> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (auto* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// Whether the environment of process `pid` holds the entry `needle` whole
// (entries are separated by NUL bytes).
bool environ_holds(const std::string& pid, const std::string& needle) {
  auto environ = read_file_bounded("/proc/" + pid + "/environ", 1 << 20);
  if (!environ) return false;
  const std::string& bytes = environ->bytes;
  for (std::size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    const auto end = at + needle.size();
    // Both ends must touch a NUL or the edge of the buffer. For the needle "A=1", the entries
    // "BA=1" and "A=12" contain the text but are rejected, and the search resumes one byte further
    // on.
    if ((at == 0 || bytes[at - 1] == '\0') && (end == bytes.size() || bytes[end] == '\0')) return true;
  }
  return false;
}

struct ProcStat {
  int ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: a pid used again starts later
  bool live() const { return state != 'Z' && state != 'X'; }
};

// The parent, state and start time of a process, from /proc/<pid>/stat.
std::optional<ProcStat> proc_stat(const std::string& pid) {
  auto stat = read_file_bounded("/proc/" + pid + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name may hold anything, a ')' too: the fields follow the last one.
  const auto close = stat->bytes.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->bytes.substr(close + 1));
  ProcStat out;
  std::string skip;
  fields >> out.state >> out.ppid;
  // State and parent are fields 3 and 4 of the line, so 17 fields (5 to 21) are skipped to reach
  // the start time in field 22.
  for (int field = 5; field <= 21; ++field) fields >> skip;
  fields >> out.start;
  if (!fields) return std::nullopt;
  return out;
}

}  // namespace

std::size_t processes_with_env(const std::string& name, const std::string& value) {
  const std::string needle = name + "=" + value;
  const std::string self = std::to_string(::getpid());
  const auto pids = proc_pids();
  return static_cast<std::size_t>(std::count_if(pids.begin(), pids.end(), [&](const std::string& pid) {
    // /proc shows the environment a process received at exec, so a variable set later by setenv
    // appears in programs started afterwards, not in the process that set it.
    return pid != self && environ_holds(pid, needle);
  }));
}

std::size_t processes_with_env_after_settling(const std::string& name, const std::string& value) {
  // At most 100 pauses of 100 ms, the ten seconds promised; the count is taken again after the
  // loop, so the answer reflects the state at the end.
  for (int i = 0; i < 100 && processes_with_env(name, value) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return processes_with_env(name, value);
}

ProcessWatch::ProcessWatch(std::string name, std::string value) : needle_(std::move(name) + "=" + std::move(value)) {}

// Takes one snapshot of live processes grouped by parent, walks down from this process to collect
// its descendants, then records those and the ones carrying the needle.
void ProcessWatch::sample() {
  const std::string self = std::to_string(::getpid());
  std::map<std::string, ProcStat> live;
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& pid : proc_pids()) {
    auto stat = proc_stat(pid);
    if (!stat || !stat->live()) continue;
    children[std::to_string(stat->ppid)].push_back(pid);
    live.emplace(pid, *stat);
  }
  std::set<std::string> below;
  std::vector<std::string> todo{self};
  while (!todo.empty()) {
    const std::string parent = std::move(todo.back());
    todo.pop_back();
    for (const auto& child : children[parent]) {
      // Pids may be reused while /proc is being read, so the parent links need not form a clean
      // tree; queueing a pid only on its first insertion makes the walk end.
      if (below.insert(child).second) todo.push_back(child);
    }
  }
  for (const auto& [pid, stat] : live) {
    if (pid == self || (!below.contains(pid) && !environ_holds(pid, needle_))) continue;
    // Chromium's helpers show their command line as one text with blanks,
    // and a renderer shows its zygote's until it has written its own: the
    // latest stands.
    auto cmdline = read_file_bounded("/proc/" + pid + "/cmdline", 1 << 16);
    std::string text = cmdline ? cmdline->bytes : std::string();
    std::replace(text.begin(), text.end(), '\0', ' ');
    const int number = std::stoi(pid);
    // The pid alone is not an identity: a reused number with a different start time becomes a new
    // entry instead of overwriting the earlier process.
    const auto same = [&](const Seen& s) { return s.pid == number && s.start == stat.start; };
    if (auto known = std::find_if(seen_.begin(), seen_.end(), same); known != seen_.end()) {
      // An empty or unreadable command line, as from a process that is just exiting, does not
      // erase the text seen earlier.
      if (!text.empty()) known->cmdline = std::move(text);
    } else {
      seen_.push_back({number, stat.start, std::move(text)});
    }
  }
}

std::size_t ProcessWatch::seen(const std::string& part) const {
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return part.empty() || s.cmdline.find(part) != std::string::npos;
  }));
}

std::size_t ProcessWatch::alive() const {
  return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) {
    auto stat = proc_stat(std::to_string(s.pid));
    // Comparing start times keeps an unrelated process that received a recorded pid from being
    // counted as a survivor.
    return stat && stat->live() && stat->start == s.start;
  }));
}

std::string ProcessWatch::describe() const {
  std::string out;
  for (const auto& s : seen_) out += std::to_string(s.pid) + " " + s.cmdline.substr(0, 120) + "\n";
  return out;
}

std::size_t ProcessWatch::alive_after_settling() const {
  for (int i = 0; i < 100 && alive() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return alive();
}

CpuBurners::CpuBurners() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the cores this process may use, which can be fewer than the machine
  // has. If it cannot be read, hardware_concurrency() is used, raised to at least 1 because it may
  // return 0.
  const int allowed = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  const std::size_t cores =
      allowed > 0 ? static_cast<std::size_t>(allowed) : std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        // Busy until told to stop; the counter keeps the loop from being folded away.
        volatile std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  } catch (...) {
    // A thread refused: the ones started end before the failure goes on.
    stop_ = true;
    // The destructor does not run for an object whose constructor throws, and destroying a
    // joinable std::thread calls std::terminate, so the join has to happen here.
    for (auto& t : threads_) t.join();
    throw;
  }
}

CpuBurners::~CpuBurners() {
  stop_ = true;
  for (auto& t : threads_) t.join();
}

int start_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // Only the low byte survives as exit status: -1 arrives as 255 and 256 as 0. A failed fork
  // returns -1 to the caller, which wait_child turns into an empty result.
  if (pid == 0) ::_exit(body() & 0xff);
  return pid;
}

std::optional<int> wait_child(int pid, std::chrono::seconds bound) {
  // waitpid and kill read zero and negative pids as groups or as all processes, so a failed fork
  // must stop here.
  if (pid <= 0) return std::nullopt;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so the poll goes on until it is reaped.
  // After the bound, the blocking waitpid follows SIGKILL so that no zombie stays behind.
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Death by signal maps to 128 plus its number, as in a shell: SIGSEGV (11) gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> run_in_child(const std::function<int()>& body, std::chrono::seconds bound) {
  return wait_child(start_child(body), bound);
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The condition is tested before the clock, so it runs at least once even with a zero bound,
    // and a success found late still counts.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool deny_rename_noreplace() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The flags are renameat2's fifth argument; their low half is enough.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Jump offsets in the filter count instructions to skip. A foreign architecture or another
  // syscall falls into the allow right after its test, since syscall numbers mean something only
  // per architecture. For renameat2, a set flag falls through to the EINVAL return, and a clear
  // one skips it to the last allow.
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after setting no_new_privs. Both settings
  // belong to the calling thread and pass to the threads and processes it creates later, through
  // exec too, so call this before starting threads.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace corvane::testing
