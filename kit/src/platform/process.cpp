#include "platform/process.hpp"

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "platform/text.hpp"

extern char** environ;

namespace corvane {
namespace {

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  if (!command.env_clear) {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& [key, value] : command.env) {
    const std::string prefix = key + "=";
    std::erase_if(out, [&](const std::string& s) { return s.starts_with(prefix); });
    if (value) out.push_back(prefix + *value);
  }
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::atomic<bool> g_refuse_pidfd{false};

// A descriptor that becomes readable when the child ends, or -1 where the
// kernel (before 5.3) or a sandbox refuses it.
int open_pidfd(pid_t pid) {
  if (g_refuse_pidfd.load(std::memory_order_relaxed)) return -1;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

constexpr std::chrono::milliseconds kChildPoll{40};

}  // namespace

namespace detail {
void process_refuse_pidfd_for_tests(bool refuse) { g_refuse_pidfd.store(refuse); }
}  // namespace detail

// Out of line: inlined into every caller, GCC 12 takes the moved strings
// for writes out of bounds (-Warray-bounds), and every caller pays for them.
Command& Command::arg(std::string a) {
  args.push_back(std::move(a));
  return *this;
}

Command& Command::set_env(std::string key, std::string value) {
  env.emplace_back(std::move(key), std::move(value));
  return *this;
}

Command& Command::remove_env(std::string key) {
  env.emplace_back(std::move(key), std::nullopt);
  return *this;
}

std::string Command::display() const {
  std::string out = program;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {
// From the start of the program, not only from its first child: a write to a
// closed pipe or socket must fail with EPIPE rather than end the process.
[[maybe_unused]] const bool g_sigpipe_ignored = (ignore_sigpipe(), true);
}  // namespace

namespace {

// The program's path as posix_spawnp would find it through this process's
// PATH; searched before fork, since the child may only make system calls.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  return program_in_search_path(program, path ? path : "/bin:/usr/bin");
}

// A limit never above the hard limit this process already has.
rlimit clamp_limit(int resource, std::uint64_t soft, std::uint64_t hard) {
  rlimit current{};
  ::getrlimit(resource, &current);
  rlimit wanted{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  if (current.rlim_max != RLIM_INFINITY) {
    wanted.rlim_max = std::min(wanted.rlim_max, current.rlim_max);
    wanted.rlim_cur = std::min(wanted.rlim_cur, current.rlim_max);
  }
  return wanted;
}

// posix_spawn cannot set resource limits nor a parent-death signal: for them
// the child is forked, does what the spawn attributes would do, sets its
// limits and signal, then execs. Only system calls run between fork and exec.
// An exec failure comes back through a close-on-exec pipe as the errno value.
int spawn_forked(const Command& command, const SpawnOptions& options, int in_fd,
                      int out_fd, int err_fd, char** argv, char** envp, pid_t* pid_out) {
  const auto resolved = resolve_program(command.program);
  if (!resolved) return ENOENT;
  std::vector<std::pair<int, rlimit>> limits;
  const auto l = command.limits.value_or(ResourceLimits{});
  if (l.cpu_seconds) limits.emplace_back(RLIMIT_CPU, clamp_limit(RLIMIT_CPU, *l.cpu_seconds, *l.cpu_seconds + 1));
  if (l.file_size_bytes) limits.emplace_back(RLIMIT_FSIZE, clamp_limit(RLIMIT_FSIZE, *l.file_size_bytes, *l.file_size_bytes));
  if (l.data_bytes) limits.emplace_back(RLIMIT_DATA, clamp_limit(RLIMIT_DATA, *l.data_bytes, *l.data_bytes));
  if (l.no_core_dump) limits.emplace_back(RLIMIT_CORE, rlimit{0, 0});
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;
  const int std_fd[3] = {
      options.in == Stdio::Pipe ? in_fd : options.in == Stdio::Fd ? options.in_fd : -1,
      options.out == Stdio::Pipe ? out_fd : options.out == Stdio::Fd ? options.out_fd : -1,
      options.err == Stdio::Pipe ? err_fd : options.err == Stdio::Fd ? options.err_fd : -1};
  const bool null_fd[3] = {options.in == Stdio::Null, options.out == Stdio::Null,
                           options.err == Stdio::Null};
  const bool end_with_parent = command.end_with_parent;
  const pid_t parent = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if ((options.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
    // A parent already gone before the signal was armed is seen as a new
    // parent: the child then ends at once, as it would have.
    if (end_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      if (null_fd[fd]) {
        const int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0 || ::dup2(n, fd) < 0) fail(errno);
        if (n != fd) ::close(n);
      } else if (std_fd[fd] >= 0 && ::dup2(std_fd[fd], fd) < 0) {
        fail(errno);
      }
    }
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    for (const auto& [resource, value] : limits) {
      if (::setrlimit(resource, &value) != 0) fail(errno);
    }
    ::execve(resolved->c_str(), argv, envp);
    fail(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  *pid_out = pid;
  return 0;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> spawned_children{0};
}  // namespace

std::uint64_t process_spawn_count() { return spawned_children.load(std::memory_order_relaxed); }

IoResult<Child> Child::spawn(const Command& command, const SpawnOptions& options) {
  ignore_sigpipe();
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.in == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.out == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    auto e = IoError::last();
    close_all();
    return std::unexpected(e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int child_fd, int pipe_end, int given_fd, int flags) {
    if (mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, pipe_end, child_fd);
    } else if (mode == Stdio::Fd) {
      posix_spawn_file_actions_adddup2(&actions, given_fd, child_fd);
    } else if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&actions, child_fd, "/dev/null", flags, 0);
    }
  };
  wire(options.in, 0, in_pipe[0], options.in_fd, O_RDONLY);
  wire(options.out, 1, out_pipe[1], options.out_fd, O_WRONLY);
  wire(options.err, 2, err_pipe[1], options.err_fd, O_WRONLY);
  // Nothing but the three standard streams crosses into the child, whatever
  // other threads opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (command.cwd) {
    posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto env_store = child_environment(command);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = command.limits || command.end_with_parent
               ? spawn_forked(command, options, in_pipe[0], out_pipe[1], err_pipe[1], argv.data(),
                              envp.data(), &pid)
               : ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(),
                                envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(IoError::from_errno(rc));
  }
  spawned_children.fetch_add(1, std::memory_order_relaxed);
  Child child;
  child.pid_ = pid;
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = other.exit_code_;
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() {
  close_fds();
  if (pid_ > 0 && !reaped_) {
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

IoResult<std::optional<std::uint32_t>> Child::try_wait() {
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::last());
  if (r == 0) return std::optional<std::uint32_t>{};
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

IoResult<std::uint32_t> Child::wait() {
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::last());
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

IoResult<std::optional<std::uint32_t>> Child::wait_for(std::chrono::nanoseconds most) {
  const auto start = std::chrono::steady_clock::now();
  int pidfd = -1;
  for (;;) {
    auto state = try_wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!state || *state || elapsed >= most) {
      close_fd(pidfd);
      return state;
    }
    const auto left = most - elapsed;
    if (pidfd < 0) pidfd = open_pidfd(pid_);
    if (pidfd >= 0) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec ts{static_cast<time_t>(secs.count()),
                        static_cast<long>((left - secs).count())};
      pollfd p{pidfd, POLLIN, 0};
      // Readable means ended; a time-out or EINTR just asks again.
      if (::ppoll(&p, 1, &ts, nullptr) < 0 && errno != EINTR) close_fd(pidfd);
      if (pidfd < 0) std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kChildPoll, left));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kChildPoll, left));
    }
  }
}

void Child::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

struct OutputReader::State {
  int fd = -1;
  std::size_t keep = SIZE_MAX;
  std::atomic<std::int64_t> deadline_ns{INT64_MAX};
  std::promise<IoResult<std::string>> result;
};

OutputReader::OutputReader(int fd, std::size_t keep) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->keep = keep;
  try {
    start_thread();
  } catch (const std::system_error& e) {
    // No thread to read the pipe: the reader ends at once with the cause.
    ::close(state_->fd);
    state_->result.set_value(std::unexpected(IoError::from_errno(e.code().value())));
    started_ = false;
  }
}

void OutputReader::start_thread() {
  thread_ = std::thread([state = state_] {
    try {
      std::string buffer;
      char chunk[65536];
      for (;;) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto deadline = state->deadline_ns.load();
        if (now >= deadline) break;
        const auto wait_ms = deadline == INT64_MAX ? 100 : std::min<std::int64_t>(
                                 100, std::max<std::int64_t>(1, (deadline - now) / 1'000'000));
        pollfd p{state->fd, POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(wait_ms));
        if (pr < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category());
        }
        if (pr == 0) continue;
        ssize_t n = ::read(state->fd, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          auto e = IoError::last();
          ::close(state->fd);
          state->result.set_value(std::unexpected(e));
          return;
        }
        if (n == 0) break;
        const auto room = state->keep - std::min(state->keep, buffer.size());
        buffer.append(chunk, std::min(room, static_cast<std::size_t>(n)));
      }
      ::close(state->fd);
      state->result.set_value(std::move(buffer));
    } catch (...) {
      ::close(state->fd);
      state->result.set_value(std::unexpected(
          io_error_from_message(ErrorKind::Other, "collecteur de sortie interrompu")));
    }
  });
}

OutputReader::~OutputReader() {
  if (thread_.joinable()) {
    finish_by(std::chrono::steady_clock::now());
    thread_.join();
  }
}

void OutputReader::finish_by(std::chrono::steady_clock::time_point deadline) {
  state_->deadline_ns.store(deadline.time_since_epoch().count());
}

IoResult<std::string> OutputReader::join() {
  if (thread_.joinable()) thread_.join();
  return state_->result.get_future().get();
}

IoResult<std::string> join_output_reader(OutputReader* reader) {
  if (!reader) return std::string();
  return reader->join();
}

namespace {

// One captured stream, read on the calling thread as it becomes readable.
struct Capture {
  int fd = -1;
  std::size_t keep = SIZE_MAX;  // bytes kept; the rest is read and dropped
  std::string bytes;
  std::optional<IoError> error;  // the read failed; the partial bytes are dropped

  ~Capture() { close_fd(fd); }
  void read_once() {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (bytes.size() < keep) bytes.append(chunk, std::min(static_cast<std::size_t>(n), keep - bytes.size()));
    } else if (n == 0) {
      close_fd(fd);
    } else if (errno != EINTR && errno != EAGAIN) {
      error = IoError::last();
      close_fd(fd);
    }
  }
};

// Waits up to `left` for any of the descriptors (negative ones are skipped),
// then reads the captures that are ready.
void wait_and_read(Capture& out, Capture& err, int events_fd, std::chrono::nanoseconds left) {
  pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {events_fd, POLLIN, 0}};
  left = std::max(left, std::chrono::nanoseconds(0));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((left - secs).count())};
  if (::ppoll(fds, 3, &ts, nullptr) <= 0) return;
  if (fds[0].revents) out.read_once();
  if (fds[1].revents) err.read_once();
}

// Reads both streams to their end, or until the deadline when a grandchild
// kept them open.
void drain_until(Capture& out, Capture& err, std::chrono::steady_clock::time_point deadline) {
  while (out.fd >= 0 || err.fd >= 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) break;
    wait_and_read(out, err, -1, left);
  }
}

}  // namespace

IoResult<ProcessOutput> run_command_with_timeout(Command command,
                                                 std::chrono::nanoseconds limit) {
  // Both pipes are drained on this thread while it waits, so a child that
  // writes much on both streams never blocks, and no thread is started. The
  // runner keeps its own copy of the write ends until the child has ended:
  // the end then wakes the wait once, by the pidfd, rather than first by the
  // pipes' end of file and again by the pidfd.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    auto e = IoError::last();
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return std::unexpected(e);
  }
  const std::size_t keep = command.capture_limit.value_or(SIZE_MAX);
  Capture out{out_pipe[0], keep}, err{err_pipe[0], keep};
  Capture out_write{out_pipe[1]}, err_write{err_pipe[1]};  // closed with the run
  SpawnOptions options;
  options.out = options.err = Stdio::Fd;
  options.out_fd = out_pipe[1];
  options.err_fd = err_pipe[1];
  auto spawned = Child::spawn(command, options);
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);
  const auto start = std::chrono::steady_clock::now();
  // The child's end wakes the wait; without a pidfd it is asked every 40 ms.
  int pidfd = open_pidfd(child.pid());
  bool timed_out = false;
  for (;;) {
    auto state = child.try_wait();
    if (!state) {
      close_fd(pidfd);
      return std::unexpected(state.error());
    }
    if (*state) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) {
      timed_out = true;
      break;
    }
    // Output wakes the wait too; the child is then simply asked again.
    const auto left = limit - elapsed;
    wait_and_read(out, err, pidfd, pidfd >= 0 ? left : std::min<std::chrono::nanoseconds>(kChildPoll, left));
  }
  close_fd(pidfd);
  close_fd(out_write.fd);
  close_fd(err_write.fd);
  if (timed_out) {
    child.kill_group();
    (void)child.wait();
    drain_until(out, err, std::chrono::steady_clock::now() + kOutputDrainGrace);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return std::unexpected(io_error_from_message(
        ErrorKind::TimedOut, fmt::format("commande expiree apres {} s", secs)));
  }
  drain_until(out, err, std::chrono::steady_clock::now() + kOutputDrainGrace);
  if (out.error) return std::unexpected(*out.error);
  if (err.error) return std::unexpected(*err.error);
  ProcessOutput result;
  result.exit_code = *child.try_wait().value();
  result.stdout_bytes = std::move(out.bytes);
  result.stderr_bytes = std::move(err.bytes);
  return result;
}

std::optional<std::string> program_in_search_path(std::string_view program, std::string_view search) {
  for (std::size_t start = 0; start <= search.size();) {
    const auto colon = std::min(search.find(':', start), search.size());
    const std::string_view dir = search.substr(start, colon - start);
    std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) { return text_utf8_lossy(bytes); }

std::string decode_output_trimmed(std::string_view bytes) {
  return text_trim_ws(text_utf8_lossy(bytes));
}

}  // namespace corvane
