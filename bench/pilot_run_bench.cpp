// modules: pilot_run
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pilot/run/loop.hpp"
#include "pilot/run/prompts.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

// One pilot turn against the interactive client double in a private tmux
// server: prompt, passport check, paste, settle detection, worktree check and
// the gate. The client's own work (its busy time) and the settle wait that
// any turn must sit through are taken out, so the time shown is what the
// pilot adds to a turn.

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Used twice: written into the double's script as its busy time, then taken off each measured
// turn. Both must read this constant, or the difference between them would count as pilot
// overhead.
constexpr auto kBusy = 100ms;
constexpr auto kSettle = 300ms;

// True only when the command gave a result and exited with 0; a run without a result and a failing
// script look the same to the caller.
bool sh(const fs::path& dir, const std::string& script) {
  Command c("sh");
  c.arg("-c").arg(script);
  c.cwd = dir;
  auto out = run_command_with_timeout(std::move(c), std::chrono::seconds(60));
  return out && out->exit_code == 0;
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are written before a later child process reads them. The folder must already exist, since
// ofstream creates none.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The double sits beside the build's bench folder, unless named outright.
fs::path double_program() {
  if (const char* named = std::getenv("CORVANE_INTERACTIVE_DOUBLE")) return named;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Two levels up from the program: /b/bench/prog gives
  // /b/testing/doubles/interactive/interactive-double. If the link can't be read, the result is a
  // relative path, which the constructor of Bench still checks for existence.
  return self.parent_path().parent_path() / "testing" / "doubles" / "interactive" / "interactive-double";
}

// Each setup step that fails leaves its message in `error` and returns, so `pane` is usable only
// while `error` is empty. Because the constructor returns rather than throws in those cases, the
// destructor still runs and clears a half-made setup.
struct Bench {
  fs::path dir;
  fs::path project;
  std::string pane;
  std::string error;

  Bench() {
    char pattern[] = "/tmp/corvane-pilot-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    project = dir / "demo";
    const fs::path program = double_program();
    if (!fs::exists(program)) {
      error = "double introuvable : " + program.string();
      return;
    }
    fs::create_directories(dir / "bin");
    fs::create_symlink(program, dir / "bin" / "claude");
    // With kBusy at 100ms the first line reads "set busy_ms 100". The doubled backslash leaves \n
    // for printf to expand, and src/value.txt resolves because the pane is started in the project
    // folder.
    write(dir / "bin" / "claude.script",
          "set busy_ms " + std::to_string(kBusy.count()) +
              "\nrun busy printf '42\\n' > src/value.txt\n");
    fs::create_directories(project / "src");
    write(project / "src" / "value.txt", "0\n");
    // Red until the file holds 42, so the 0 written beforehand makes the gate fail before the
    // client's turn and pass after it.
    write(project / "gate.sh", "#!/bin/sh\n[ \"$(cat src/value.txt)\" = 42 ] || { echo rouge; exit 1; }\n");
    fs::permissions(project / "gate.sh", fs::perms::owner_all);
    // The identity is set in the repository itself, so the commit doesn't depend on the user's git
    // settings.
    if (!sh(project, "git init -q . && git config user.name b && git config user.email b@example.org "
                     "&& git add -A && git commit -qm init")) {
      error = "git indisponible";
      return;
    }
    ::setenv("CORVANE_TMUX_SOCKET", (dir / "sock").c_str(), 1);
    Command start("tmux");
    // -P with -F prints the new pane's id on stdout, which is where `pane` is read from. The size
    // is given because a detached session has no terminal to take it from.
    for (const std::string& a : std::vector<std::string>{"-S", (dir / "sock").string(), "new-session", "-d", "-x", "120", "-y",
                                "40", "-s", "bench", "-c", project.string(), "-P", "-F",
                                "#{pane_id}", "exec " + (dir / "bin" / "claude").string() +
                                                   " --model opus"}) {
      start.arg(a);
    }
    auto out = run_command_with_timeout(std::move(start), std::chrono::seconds(8));
    if (!out || out->exit_code != 0) {
      error = "tmux indisponible";
      return;
    }
    pane = out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'));
    // Wait for the client's prompt.
    for (int i = 0; i < 100; ++i) {
      Command cap("tmux");
      for (const std::string& a : std::vector<std::string>{"-S", (dir / "sock").string(), "capture-pane", "-p", "-t", pane}) {
        cap.arg(a);
      }
      auto shown = run_command_with_timeout(std::move(cap), std::chrono::seconds(8));
      // Returning here with `error` still empty is what marks the setup as ready. Otherwise the
      // loop makes 100 tries with 100 ms pauses, so about ten seconds plus the time of the
      // captures.
      if (shown && shown->stdout_bytes.find("? for shortcuts") != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    error = "le double ne montre pas son invite";
  }

  // The server is stopped before its folder goes, because its socket and the client's working
  // folder are inside it. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Bench() {
    Command stop("tmux");
    stop.arg("-S").arg((dir / "sock").string()).arg("kill-server");
    (void)run_command_with_timeout(std::move(stop), std::chrono::seconds(8));
    ::unsetenv("CORVANE_TMUX_SOCKET");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  PilotRequest request(const std::string& run_id) const {
    PilotRequest r;
    r.run_id = run_id;
    r.project = project;
    r.contract.objective = "mettre 42 dans src/value.txt";
    r.contract.agents = {"fable"};
    r.contract.allowed_paths = {"src"};
    r.contract.criterion = "./gate.sh";
    r.contract.max_duration_secs = 120;
    r.passport.agent = "fable";
    r.passport.role = "pilot";
    r.passport.permissions = {"read", "write"};
    // Computed at each call, so every iteration gets a passport dated from its own start.
    r.passport.expires_at = pilot_passport_expires_at(unix_now_secs(), 120s);
    r.total_timeout = 120s;
    r.turn_timeout = 30s;
    r.gate_timeout = 30s;
    r.settle_for = kSettle;
    r.poll_interval = 50ms;
    // The single turn has to turn the gate green; a run that stops for another reason makes the
    // benchmark skip with an error.
    r.max_turns = 1;
    r.boundary_check = true;
    return r;
  }
};

void BM_PilotTurnOverhead(benchmark::State& state) {
  Bench bench;
  if (!bench.error.empty()) {
    state.SkipWithError(bench.error.c_str());
    return;
  }
  const GateSet gates{bench.project, {"./gate.sh"}};
  LivePane live{PaneTerminal{bench.pane, ""}, "fable", std::nullopt};
  int n = 0;
  for (auto _ : state) {
    // Without this reset, the 42 left by the previous iteration would make the gate green before
    // the client had done anything.
    write(bench.project / "src" / "value.txt", "0\n");
    Clock::time_point turn_start{}, turn_end{};
    const auto outcome = pilot_run_loop(bench.request("b" + std::to_string(++n)), live, gates,
                                        [&](PilotEvent e) {
                                          // The gate event of turn 0 sets the start and a later
                                          // one sets the end, so the interval runs from the first
                                          // gate event to the one after the client's turn.
                                          if (auto* g = std::get_if<PilotEvent::Gate>(&e.kind)) {
                                            (g->turn == 0 ? turn_start : turn_end) = Clock::now();
                                          }
                                        });
    if (outcome.reason.kind != PilotStopKind::Green) {
      state.SkipWithError(("run ended " + std::string(outcome.reason.name()) + " " + outcome.reason.text).c_str());
      return;
    }
    // Gate events 520 ms apart give 520 - 100 - 300 = 120 ms of overhead.
    const auto overhead = (turn_end - turn_start) - kBusy - kSettle;
    state.SetIterationTime(std::chrono::duration<double>(overhead).count());
  }
}
// Manual time reports only what SetIterationTime receives. The count is fixed at ten because each
// iteration really sits through the waits that are subtracted.
BENCHMARK(BM_PilotTurnOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
