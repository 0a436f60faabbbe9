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

struct RadarHome {
  bench::BenchHome home{"operator-radar-"};
  RadarHome() {
    for (int run = 0; run < 5; ++run) {
      if (!plan_state_save(home.path, bench::operator_bench_plan_state(fmt::format("build-{}", run)))) std::abort();
    }
    for (int i = 0; i < 30; ++i) {
      auto e = bench::operator_bench_execution(i);
      e.status = i % 4 ? "running" : "paused";
      e.build_run_id = fmt::format("build-{}", i % 5);
      if (!operator_execution_store(home.path, e)) std::abort();
    }
  }
};

const RadarHome& radar_home() {
  static const RadarHome home;
  return home;
}

void BM_Load5PlanStatesAlone(benchmark::State& state) {
  const auto& h = radar_home();
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      auto loaded = plan_state_load(plan_state_path(h.home.path, fmt::format("build-{}", run)).value());
      if (!loaded) state.SkipWithError("plan state unreadable");
      benchmark::DoNotOptimize(loaded);
    }
  }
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
