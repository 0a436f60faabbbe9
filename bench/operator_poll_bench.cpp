// links: corvane_desktop
// libs: corvane_large_home
// ratio: BM_OperatorPollRound / BM_AppIdentityBaseline
// ratio: BM_OperatorLaneStatus / BM_AppIdentityBaseline
// ratio: BM_OperatorExecutionRadar / BM_AppIdentityBaseline
// ratio: BM_OperatorProjectReadiness / BM_AppIdentityBaseline
// The page's Operator view on a long-used home (1,000 executions, 20
// waiting requests, 502 projects, large_home_support.hpp), each command
// through the page command dispatcher as the page reaches it: one poll round
// (`operator_lane_status`, then `operator_execution_radar` with limit 6),
// each of the two alone, and `operator_project_readiness` of the default
// project, against one `app_identity` through the same dispatcher.
#include <benchmark/benchmark.h>

#include <string>

#include "large_home_support.hpp"

namespace {

using namespace corvane;

const Json kRadarArgs{{"limit", 6}};

void run_command(benchmark::State& state, const std::string& command, const Json& args = Json::object()) {
  bench::large_home();
  bench::must_answer(command, args);
  for (auto _ : state) benchmark::DoNotOptimize(bench::dispatch_once(command, args));
}

void BM_AppIdentityBaseline(benchmark::State& state) { run_command(state, "app_identity"); }
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OperatorPollRound(benchmark::State& state) {
  bench::large_home();
  bench::must_answer("operator_lane_status");
  bench::must_answer("operator_execution_radar", kRadarArgs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::dispatch_once("operator_lane_status"));
    benchmark::DoNotOptimize(bench::dispatch_once("operator_execution_radar", kRadarArgs));
  }
}
BENCHMARK(BM_OperatorPollRound)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OperatorLaneStatus(benchmark::State& state) { run_command(state, "operator_lane_status"); }
BENCHMARK(BM_OperatorLaneStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OperatorExecutionRadar(benchmark::State& state) { run_command(state, "operator_execution_radar", kRadarArgs); }
BENCHMARK(BM_OperatorExecutionRadar)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OperatorProjectReadiness(benchmark::State& state) { run_command(state, "operator_project_readiness"); }
BENCHMARK(BM_OperatorProjectReadiness)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
