/*
 * Runs a command as a child process with both output streams captured, and sorts the error text of
 * a failed one into fixed failures. hermes_run_once fills a plan and passes it to hermes_collect,
 * which spawns the child, gives each pipe to a StreamThread, polls for the exit or the limit, and
 * then gathers the bytes. The readers have to run before the polling starts, because a child
 * blocked on a full pipe would not exit. The bytes are decoded to text only after collection, and
 * hermes_failure_from_output works on that text separately, through the ordered rows of
 * hermes_classify_text.
 */
#include "hermes/run.hpp"

#include <unistd.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "agent/io_threads.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string_view hermes_state_label(HermesState state) {
  // The position in this array is the numeric value of the state, so a change in the order of
  // HermesState has to be made here too. A value of 8 or more falls back to "unknown" instead of
  // reading past the end.
  static constexpr std::array<std::string_view, 8> labels = {
      "ready", "busy", "approval_dialog", "quota_dialog", "authentication", "timeout",
      "cancelled", "unknown"};
  const auto i = static_cast<std::size_t>(state);
  return i < labels.size() ? labels[i] : "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;

// One stream read to its end on a thread of its own, joined within a bound.
// A reader still blocked when its owner gives up is detached: it owns its
// descriptor and its result slot, and ends when the stream closes.
class StreamThread {
 public:
  // The promise is shared with the thread, so a detached reader can still store its result after
  // this object is gone. The future is taken before the thread starts, because the thread may
  // finish at once.
  StreamThread(int fd, std::string (*body)(int)) {
    auto slot = std::make_shared<std::promise<std::string>>();
    result_ = slot->get_future();
    try {
      thread_ = std::thread([fd, body, slot] {
        std::string bytes;
        try {
          bytes = body(fd);
        } catch (...) {
          bytes.clear();  // an abnormal end counts as nothing read
        }
        slot->set_value(std::move(bytes));
      });
    } catch (const std::system_error&) {
      // No thread exists to take the descriptor over, so it is closed here; otherwise it would
      // leak.
      if (fd >= 0) ::close(fd);
      started_ = false;
    }
  }
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;
  ~StreamThread() {
    // Destroying a std::thread that is still joinable ends the program, so an unfinished reader is
    // let go here.
    if (thread_.joinable()) thread_.detach();
  }

  bool started() const { return started_; }
  // A reader that never started counts as done, since there is nothing to wait for. A deadline
  // already past makes this a plain test without waiting.
  bool done_by(Clock::time_point deadline) {
    return !started_ || result_.wait_until(deadline) == std::future_status::ready;
  }
  // Never waits for a blocked reader: an unfinished one yields an empty string and stays joinable
  // for the destructor to detach. Once the result is ready the join is brief, as storing it is the
  // thread's last step. Call it once, because get() leaves the future without a result.
  std::string take() {
    if (!started_ || result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return {};
    }
    thread_.join();
    return result_.get();
  }

 private:
  std::thread thread_;
  std::future<std::string> result_;
  bool started_ = true;
};

std::string one_shot_stdout(int fd) {
  return read_stream_kept(fd, kHermesOneShotStdoutLimit, 4096);
}
std::string one_shot_stderr(int fd) {
  return read_stream_kept(fd, kHermesOneShotStderrLimit, 4096);
}

}  // namespace

void hermes_kill_and_reap(Child& child) {
  // The kill comes first because the wait that follows would otherwise last until the child ended
  // by itself.
  child.kill_group();
  (void)child.wait();
}

HermesResult<HermesCollected> hermes_collect(const Command& command, const HermesCollectPlan& plan) {
  auto spawned = Child::spawn(command, SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) {
    return hermes_fail(std::string(spawned.error().kind() == ErrorKind::NotFound
                                       ? kHermesNotDetected
                                       : plan.start_failed));
  }
  Child child = std::move(*spawned);
  StreamThread out(child.take_stdout(), plan.stdout_reader);
  StreamThread err(child.take_stderr(), plan.stderr_reader);
  if (!out.started() || !err.started()) {
    // Nobody would drain a pipe: the run cannot go on.
    hermes_kill_and_reap(child);
    return hermes_fail(std::string(plan.start_failed));
  }

  HermesCollected collected;
  // The limit is counted from here, after the spawn and the start of both readers.
  const auto start = Clock::now();
  for (;;) {
    // Taken once, before the child's state is read, so both limit tests in a pass agree. With a 4
    // s limit, a child that ends at 3.98 s and is next looked at at 4.01 s is timed_out when
    // limit_before_exit is set, and exited when it is not.
    const bool late = Clock::now() - start >= plan.limit;
    if (plan.limit_before_exit && late) {
      hermes_kill_and_reap(child);
      collected.outcome = HermesRunOutcome::timed_out;
      break;
    }
    auto state = child.try_wait();
    if (!state) {
      hermes_kill_and_reap(child);
      return hermes_fail(std::string(plan.state_unreadable));
    }
    // Two levels: the outer value tells whether the state could be read, the inner one stays empty
    // while the child runs.
    if (*state) {
      collected.exit_code = **state;
      break;
    }
    if (!plan.limit_before_exit && late) {
      hermes_kill_and_reap(child);
      collected.outcome = HermesRunOutcome::timed_out;
      break;
    }
    // The pause is not shortened near the limit, so a timeout can be noticed about one poll
    // interval late.
    std::this_thread::sleep_for(plan.poll);
  }

  // The child is gone; a process it left in its group may still hold a pipe.
  const auto grace = Clock::now() + kOutputDrainGrace;
  // Both readers share one deadline, so two stuck streams do not double the grace.
  if (!out.done_by(grace) || !err.done_by(grace)) {
    child.kill_group();
    const auto last = Clock::now() + std::chrono::milliseconds(500);
    // The results are ignored on purpose: these calls only give the readers time, and take()
    // checks again whether each has finished.
    out.done_by(last);
    err.done_by(last);
  }
  collected.stdout_bytes = out.take();
  collected.stderr_bytes = err.take();
  return collected;
}

HermesResult<HermesRunOutput> hermes_run_once(const Command& command,
                                              std::chrono::nanoseconds limit) {
  // The poll interval and limit_before_exit keep their defaults: 50 ms, with the limit tested
  // before the exit.
  auto collected = hermes_collect(command, {.limit = limit,
                                            .stdout_reader = one_shot_stdout,
                                            .stderr_reader = one_shot_stderr,
                                            .start_failed = "impossible de démarrer Hermes",
                                            .state_unreadable = "état du processus Hermes illisible"});
  if (!collected) return std::unexpected(collected.error());
  HermesRunOutput output;
  output.stdout_text = text_utf8_lossy(collected->stdout_bytes);
  output.stderr_text = text_utf8_lossy(collected->stderr_bytes);
  output.outcome = collected->outcome;
  output.exit_code = collected->exit_code;
  return output;
}

HermesFailure hermes_classify_text(std::string_view text, std::span<const HermesTextClass> rows,
                                   const HermesFailure& fallback) {
  const std::string lowered = ascii_lower(text);
  for (const auto& row : rows) {
    for (auto pattern : row.patterns) {
      // An empty pattern is found in every text, so the unused places of a row must be skipped.
      // Only the text is lowered, so patterns have to be written in lower case.
      if (!pattern.empty() && lowered.find(pattern) != std::string::npos) {
        return HermesFailure{std::string(row.message), row.state};
      }
    }
  }
  return fallback;
}

HermesFailure hermes_failure_from_output(std::string_view stderr_text) {
  // Row order decides between overlapping texts: "quota exceeded, login again" matches the quota
  // row before the authentication row is tried. Patterns are plain substrings, so "auth" also
  // covers "unauthorized".
  static constexpr HermesTextClass rows[] = {
      {{"usage: hermes", "unrecognized arguments", "invalid choice"}, HermesState::unknown,
       "CLI Hermes incompatible avec le contrat Corvane courant"},
      {{"approval required", "permission denied", "dangerous command"},
       HermesState::approval_dialog, "Hermes attend ou refuse une approbation de commande"},
      {{"rate limit", "quota", "usage limit"}, HermesState::quota_dialog,
       "le provider configuré dans Hermes signale une limite de quota"},
      {{"auth", "login", "api key", "credential"}, HermesState::authentication,
       "Hermes nécessite une authentification ou un modèle configuré"},
      {{"timeout", "timed out"}, HermesState::timeout, "Hermes signale un délai dépassé"},
      {{"non détecté", "commande hermes absente"}, HermesState::unknown, kHermesNotDetected},
  };
  return hermes_classify_text(
      stderr_text, rows,
      HermesFailure{"Hermes a échoué ; consultez `hermes doctor` sans exposer ses secrets",
                    HermesState::unknown});
}

}  // namespace corvane
