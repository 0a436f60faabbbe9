/*
 * Runs one client as a child process and returns its exit code with the bytes of both output
 * streams. Collector threads for stdout, stderr and stdin report through a channel, while the
 * calling thread waits on it in short slices and checks the deadline around each wait. The run
 * succeeds only when the three reports are in and the child has exited. A guard owns the child,
 * the threads and the shared stop flag, so leaving early also stops the child and lets the
 * collectors go.
 */
#include "official_cli/native/native_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound of one wait on the channel, and so of how late a new cancel marker is noticed there.
constexpr auto kSlice = 80ms;
// How often a blocked reader looks at the stop flag.
constexpr int kReaderPollMs = 100;

// The done flag is shared because a detached thread can outlive its Collector and still has to
// store into it.
struct Collector {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The child, the started collectors and the stop flag; releasing it stops
// the child and lets every collector go, whatever ended the run.
class RunGuard {
 public:
  RunGuard(Child child, StopFlag stop) : child_(std::move(child)), stop_(std::move(stop)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() { release(); }

  Child& child() { return child_; }
  void add(Collector c) { collectors_.push_back(std::move(c)); }

  // official_cli_run_drop
  void release() {
    // A successful run calls this itself and the destructor calls it again; the second call must
    // not touch the child or the threads.
    if (released_) return;
    released_ = true;
    // Set before the wait below, so that blocked readers can already wind down while the child is
    // being stopped.
    stop_->store(true);
    // Signalling the group is safe only while its leader is unreaped.
    if (!child_.reaped()) child_.kill_group();
    (void)child_.wait();
    // Only finished threads are joined, which returns almost at once. The others might still sit
    // in a poll, so they are detached; they hold their own shares of the flag and the channel and
    // close their pipe themselves.
    for (auto& c : collectors_) {
      if (!c.thread.joinable()) continue;
      if (c.done->load()) {
        c.thread.join();
      } else {
        c.thread.detach();
      }
    }
  }

 private:
  Child child_;
  StopFlag stop_;
  std::vector<Collector> collectors_;
  bool released_ = false;
};

IoError busy_error() {
  // The would-block kind is what official_cli_error_from_io later turns into Busy.
  return io_error_from_message(ErrorKind::WouldBlock, "trop de collecteurs CLI encore actifs");
}

// Starts one collector thread after admission; the body must release its
// admission slot as its very last step.
template <class Body>
IoResult<void> start_collector(RunGuard& guard, int fd, Body body) {
  // This function owns fd from the call on: each failure path closes it, and a thread that could
  // not start also gives its admitted slot back.
  if (!cli_collector_admit()) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(busy_error());
  }
  Collector c;
  try {
    c.thread = std::thread([body = std::move(body), done = c.done, fd]() mutable {
      body(fd);
      done->store(true);
    });
  } catch (const std::system_error& e) {
    if (fd >= 0) ::close(fd);
    cli_collector_release();
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  guard.add(std::move(c));
  return {};
}

}  // namespace

OfficialCliError official_cli_error_from_io(const IoError& error) {
  return cli_error(error.display(), error.kind() == ErrorKind::WouldBlock
                                        ? OfficialCliErrorKind::Busy
                                        : OfficialCliErrorKind::Failed);
}

IoResult<std::string> read_pipe_bounded(int fd, const StopFlag& stop, bool strict,
                                        std::size_t limit) {
  std::string collected;
  char buffer[8192];
  IoResult<std::string> out = std::string();
  for (;;) {
    // A null flag is allowed and means the read cannot be stopped from outside.
    if (stop && stop->load()) {
      out = std::unexpected(io_error_from_message(ErrorKind::Interrupted, "CLI arrêtée"));
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // A plain blocking read would not see the stop flag while the other side stays silent; the
    // poll comes back after at most 100 ms.
    int ready = ::poll(&p, 1, kReaderPollMs);
    if (ready < 0 && errno != EINTR) {
      out = std::unexpected(IoError::last());
      break;
    }
    // Zero is an expired poll, a negative value here an interrupted one; both go round to look at
    // the flag again.
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out = std::unexpected(IoError::last());
      break;
    }
    if (n == 0) {
      out = std::move(collected);
      break;
    }
    // Cannot wrap, since the append below adds at most room bytes. With a limit of 131072 already
    // filled, room is 0: one more byte is an error when strict and is dropped when lenient.
    const std::size_t room = limit - collected.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > room && strict) {
      out = std::unexpected(io_error_from_message(ErrorKind::Other, "sortie CLI hors limite"));
      break;
    }
    // In lenient mode the loop goes on reading even with nothing left to store; otherwise a chatty
    // child would block on a full pipe and not exit.
    collected.append(buffer, std::min(got, room));
  }
  ::close(fd);
  return out;
}

CliResult<OfficialCliOutput> official_cli_run_native(const OfficialCliNativeRequest& request) {
  Command command(request.program);
  command.args = request.args;
  command.cwd = request.folder;

  // Checked before the spawn, so a request that is already cancelled or overdue starts no process.
  if (auto stop = official_cli_check_deadline(request.start, request.limit,
                                              request.cancel_marker, request.agent)) {
    return std::unexpected(*stop);
  }
  SpawnOptions options;
  options.in = Stdio::Pipe;
  options.out = Stdio::Pipe;
  options.err = Stdio::Pipe;
  auto spawned = Child::spawn(command, options);
  if (!spawned) return std::unexpected(cli_error(spawned.error().display()));

  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = make_channel<CliCollectorMessage>();
  // The descriptors are taken out before the child moves into the guard. From here each one must
  // reach a collector or be closed by hand.
  const int in_fd = spawned->take_stdin();
  const int out_fd = spawned->take_stdout();
  const int err_fd = spawned->take_stderr();
  RunGuard guard(std::move(*spawned), stop);

  // Other agents get an empty input that is closed straight away; grok, for one, finds its prompt
  // through a file named in its arguments.
  const bool feeds_prompt = request.agent == "fable" || request.agent == "codex";
  std::string input = feeds_prompt ? request.prompt : std::string();
  // Listed in the order the collectors start. A failed start has closed its own descriptor, so the
  // cleanup begins at the next index: 1 after stdout fails, 2 after stderr fails.
  int pending_fds[3] = {out_fd, err_fd, in_fd};
  auto close_pending = [&](int from) {
    for (int i = from; i < 3; ++i) {
      if (pending_fds[i] >= 0) ::close(pending_fds[i]);
    }
  };

  // Strict, so oversized stdout fails the run. The flag and the sender are let go before the slot,
  // so a slot counts as free only once its thread holds nothing shared.
  auto started = start_collector(guard, out_fd, [stop, tx = sender.clone(),
                                                 limit = request.stdout_limit](int fd) mutable {
    auto r = read_pipe_bounded(fd, stop, true, limit);
    tx.send(CliCollectorMessage{CliCollectorSide::Output, std::move(r)});
    stop.reset();
    tx.drop();
    cli_collector_release();
  });
  if (started) {
    started = start_collector(guard, err_fd, [stop, tx = sender.clone()](int fd) mutable {
      auto r = read_pipe_bounded(fd, stop, false, kOfficialCliMaxBytes);
      tx.send(CliCollectorMessage{CliCollectorSide::Error, std::move(r)});
      stop.reset();
      tx.drop();
      cli_collector_release();
    });
    if (started) {
      started = start_collector(guard, in_fd,
                                [stop, tx = sender.clone(), input = std::move(input)](int fd) mutable {
                                  cli_stdin_writer(fd, std::move(input), std::move(stop),
                                                   std::move(tx));
                                });
    } else {
      close_pending(2);
    }
  } else {
    close_pending(1);
  }
  // While this thread kept a sender of its own, the channel would not close when the collectors
  // are gone, and Closed could not be told from Timeout.
  sender.drop();
  // Returning destroys the guard, which stops the child and any collector already started.
  if (!started) return std::unexpected(official_cli_error_from_io(started.error()));

  OfficialCliOutput output;
  bool have_in = false, have_out = false, have_err = false;
  for (;;) {
    if (auto e = official_cli_check_deadline(request.start, request.limit, request.cancel_marker,
                                             request.agent)) {
      return std::unexpected(*e);
    }
    // The exit status is asked for only after all reports: a child can be gone while its output
    // still sits in the pipes. A grandchild that keeps a pipe open therefore holds the loop until
    // the time limit.
    if (have_in && have_out && have_err) {
      auto state = guard.child().try_wait();
      if (!state) return std::unexpected(cli_error(state.error().display()));
      if (*state) {
        output.exit_code = static_cast<std::int32_t>(**state);
        break;
      }
    }
    // With 500 ms left the wait is 80 ms, with 30 ms left it is 30 ms. The limit may pass right
    // after the check above, so a negative remainder is raised to zero.
    const auto left = request.limit - (Clock::now() - request.start);
    const auto wait = std::max(std::chrono::nanoseconds(0),
                               std::min<std::chrono::nanoseconds>(kSlice, left));
    std::optional<CliCollectorMessage> message;
    const RecvStatus status = receiver.recv_for(wait, message);
    // Checked again after the wait, so a report that arrives together with a cancellation or after
    // the limit does not count.
    if (auto e = official_cli_check_deadline(request.start, request.limit, request.cancel_marker,
                                             request.agent)) {
      return std::unexpected(*e);
    }
    if (status == RecvStatus::Timeout) continue;
    if (status == RecvStatus::Closed) {
      // All senders are gone but a report is missing: a collector ended without sending.
      if (!(have_in && have_out && have_err)) {
        return std::unexpected(cli_error("collecteur CLI interrompu"));
      }
      // Everything is collected: only the client's end is awaited now.
      (void)guard.child().wait_for(wait);
      continue;
    }
    switch (message->side) {
      case CliCollectorSide::Input:
        have_in = true;
        // Not fatal, unlike a failure on the output pipes: a client may exit without reading all
        // of its input, and the caller gets the error beside the output.
        if (!message->result) output.input_error = message->result.error();
        break;
      case CliCollectorSide::Output:
        if (!message->result) {
          return std::unexpected(cli_error("stdout CLI : " + message->result.error().display()));
        }
        have_out = true;
        output.stdout_bytes = std::move(*message->result);
        break;
      case CliCollectorSide::Error:
        if (!message->result) {
          return std::unexpected(cli_error("stderr CLI : " + message->result.error().display()));
        }
        have_err = true;
        output.stderr_bytes = std::move(*message->result);
        break;
    }
  }
  guard.release();
  return output;
}

}  // namespace corvane
