// links: corvane_desktop
// libs: corvane_large_home corvane_interactive_testing
// ratio: BM_LiveProjectReadiness / BM_LiveAppIdentityBaseline
// ratio: BM_LiveRecoveryStatus / BM_LiveAppIdentityBaseline
// ratio: BM_LiveLaneStatus / BM_LiveAppIdentityBaseline
// ratio: BM_LiveExecutionRadar / BM_LiveAppIdentityBaseline
// ratio: BM_LiveDiagnosticSnapshot / BM_LiveAppIdentityBaseline
// ratio: BM_LiveRecoveryStatus / BM_TmuxClientRunBaseline
// ratio: BM_LiveProjectReadiness / BM_TmuxClientRunBaseline
// The commands the page polls, on the long-used home (502 projects,
// large_home_support.hpp) with a tmux server running as on a user's machine:
// 10 panes, 8 plain shells and 2 agent clients (the client doubles of
// claude and codex) in project folders. Each command goes over HTTP to the
// built program's `corvane serve`, with the page's arguments, against one
// `app_identity` on the same server. Each reports the children one call
// starts ("children_per_call"), counted on the dispatcher of this process
// with the same home and server. A call that captures agent panes captures
// them in the tmux run that lists the panes once an earlier call found
// them, as the page's polls do. One bare run of the tmux client on the same
// server is the other baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "interactive_testing.hpp"
#include "large_home_support.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"
#include "serve_support.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The home, its tmux server and the program serving it, made once.
struct LiveSetup {
  std::unique_ptr<testing::PrivateTmux> tmux;
  std::unique_ptr<bench::ServeProgram> server;
};

const LiveSetup& live() {
  static const LiveSetup setup = [] {
    const auto& home = bench::large_home();
    LiveSetup s;
    // Its socket variable replaces the home's absent one for this process
    // and the server it starts.
    s.tmux = std::make_unique<testing::PrivateTmux>();
    for (int i = 0; i < 8; ++i) {
      s.tmux->start("shell-" + std::to_string(i), s.tmux->make_folder("shell-" + std::to_string(i)),
                    {"sh"});
    }
    // The workshop, which readiness describes by default, and the project
    // of the first construction waiting for resources.
    const auto fable = s.tmux->start_client("travail-fable", "claude", home.home.path / home.made.workshop_project,
                                            {"--model", "opus"});
    const auto waiting = projects_find(home.home.path, home.made.delivery_projects.front());
    if (!waiting) std::abort();
    const auto codex = s.tmux->start_client("travail-codex", "codex", waiting->local_path, {"--model", "gpt-5.1-codex"});
    s.tmux->wait_for(fable, "? for shortcuts");
    s.tmux->wait_for(codex, "? for shortcuts");
    s.server = std::make_unique<bench::ServeProgram>(home.home.path);
    return s;
  }();
  return setup;
}

void over_http(benchmark::State& state, const std::string& command, const Json& args = Json::object()) {
  if (!fs::exists(bench::corvane_program())) return state.SkipWithError("build/desktop/corvane absent");
  const auto& s = live();
  if (!s.server->child) return state.SkipWithError("corvane serve n'a pas démarré");
  // The same call in this process, twice: the first pays what a process
  // looks up once; the second counts what every call starts.
  bench::must_answer(command, args);
  const std::uint64_t before = process_spawn_count();
  bench::must_answer(command, args);
  const std::uint64_t children = process_spawn_count() - before;

  bench::poll_over_http(state, *s.server, command, args);
  state.counters["children_per_call"] = static_cast<double>(children);
}

void BM_LiveAppIdentityBaseline(benchmark::State& state) { over_http(state, "app_identity"); }
BENCHMARK(BM_LiveAppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TmuxClientRunBaseline(benchmark::State& state) {
  live();
  for (auto _ : state) {
    auto out = pilot_run_tmux({"list-panes", "-a", "-F", "#{pane_id}"}, "tmux indisponible");
    if (!out || out->exit_code != 0) return state.SkipWithError("tmux n'a pas répondu");
  }
}
BENCHMARK(BM_TmuxClientRunBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveProjectReadiness(benchmark::State& state) {
  over_http(state, "operator_project_readiness", Json{{"projectId", "atelier"}, {"agents", nullptr}});
}
BENCHMARK(BM_LiveProjectReadiness)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveRecoveryStatus(benchmark::State& state) { over_http(state, "orch_recovery_status"); }
BENCHMARK(BM_LiveRecoveryStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveLaneStatus(benchmark::State& state) { over_http(state, "operator_lane_status"); }
BENCHMARK(BM_LiveLaneStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveExecutionRadar(benchmark::State& state) {
  over_http(state, "operator_execution_radar", Json{{"limit", 6}});
}
BENCHMARK(BM_LiveExecutionRadar)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveDiagnosticSnapshot(benchmark::State& state) { over_http(state, "diagnostic_snapshot"); }
BENCHMARK(BM_LiveDiagnosticSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
