// links: corvane_desktop
// libs: corvane_large_home
// ratio: BM_DiagnosticSnapshot / BM_AppIdentityBaseline
// The page's `diagnostic_snapshot` through the page command dispatcher on a
// long-used home (large_home_support.hpp: its 200 continuity runs name
// registered projects, 1,000 executions, a journal of two full
// generations), against one `app_identity` through the same dispatcher.
// The child processes a snapshot starts are reported per call.
#include <benchmark/benchmark.h>

#include "large_home_support.hpp"
#include "platform/process.hpp"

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

}  // namespace
