/*
 * Runs a set of gates one after another within one time budget and stops at the first that does
 * not pass. Each command goes either to a delivery evaluator, registered process-wide behind a
 * mutex, or to a shell child whose output is captured in private files, read back within a bound
 * and rewritten as a diagnostic. An error result means the gate could not be judged or was
 * cancelled, while a gate that fails or runs out of time is an ordinary run record.
 */
#include "pilot/gates/gates.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

constexpr auto kGatePoll = 100ms;
// A command naming a delivery (well formed or not) goes to the delivery parser.
constexpr std::string_view kDeliveryPrefix = "corvane-delivery";

std::mutex delivery_runner_mutex;
DeliveryGateRunner delivery_runner;

// Returns a copy so that the evaluator runs without the lock; holding it for a whole gate would
// block a new registration until the gate ends.
DeliveryGateRunner current_delivery_runner() {
  std::lock_guard lock(delivery_runner_mutex);
  return delivery_runner;
}

// Owns one descriptor, with -1 for none. Copies are deleted because two owners would close the
// same number twice; code that closes early must put -1 here first.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes of `text` without a multi-byte character cut at its end.
std::string_view drop_cut_character(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The lead byte tells how long the character should be. With E2 82 left of the three-byte E2
    // 82 AC, the lead is found at back 2, and 3 > 2 drops both bytes; the whole character gives 3
    // > 3, false, and stays.
    const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.substr(0, n - back) : text;
  }
  return text;
}

// Standard output then standard error, at most kGateOutputReadLimit bytes in
// all. A stream cut by the bound keeps its whole characters; a stream that is
// unreadable or not UTF-8 contributes nothing.
std::string read_gate_outputs(const fs::path& out_path, const fs::path& err_path) {
  std::string buffer;
  for (const fs::path* path : {&out_path, &err_path}) {
    // Standard error gets only the room standard output left. After a cut stream is appended
    // nothing follows it, even if dropping a partial character freed a few bytes.
    const std::size_t free = kGateOutputReadLimit - buffer.size();
    if (free == 0) break;
    auto read = read_file_bounded(*path, free, /*no_follow=*/true);
    if (!read) continue;
    std::string_view part = read->bytes;
    if (read->over_limit) part = drop_cut_character(part);
    if (!text_is_valid_utf8(part)) continue;
    buffer.append(part);
    if (read->over_limit) break;  // the bound is reached
  }
  return buffer;
}

// Resumes after the inserted text, so a replacement is not searched again. `from` must not be
// empty: it would match at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

struct OrdinaryGate {
  const GateSet& set;
  const std::string& command;
  std::chrono::nanoseconds limit;
  const std::optional<fs::path>& cancel_marker;

  Result<GateRun> run() {
    // Output files live in a fresh private folder and are created
    // exclusively: nobody else can read them, plant them or race for them.
    const auto id = unique_timestamp_nanos();
    auto folder = make_private_temp_dir(fs::temp_directory_path(), "corvane-gate-");
    if (!folder) return std::unexpected("sortie gate : " + folder.error().display());
    const fs::path out_path = *folder / fmt::format("corvane-gate-{}.out", id);
    const fs::path err_path = *folder / fmt::format("corvane-gate-{}.err", id);
    // The files go first because rmdir removes only an empty folder. Each return below has to call
    // this itself, as no destructor does it.
    auto cleanup = [&] {
      remove_gate_output_files(out_path, err_path);
      ::rmdir(folder->c_str());
    };
    Fd out, err;
    out.fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) {
      // Taken before cleanup, whose own system calls can overwrite errno.
      const auto e = IoError::last();
      cleanup();
      return std::unexpected("sortie gate : " + e.display());
    }
    err.fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (err.fd < 0) {
      const auto e = IoError::last();
      cleanup();
      return std::unexpected("erreur gate : " + e.display());
    }

    auto prepared = wsl_command_in_dir("sh", set.work_dir.string());
    if (!prepared) {
      cleanup();
      return std::unexpected(prepared.error());
    }
    prepared->arg("-lc").arg(command);
    prepared->set_env("CORVANE_PILOT", "1");
    SpawnOptions options;
    options.in = Stdio::Null;
    options.out = options.err = Stdio::Fd;
    options.out_fd = out.fd;
    options.err_fd = err.fd;
    auto spawned = Child::spawn(*prepared, options);
    if (!spawned) {
      cleanup();
      return std::unexpected(
          fmt::format("gate « {} » impossible : {}", command, spawned.error().display()));
    }
    Child child = std::move(*spawned);
    ::close(std::exchange(out.fd, -1));
    ::close(std::exchange(err.fd, -1));

    const auto start = std::chrono::steady_clock::now();
    std::uint32_t status = 0;
    bool timed_out = false;
    // Cancel comes first, so it wins even over a gate that has just ended. Exit comes before the
    // deadline, so a gate that ended during the last slice keeps its real status.
    for (;;) {
      if (pilot_cancel_requested(cancel_marker)) {
        child.kill_group();
        (void)child.wait();
        cleanup();
        return std::unexpected(std::string("gate annulé"));
      }
      auto exited = child.try_wait();
      if (!exited) {
        child.kill_group();
        cleanup();
        return std::unexpected("attente gate : " + exited.error().display());
      }
      if (*exited) {
        status = **exited;
        break;
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Past this test limit - elapsed is positive, and so is the wait below: a limit of 250 ms
      // gives slices of about 100, 100 and 50.
      if (elapsed >= limit) {
        // The whole group goes: a test runner's workers must not outlive
        // the gate that started them.
        child.kill_group();
        auto waited = child.wait();
        if (!waited) {
          cleanup();
          return std::unexpected("arrêt gate : " + waited.error().display());
        }
        status = *waited;
        timed_out = true;
        break;
      }
      // The gate's end cuts the wait short; the slice keeps the cancel check.
      (void)child.wait_for(std::min<std::chrono::nanoseconds>(kGatePoll, limit - elapsed));
    }

    const std::string printed = read_gate_outputs(out_path, err_path);
    cleanup();
    GateRun result;
    result.command = command;
    result.output = pilot_bound_gate_diagnostic(printed);
    result.exit_code = static_cast<std::int32_t>(status);
    // The timeout counts apart from the status, because a process may end with 0 between the last
    // poll and the kill.
    result.passed = !timed_out && status == 0;
    result.timed_out = timed_out;
    return result;
  }
};

Result<GateRun> run_delivery_gate(const GateSet& set, std::string_view trimmed,
                                  std::chrono::nanoseconds left,
                                  const std::optional<fs::path>& cancel_marker) {
  auto id = delivery_parse_gate_command(trimmed);
  if (!id) return std::unexpected(id.error());
  const auto runner = current_delivery_runner();
  if (!runner) {
    return std::unexpected(
        std::string("DELIVERY-GATE: évaluation des livraisons indisponible dans ce processus"));
  }
  return runner(state_home_dir(), *id, set.work_dir, left, cancel_marker);
}

}  // namespace

GateRun clone_gate_run(const GateRun& run) { return run; }

void remove_gate_output_files(const fs::path& stdout_path, const fs::path& stderr_path) {
  std::error_code ignored;
  fs::remove(stdout_path, ignored);
  fs::remove(stderr_path, ignored);
}

// An empty runner withdraws the evaluator: later delivery gates then report it as unavailable,
// while one already running keeps its copy.
void pilot_set_delivery_gate_runner(DeliveryGateRunner runner) {
  std::lock_guard lock(delivery_runner_mutex);
  delivery_runner = std::move(runner);
}

// Bounds the text first and substitutes afterwards, so the result can be longer than
// kGateDiagnosticChars. For example "sudo rm -rf x" becomes "[élévation supprimée] [commande
// supprimée] x".
std::string pilot_bound_gate_diagnostic(std::string_view output) {
  auto plain = text_strip_terminal_controls(output, kGateDiagnosticChars, TextBound::chars);
  std::string kept = std::move(plain.text);
  if (plain.bounded) kept += "\n[diagnostic tronqué]";
  replace_all(kept, "&&", "[and]");
  replace_all(kept, "||", "[or]");
  replace_all(kept, "$(", "[subshell]");
  replace_all(kept, "`", "'");
  replace_all(kept, "rm -rf", "[commande supprimée]");
  replace_all(kept, "git push", "[commande git supprimée]");
  replace_all(kept, "git checkout", "[commande git supprimée]");
  replace_all(kept, "git reset --hard", "[commande git supprimée]");
  replace_all(kept, "curl ", "[appel réseau supprimé] ");
  replace_all(kept, "wget ", "[appel réseau supprimé] ");
  replace_all(kept, "sudo ", "[élévation supprimée] ");
  if (text_trim_ws(kept).empty()) return "(aucun diagnostic textuel)";
  return kept;
}

Result<GateRun> pilot_run_gates(const GateSet& gates, std::chrono::nanoseconds budget,
                                const std::optional<fs::path>& cancel_marker) {
  // An empty set would pass without checking anything.
  if (gates.commands.empty()) return std::unexpected(std::string("aucun gate fourni"));
  // Taken once for the whole set, so the commands share the budget: of 10 minutes, a first gate
  // that takes 4 leaves 6 for the second.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& command : gates.commands) {
    const auto left = pilot_time_left(start, budget);
    if (!left) {
      GateRun expired;
      expired.command = command;
      expired.output = "gate global arrivé à expiration";
      expired.timed_out = true;
      return expired;
    }
    const std::string trimmed = text_trim_ws(command);
    // Trimming only picks the route and feeds the delivery parser; an ordinary gate gets the
    // command as given.
    Result<GateRun> run =
        trimmed.size() >= kDeliveryPrefix.size() && trimmed.starts_with(kDeliveryPrefix)
            ? run_delivery_gate(gates, trimmed, *left, cancel_marker)
            : OrdinaryGate{gates, command, *left, cancel_marker}.run();
    if (!run) return std::unexpected(run.error());
    if (!run->passed) return run;
  }
  // Reached only when each gate passed. The commands are joined, as in "npm test ; puis make
  // check", and the output of the single runs is not carried over.
  GateRun combined;
  for (std::size_t i = 0; i < gates.commands.size(); ++i) {
    if (i > 0) combined.command += " ; puis ";
    combined.command += gates.commands[i];
  }
  combined.exit_code = 0;
  combined.passed = true;
  return combined;
}

}  // namespace corvane
