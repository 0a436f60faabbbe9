/*
 * Builds sample executions from an index and plan states from a run id, with fixed timestamps and
 * digests, so that equal arguments give equal data. Two templates then save such states under a
 * home and time loading them back. The save must come first, with the same home, naming function
 * and at least as many runs, because the load rebuilds each path from `run_id(run)`.
 */
#pragma once
// What the Operator execution benchmarks store: valid executions and the plan
// states of their build runs, twelve tasks each (five done, one running).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "operator_execution/record.hpp"
#include "workplan/state.hpp"

namespace corvane::bench {

inline OperatorExecution operator_bench_execution(int i) {
  const std::string sha(64, 'a');
  OperatorExecution e;
  e.schema = std::string(kOperatorExecutionSchema);
  e.execution_id = fmt::format("exec-{:05}", i);
  e.request_id = fmt::format("req-{:05}", i);
  e.request_sha256 = e.task_sha256 = e.project_contract_sha256 = e.target_bindings_sha256 = sha;
  e.project_id = "projet-demo";
  e.intent = i % 2 ? "consult_only" : "consult_then_build";
  e.selected_agents = {"fable", "codex", "grok"};
  e.created_at = 1'700'000'000;
  // Spreads the update times over 977 values: i = 976 gives 976 s after creation, and i = 977
  // starts again at 0, so large folders also hold ties.
  e.updated_at = 1'700'000'000 + static_cast<std::uint64_t>(i % 977);
  e.expires_at = 1'700'086'400;
  e.status = i % 3 ? "running" : "failed";
  e.stage = "consultation";
  if (i % 3 == 0) e.reason = "timeout de l'agent apres 600 s, token=abc123";
  e.launch_attempts = 1;
  e.conversation_confirmation_declared = true;
  e.one_shot = true;
  return e;
}

inline PlanState operator_bench_plan_state(std::string run_id) {
  PlanState s;
  s.run_id = std::move(run_id);
  s.plan_digest = s.project_digest = "fnv1a64:0000000000000000";
  s.project = "projet-demo";
  s.started_at = 1'700'000'000;
  s.updated_at = 1'700'000'500;
  for (int t = 0; t < 12; ++t) {
    auto task = plan_task_status_new(fmt::format("tache-{}", t));
    // Tasks 0 to 4 succeeded, 5 is running and 6 to 11 are pending. The pending ones still get an
    // agent, attempts and a reason below, so every task has the same fields filled.
    task.status = t < 5 ? PlanTaskState::Succeeded : t == 5 ? PlanTaskState::Running : PlanTaskState::Pending;
    task.agent = t % 2 ? "codex" : "fable";
    task.agents_tried = {task.agent};
    task.attempts = 1;
    task.turns = 3;
    task.gate_runs = 1;
    task.reason = "gate rouge, voir /home/moi/projet/log.txt";
    task.started_at = 1'700'000'000;
    task.updated_at = 1'700'000'400;
    // 900 s after the start: a reader using a clock of start + 600 still sees 300 s left.
    task.deadline_at = 1'700'000'900;
    s.tasks.push_back(std::move(task));
  }
  return s;
}

// Saves the plan states of the build runs `run_id(0)` to `run_id(runs - 1)`.
template <class RunId>
void save_operator_bench_plan_states(const std::filesystem::path& home, int runs, RunId run_id) {
  for (int run = 0; run < runs; ++run) {
    // Aborts instead of going on, since a missing state would leave the load loop with less to
    // read.
    if (!plan_state_save(home, operator_bench_plan_state(run_id(run)))) std::abort();
  }
}

// The floor of a radar: those plan states loaded, each once an iteration.
template <class RunId>
void measure_plan_state_loads(benchmark::State& state, const std::filesystem::path& home, int runs, RunId run_id) {
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      auto loaded = plan_state_load(plan_state_path(home, run_id(run)).value());
      if (!loaded) state.SkipWithError("plan state unreadable");
      benchmark::DoNotOptimize(loaded);
    }
  }
}

}  // namespace corvane::bench
