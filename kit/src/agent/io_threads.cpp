/*
 * Thread bodies that move bytes between pipe descriptors and the rest of the program. The writers
 * push a buffer until it is used up or a write fails, the readers loop until end of stream, and
 * both retry a call that a signal interrupted. The two capped readers share one loop and differ
 * only in what a read error does to the bytes already kept. The client input writer counts against
 * a process-wide total, so a successful admission must come before it starts; it gives the slot
 * back itself as its last step.
 */
#include "agent/io_threads.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

namespace corvane {

// A function-local static is initialised once, even when several threads make the first call
// together.
std::atomic<std::size_t>& live_cli_collectors() {
  static std::atomic<std::size_t> count{0};
  return count;
}

bool cli_collector_admit() {
  auto& count = live_cli_collectors();
  std::size_t current = count.load();
  // A failed exchange reloads `current`, so the limit is tested again on the fresh value. With 95
  // live and two callers racing, one raises the count to 96 and the other then sees 96 and is
  // refused.
  while (current <= kCliCollectorAdmitMax) {
    if (count.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

void cli_collector_release() { live_cli_collectors().fetch_sub(1); }

namespace {

IoResult<void> write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A pipe may accept only part of the data, so the next call resumes after the bytes already
    // taken.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

void cli_stdin_writer(int fd, std::string prompt, StopFlag stop,
                      Sender<CliCollectorMessage> channel) {
  // A reader that has gone must show up as a failed write, not as a SIGPIPE, whose default action
  // ends the process.
  ignore_sigpipe();
  IoResult<std::string> result = std::string();
  std::size_t at = 0;
  while (at < prompt.size()) {
    if (stop && stop->load()) {
      result = std::unexpected(io_error_from_message(ErrorKind::Interrupted, "CLI arrêtée"));
      break;
    }
    // A 10000-byte prompt goes out as 19 pieces of 512 and a last one of 272.
    const std::size_t piece = std::min(kCliStdinPiece, prompt.size() - at);
    if (auto w = write_whole(fd, prompt.data() + at, piece); !w) {
      result = std::unexpected(w.error());
      break;
    }
    at += piece;
  }
  // Closed on success, stop and error alike, and before the report: the client sees the end of its
  // input only once the write end is closed.
  if (fd >= 0) ::close(fd);
  channel.send(CliCollectorMessage{CliCollectorSide::Input, std::move(result)});
  prompt.clear();
  stop.reset();
  channel.drop();
  // Comes after the sender is dropped, so a lowered count means this thread no longer holds the
  // channel.
  cli_collector_release();
}

void curl_stdin_writer(int fd, std::string body) {
  ignore_sigpipe();
  (void)write_whole(fd, body.data(), body.size());
  if (fd >= 0) ::close(fd);
}

namespace {

// Keeps at most `limit` bytes in `kept` and drains the rest to the end of the
// stream; closes `fd`. The read error that ended the read, if any.
std::optional<IoError> read_capped_into(int fd, std::size_t limit, std::size_t chunk,
                                        std::string& kept) {
  std::string buffer(chunk, '\0');
  std::optional<IoError> failure;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = IoError::last();
      break;
    }
    if (n == 0) break;
    // Cannot wrap, because `kept` never grows past `limit`. With a limit of 1000 and reads of 600,
    // the first keeps 600, the second 400, and later ones 0.
    const std::size_t room = limit - kept.size();
    kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return failure;
}

}  // namespace

IoResult<std::string> read_stream_capped(int fd, std::size_t limit, std::size_t chunk) {
  std::string kept;
  // On a read error the bytes kept so far are discarded; only the error is returned.
  if (auto failure = read_capped_into(fd, limit, chunk, kept)) return std::unexpected(*failure);
  return kept;
}

std::string read_stream_kept(int fd, std::size_t limit, std::size_t chunk) {
  std::string kept;
  (void)read_capped_into(fd, limit, chunk, kept);
  return kept;
}

void curl_stream_reader(int fd, StreamSide side, Sender<StreamReport> channel) {
  // The largest possible limit means that nothing is cut off.
  auto result = read_stream_capped(fd, SIZE_MAX);
  channel.send(StreamReport{side, std::move(result)});
}

std::string hermes_probe_stdout_reader(int fd) {
  return read_stream_kept(fd, kHermesProbeStdoutLimit);
}

std::string hermes_probe_stderr_reader(int fd) {
  return read_stream_kept(fd, kHermesStderrLimit);
}

void hermes_stderr_drain(int fd, std::shared_ptr<std::atomic<bool>> seen) {
  char scratch[4096];
  std::size_t budget = kHermesStderrLimit;
  for (;;) {
    // A spent budget must not become the read size: a read of 0 bytes returns 0, which would look
    // like the end of the stream.
    const std::size_t want = budget > 0 ? std::min(sizeof scratch, budget) : sizeof scratch;
    ssize_t n = ::read(fd, scratch, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (seen) seen->store(true);
    // Clamped so that the unsigned budget stops at 0 instead of wrapping.
    budget -= std::min(budget, static_cast<std::size_t>(n));
  }
  ::close(fd);
  seen.reset();
}

void detached_child_waiter(Child child) {
  (void)child.wait();
  // The child's handles close as it goes out of scope.
}

}  // namespace corvane
