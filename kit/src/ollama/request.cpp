/*
 * Sends one request to Ollama directly and, when that fails at the default address, tries again
 * with curl inside WSL on what remains of a shared time budget. The direct outcome decides whether
 * the second attempt runs, and a merge step then picks which of the two outcomes the caller sees.
 * The curl attempt runs as a child process with three pipe threads, one feeding the body and two
 * collecting output, while the calling thread watches for the child's end, the cancel marker and
 * the budget. Leaving that attempt by any return stops and joins the threads.
 */
#include "ollama/request.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "ollama/json_text.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// With less than this left, curl is not started and the direct outcome stands.
constexpr nanoseconds kMinimumBudget = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(40);
// Floor for collecting output after the child has ended, so that bytes already in the pipe are not
// lost when the budget is nearly spent.
constexpr nanoseconds kMinimumWait = std::chrono::milliseconds(100);
// The exit code curl documents for an operation that ran out of time.
constexpr std::uint32_t kCurlTimedOut = 28;
constexpr std::size_t kStderrChars = 160;

// One pipe thread of the curl attempt. It owns its descriptor; the caller
// can always end it: the thread polls and gives up once `abandon` is set, so
// joining never waits on a pipe that some stray process keeps open.
class PipeThread {
 public:
  PipeThread() = default;
  PipeThread(const PipeThread&) = delete;
  PipeThread& operator=(const PipeThread&) = delete;
  // The flag must be set before the join. A thread waiting in poll sees it within about 50 ms,
  // closes its descriptor and returns.
  ~PipeThread() {
    abandon_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // curl_stdin_writer: the whole body, then the input closes; a write error
  // is ignored.
  void start_writer(int fd, std::string body) {
    // The thread owns the body, moved into the closure, and `rest` is a view into it, so the
    // caller's string may go at once. An empty body skips the loop and closes the descriptor,
    // which curl sees as end of input.
    thread_ = std::thread([fd, body = std::move(body), abandon = abandon_] {
      std::string_view rest = body;
      while (!rest.empty() && !abandon->load()) {
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, 50);
        if (pr < 0 && errno == EINTR) continue;
        // The reading end is gone, as when curl exits early. The exit code will tell the failure,
        // so nothing is reported from here.
        if (pr < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        // Nothing was writable for 50 ms; going round again is what rereads the abandon flag.
        if (pr == 0) continue;
        const ssize_t n = ::write(fd, rest.data(), std::min<std::size_t>(rest.size(), 65536));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // A write may take part of the data: if 4096 of 10000 bytes went, the next turn starts at
        // the remaining 5904.
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  // curl_stream_reader: the stream to its end, or its read error, on the
  // channel.
  std::future<IoResult<std::string>> start_reader(int fd) {
    // Shared between this call and the thread. If the thread leaves without setting a value, the
    // last reference breaks the promise, and the waiting side gets a future_error from get().
    auto promise = std::make_shared<std::promise<IoResult<std::string>>>();
    auto future = promise->get_future();
    thread_ = std::thread([fd, promise, abandon = abandon_] {
      std::string bytes;
      char buf[65536];
      for (;;) {
        if (abandon->load()) {
          // Nobody waits any more: the result is dropped.
          ::close(fd);
          return;
        }
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, 50);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) continue;
        // A failed poll is treated as a failed read, so both take the same error path with errno
        // still set. A hang-up needs no case of its own: read returns the bytes left in the pipe
        // and then 0.
        const ssize_t n = pr < 0 ? -1 : ::read(fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          // Taken before the close, which could overwrite errno.
          auto e = IoError::last();
          ::close(fd);
          promise->set_value(std::unexpected(e));
          return;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
      // Set once, at end of stream, so a ready future means the complete output and never a part
      // of it.
      promise->set_value(std::move(bytes));
    });
    return future;
  }

 private:
  std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Carries the budget into the error text: 4 s reads "WSL ne répond pas (délai de 4.0 s atteint)".
OllamaError wsl_unresponsive(nanoseconds budget) {
  return OllamaError::timed_out({UnresponsivePeer::Wsl, budget});
}

// ollama_wsl_receive_output: waits for one stream until the child's start
// plus the budget, and at least 100 ms.
OllamaResult<std::string> ollama_wsl_receive_output(std::future<IoResult<std::string>>& channel,
                                                    Clock::time_point child_start,
                                                    nanoseconds budget) {
  // Counted from the child's start, not from this call. With a 3 s budget and 1 s gone, 2 s
  // remain; with 2.95 s gone, the 50 ms left are raised to 100 ms.
  nanoseconds wait = child_start + budget - Clock::now();
  if (wait <= kMinimumWait) wait = kMinimumWait;
  // Reached even though the child has ended, when another process still holds the pipe's writing
  // end open.
  if (channel.wait_for(wait) != std::future_status::ready) return std::unexpected(wsl_unresponsive(budget));
  try {
    auto got = channel.get();
    if (!got) return std::unexpected(OllamaError::from_io(got.error()));
    return std::move(*got);
  } catch (const std::future_error&) {
    return std::unexpected(
        OllamaError::message(ErrorKind::Other, "collecteur Ollama WSL interrompu"));
  }
}

}  // namespace

// The tests go from the address to the outcome. The host must match the default text exactly, so
// "localhost:11434" does not qualify, and OLLAMA_HOST counts as set even when its value is empty.
// A cancelled request must not start again on the other side.
bool ollama_wants_second_attempt(std::string_view host, const OllamaResult<std::string>& direct) {
  if (host != kOllamaDefaultHost) return false;
  if (std::getenv("OLLAMA_HOST") != nullptr) return false;
  if (!direct) return direct.error().kind != ErrorKind::Interrupted;
  if (text_trim_ws(*direct).empty()) return true;
  // Ollama's refusals arrive as a successful exchange whose body holds "error", so a missing model
  // on this side is still looked for in WSL.
  return ollama_json_string_field(*direct, "error").has_value();
}

std::vector<std::string> ollama_curl_arguments(std::string_view host, std::string_view method,
                                               std::string_view path, nanoseconds budget) {
  // Truncates to whole seconds: 7.9 s gives 7, so curl gets 5 to connect and 7 in all. 700 ms
  // gives 0, which is raised to 1 for both, because 0 would mean no limit of its own to curl.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
  // With --fail-with-body an HTTP status of 400 or more makes curl exit non-zero, so the exit code
  // alone separates an answer from a refusal.
  std::vector<std::string> args{"--silent", "--show-error", "--fail-with-body", "--request",
                                std::string(method)};
  if (method != "GET") {
    // "@-" makes curl read the body from standard input, which keeps long prompts off the command
    // line, and --data-binary sends it unaltered.
    for (const char* a : {"--header", "Content-Type: application/json", "--data-binary", "@-"}) {
      args.emplace_back(a);
    }
  }
  args.emplace_back("--connect-timeout");
  args.push_back(std::to_string(std::clamp<long long>(secs, 1, 5)));
  args.emplace_back("--max-time");
  args.push_back(std::to_string(std::max<long long>(secs, 1)));
  args.push_back(fmt::format("http://{}{}", host, path));
  return args;
}

OllamaResult<std::string> ollama_wsl_exchange(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, nanoseconds budget,
    const std::optional<std::filesystem::path>& cancel_marker) {
  Command command = wsl_command_plain("curl");
  for (auto& a : ollama_curl_arguments(host, method, path, budget)) command.arg(std::move(a));

  // Taken before the spawn, so starting the process also counts against the budget.
  const auto child_start = Clock::now();
  auto spawned = Child::spawn(command, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) return std::unexpected(OllamaError::from_io(spawned.error()));
  Child child = std::move(*spawned);

  // Declared before the readers so that it is joined last.
  PipeThread writer;
  PipeThread out_reader;
  PipeThread err_reader;
  // The threads start before the wait loop because a child blocked on a full output pipe, or
  // waiting for its input, would not end.
  writer.start_writer(child.take_stdin(), method == "GET" ? std::string() : std::string(body));
  auto out_channel = out_reader.start_reader(child.take_stdout());
  auto err_channel = err_reader.start_reader(child.take_stderr());

  std::uint32_t exit_code = 0;
  for (;;) {
    // Three outcomes: an error, no exit yet, or an exit code. It comes before the marker check, so
    // a curl that has already finished is not reported as cancelled.
    auto state = child.try_wait();
    if (!state) return std::unexpected(OllamaError::from_io(state.error()));
    if (*state) {
      exit_code = **state;
      break;
    }
    if (ollama_cancel_requested(cancel_marker)) {
      // Kill the group, then wait, so that no ended child is left unreaped.
      child.kill_group();
      (void)child.wait();
      return std::unexpected(OllamaError::message(ErrorKind::Interrupted, std::string(kOllamaCancelled)));
    }
    // curl's own --max-time often ends it first, at 7 s of a 7.9 s budget. For 700 ms curl is
    // allowed 1 s, so this check is the one that stops it.
    if (Clock::now() - child_start < budget) {
      // The child's end cuts the wait short; the slice keeps the cancel check.
      (void)child.wait_for(std::min<std::chrono::nanoseconds>(kPoll, budget - (Clock::now() - child_start)));
      continue;
    }
    child.kill_group();
    (void)child.wait();
    return std::unexpected(wsl_unresponsive(budget));
  }

  auto out = ollama_wsl_receive_output(out_channel, child_start, budget);
  if (!out) return std::unexpected(out.error());
  auto err = ollama_wsl_receive_output(err_channel, child_start, budget);
  if (!err) return std::unexpected(err.error());

  if (exit_code == 0) return text_utf8_lossy(*out);
  // curl's own time-out is reported like a kill at the budget, so callers see one kind of failure.
  if (exit_code == kCurlTimedOut) return std::unexpected(wsl_unresponsive(budget));
  const std::string err_text = text_utf8_lossy(*err);
  return std::unexpected(OllamaError::message(
      ErrorKind::Other, fmt::format("pont Ollama WSL refusé : {}",
                                    text_trim_ws(ollama_first_chars(err_text, kStderrChars)))));
}

OllamaResult<std::string> ollama_http_request(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, nanoseconds limit, nanoseconds total,
    const std::optional<std::filesystem::path>& cancel_marker) {
  const auto start = Clock::now();
  // The direct attempt may not outlast the total: with a limit of 3 s and a total of 400 ms it
  // gets 400 ms.
  auto direct = ollama_direct_exchange(host, method, path, body, std::min(limit, total), cancel_marker);
  if (!ollama_wants_second_attempt(host, direct)) return direct;

  const nanoseconds elapsed = Clock::now() - start;
  // Kept at zero when the direct attempt overran. A 3 s time-out out of 8 s leaves 5 s for curl.
  const nanoseconds budget = elapsed > total ? nanoseconds(0) : total - elapsed;
  if (budget < kMinimumBudget) return direct;

  return ollama_merge_attempts(direct,
                               ollama_wsl_exchange(host, method, path, body, budget, cancel_marker));
}

OllamaResult<std::string> ollama_merge_attempts(const OllamaResult<std::string>& direct,
                                                const OllamaResult<std::string>& second) {
  // The order of these tests sets the precedence. An answer from WSL wins over whatever the direct
  // side gave, and its time-out or cancellation comes before a direct time-out.
  if (second) return second;
  const ErrorKind kind = second.error().kind;
  if (kind == ErrorKind::TimedOut || kind == ErrorKind::Interrupted) return second;
  if (!direct && direct.error().kind == ErrorKind::TimedOut) return direct;
  // Also reached when the direct side answered with an "error" body. Its text is dropped and only
  // the second attempt's is quoted.
  return std::unexpected(OllamaError::message(
      ErrorKind::NotFound,
      fmt::format("Ollama ou le modèle demandé est indisponible sur Windows et dans WSL ({})",
                  second.error().display())));
}

}  // namespace corvane
