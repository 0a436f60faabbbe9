// links: corvane_desktop
// libs: corvane_large_home
// ratio: BM_DiagnosticSnapshot / BM_AppIdentityBaseline
// ratio: BM_DiagnosticSnapshotOverHttp / BM_AppIdentityOverHttp <= 400
// The page's `diagnostic_snapshot` through the page command dispatcher on a
// long-used home (large_home_support.hpp: its 200 continuity runs name
// registered projects, 1,000 executions, a journal of two full
// generations), against one `app_identity` through the same dispatcher.
// The child processes a snapshot starts are reported per call. The same
// two over HTTP, as the page polls them from the built program's
// `corvane serve` on that home (no tmux server runs): what the serving
// process does per request beyond the dispatcher shows there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "large_home_support.hpp"
#include "platform/process.hpp"
#include "serve_support.hpp"

namespace {

using namespace corvane;

void BM_AppIdentityBaseline(benchmark::State& state) {
  bench::large_home();
  for (auto _ : state) benchmark::DoNotOptimize(bench::dispatch_once("app_identity"));
}
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DiagnosticSnapshot(benchmark::State& state) {
  bench::large_home();
  bench::must_answer("diagnostic_snapshot");
  const std::uint64_t before = process_spawn_count();
  for (auto _ : state) benchmark::DoNotOptimize(bench::dispatch_once("diagnostic_snapshot"));
  state.counters["children_per_call"] =
      static_cast<double>(process_spawn_count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DiagnosticSnapshot)->UseRealTime()->Unit(benchmark::kMillisecond);

const bench::ServeProgram& served_large_home() {
  static const std::unique_ptr<bench::ServeProgram> server =
      std::make_unique<bench::ServeProgram>(bench::large_home().home.path);
  return *server;
}

void over_http(benchmark::State& state, const std::string& command) {
  if (!std::filesystem::exists(bench::corvane_program())) return state.SkipWithError("build/desktop/corvane absent");
  const auto& server = served_large_home();
  if (!server.child) return state.SkipWithError("corvane serve n'a pas démarré");
  bench::poll_over_http(state, server, command);
}

void BM_AppIdentityOverHttp(benchmark::State& state) { over_http(state, "app_identity"); }
BENCHMARK(BM_AppIdentityOverHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DiagnosticSnapshotOverHttp(benchmark::State& state) { over_http(state, "diagnostic_snapshot"); }
BENCHMARK(BM_DiagnosticSnapshotOverHttp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
