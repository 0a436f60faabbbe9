// modules: operator_radar operator_execution workplan
// ratio: BM_Radar30Executions5Builds / BM_Load5PlanStatesAlone
// The whole execution radar over 30 stored executions sharing 5 build runs
// (12 tasks each) against loading those 5 plan states alone: what listing,
// the summaries, handoff checks and the document add to the loads.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator_execution/store.hpp"
#include "operator_radar/radar.hpp"
#include "workplan/state.hpp"

namespace {

using namespace corvane;

constexpr std::uint64_t kNow = 1'700'000'600;

struct RadarHome {
  bench::BenchHome home{"operator-radar-"};
  RadarHome() {
    const std::string sha(64, 'a');
    for (int run = 0; run < 5; ++run) {
      PlanState s;
      s.run_id = fmt::format("build-{}", run);
      s.plan_digest = s.project_digest = "fnv1a64:0000000000000000";
      s.project = "projet-demo";
      s.started_at = 1'700'000'000;
      s.updated_at = 1'700'000'500;
      for (int t = 0; t < 12; ++t) {
        auto task = plan_task_status_new(fmt::format("tache-{}", t));
        task.status = t < 5 ? PlanTaskState::Succeeded : t == 5 ? PlanTaskState::Running : PlanTaskState::Pending;
        task.agent = t % 2 ? "codex" : "fable";
        task.agents_tried = {task.agent};
        task.attempts = 1;
        task.turns = 3;
        task.reason = "gate rouge, voir /home/moi/projet/log.txt";
        task.started_at = 1'700'000'000;
        task.deadline_at = 1'700'000'900;
        s.tasks.push_back(std::move(task));
      }
      if (!plan_state_save(home.path, s)) std::abort();
    }
    for (int i = 0; i < 30; ++i) {
      OperatorExecution e;
      e.schema = std::string(kOperatorExecutionSchema);
      e.execution_id = fmt::format("exec-{:02}", i);
      e.request_id = fmt::format("req-{:02}", i);
      e.request_sha256 = e.task_sha256 = e.project_contract_sha256 = e.target_bindings_sha256 = sha;
      e.project_id = "projet-demo";
      e.intent = "consult_then_build";
      e.selected_agents = {"fable", "codex"};
      e.created_at = 1'700'000'000;
      e.updated_at = 1'700'000'000 + static_cast<std::uint64_t>(i);
      e.expires_at = 1'700'086'400;
      e.status = i % 4 ? "running" : "paused";
      e.stage = "building";
      e.build_run_id = fmt::format("build-{}", i % 5);
      e.launch_attempts = 1;
      e.conversation_confirmation_declared = true;
      e.one_shot = true;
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
