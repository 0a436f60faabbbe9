// modules: operator_radar operator_execution workplan
// ratio: BM_Radar30Executions5Builds / BM_Load5PlanStatesAlone
// The whole execution radar over 30 stored executions sharing 5 build runs
// (12 tasks each) against loading those 5 plan states alone: what listing,
// the summaries, handoff checks and the document add to the loads.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator_builds_support.hpp"
#include "operator_execution/store.hpp"
#include "operator_radar/radar.hpp"
#include "workplan/state.hpp"

namespace {

using namespace corvane;

constexpr std::uint64_t kNow = 1'700'000'600;

std::string build_run_id(int run) { return fmt::format("build-{}", run); }

struct RadarHome {
  bench::BenchHome home{"operator-radar-"};
  RadarHome() {
    bench::save_operator_bench_plan_states(home.path, 5, build_run_id);
    for (int i = 0; i < 30; ++i) {
      auto e = bench::operator_bench_execution(i);
      e.status = i % 4 ? "running" : "paused";
      e.build_run_id = build_run_id(i % 5);
      if (!operator_execution_store(home.path, e)) std::abort();
    }
  }
};

const RadarHome& radar_home() {
  static const RadarHome home;
  return home;
}

void BM_Load5PlanStatesAlone(benchmark::State& state) {
  bench::measure_plan_state_loads(state, radar_home().home.path, 5, build_run_id);
}
BENCHMARK(BM_Load5PlanStatesAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Radar30Executions5Builds(benchmark::State& state) {
  const auto& h = radar_home();
  for (auto _ : state) {
    const Json doc = operator_execution_radar(h.home.path, 30, {}, kNow);
    if (doc["summary"]["count"] != 30) state.SkipWithError("executions missing");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_Radar30Executions5Builds)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
