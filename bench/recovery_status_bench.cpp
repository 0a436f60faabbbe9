// links: corvane_desktop
// libs: corvane_large_home
// ratio: BM_RecoveryStatus / BM_AppIdentityBaseline
// One `orch_recovery_status`, the page's recovery poll, through the page
// command dispatcher on a long-used home (200 constructions waiting for
// resources in delivery projects among 502, large_home_support.hpp), against
// one `app_identity` through the same dispatcher.
#include <benchmark/benchmark.h>

#include <string>

#include "large_home_support.hpp"

namespace {

using namespace corvane;

void run_command(benchmark::State& state, const std::string& command) {
  bench::large_home();
  bench::must_answer(command);
  for (auto _ : state) benchmark::DoNotOptimize(bench::dispatch_once(command));
}

void BM_AppIdentityBaseline(benchmark::State& state) { run_command(state, "app_identity"); }
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecoveryStatus(benchmark::State& state) { run_command(state, "orch_recovery_status"); }
BENCHMARK(BM_RecoveryStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
