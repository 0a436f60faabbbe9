#pragma once
// Child processes: every child runs in its own process group with no console,
// descriptors close-on-exec, and a bounded wait.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// Limits set in the child before its program starts (and inherited by
// everything it starts). No address-space limit: V8 reserves far more address
// space than it uses, so the memory bound is on the data segment.
struct ResourceLimits {
  std::optional<std::uint64_t> cpu_seconds;      // SIGXCPU there, SIGKILL a second later
  std::optional<std::uint64_t> file_size_bytes;  // largest file the child may write
  std::optional<std::uint64_t> data_bytes;       // heap and private writable mappings
  bool no_core_dump = false;
};

// A prepared process command: the caller builds it, a runner consumes it.
struct Command {
  std::string program;
  std::vector<std::string> args;
  // Variables set (value) or removed (nullopt) for the child, in order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool env_clear = false;
  std::optional<std::filesystem::path> cwd;
  std::optional<ResourceLimits> limits;
  // The child is killed (SIGKILL) by the kernel when the thread that started
  // it ends, this process's death included; meant for a child that thread
  // waits for. The child's own children are not covered: they must end with
  // it on their own (a pipe's end, their own such signal).
  bool end_with_parent = false;
  // Bytes of each captured stream kept by run_command_with_timeout; the rest
  // is read and dropped, so a flooding child cannot exhaust this process.
  std::optional<std::size_t> capture_limit;

  Command() = default;
  explicit Command(std::string prog) : program(std::move(prog)) {}
  Command& arg(std::string a);
  Command& set_env(std::string key, std::string value);
  Command& remove_env(std::string key);
  // Program and arguments joined by blanks, for messages and tests.
  std::string display() const;
};

struct ProcessOutput {
  std::uint32_t exit_code = 0;  // 128 + signal number for a child ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Ignore SIGPIPE for the whole process (idempotent). A write to a closed pipe
// then fails with EPIPE instead of ending the program.
void ignore_sigpipe();

// Fd: the stream is the caller's open descriptor (SpawnOptions::*_fd), which
// the caller keeps and closes.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct SpawnOptions {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // used with Stdio::Fd
  // Give the child its own session as well as its own group (detached from
  // any terminal); the group id is the child's pid either way.
  bool new_session = false;
};

// How many children this process has started so far (for benchmarks that
// report what a call costs in processes).
std::uint64_t process_spawn_count();

// One started child. Not copyable; a child that was never reaped is killed
// with its whole group and reaped when the object ends.
class Child {
 public:
  static IoResult<Child> spawn(const Command& command, const SpawnOptions& options = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends the parent owns; take_* hands ownership to the caller.
  int take_stdin() { return std::exchange(in_fd_, -1); }
  int take_stdout() { return std::exchange(out_fd_, -1); }
  int take_stderr() { return std::exchange(err_fd_, -1); }

  // Exit code when the child has ended, nullopt while it runs.
  IoResult<std::optional<std::uint32_t>> try_wait();
  IoResult<std::uint32_t> wait();
  // Exit code once the child has ended, nullopt while it still runs after
  // `most`. The first question is asked at once; the end is then awaited as
  // an event on a pidfd, or by asking every 40 ms where pidfd_open is refused.
  IoResult<std::optional<std::uint32_t>> wait_for(std::chrono::nanoseconds most);
  // SIGKILL to the child's whole process group (failures ignored).
  void kill_group();
  bool reaped() const { return reaped_; }

 private:
  Child() = default;
  void close_fds();
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::uint32_t exit_code_ = 0;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
};

// Reads one pipe to its end on a thread of its own. The read end is owned and
// closed by the reader. `finish_by` bounds the wait for end of file once the
// child is gone: a grandchild that kept the pipe open cannot hold the caller.
class OutputReader {
 public:
  // Keeps the first `keep` bytes; what follows is read and dropped.
  explicit OutputReader(int fd, std::size_t keep = SIZE_MAX);
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader();
  void finish_by(std::chrono::steady_clock::time_point deadline);
  // Bytes read, or the read error; "collecteur de sortie interrompu" when the
  // thread ended abnormally.
  IoResult<std::string> join();
  // False when the system refused the reader thread; join() then gives the
  // cause.
  bool started() const { return started_; }

 private:
  void start_thread();
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = true;
};

// After the child ends, readers get this long to reach end of file.
inline constexpr std::chrono::milliseconds kOutputDrainGrace{2000};

IoResult<std::string> join_output_reader(OutputReader* reader);

namespace detail {
// Lets a test take the path of a system that refuses pidfd_open.
void process_refuse_pidfd_for_tests(bool refuse);
}  // namespace detail

// Runs a prepared command with no standard input, capturing both streams,
// and returns as soon as the child ends (a pidfd event; asked every 40 ms
// where pidfd_open is refused). At the limit the whole group is killed and
// the call fails with kind TimedOut "commande expiree apres {n} s".
IoResult<ProcessOutput> run_command_with_timeout(Command command,
                                                 std::chrono::nanoseconds limit);

// The executable regular file `program` names in the first folder of
// `search` (a PATH-style list; an empty entry is the current folder) that
// holds one, as execvp looks for it; nothing when none does.
std::optional<std::string> program_in_search_path(std::string_view program, std::string_view search);

// UTF-8 decode (invalid sequences become U+FFFD) then trim white space at
// both ends: how callers read the output of a tool.
std::string decode_output_trimmed(std::string_view bytes);
// UTF-8 decode only, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvane
