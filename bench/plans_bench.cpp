// modules: workplan orchestrator
// Work Plans and plan states, each measured next to its floor in the same run:
// reading a 10,000-task plan against splitting its text into lines, saving a
// 200-task state against writing the same bytes whole, recording 1,000 pilot
// events into a 200-task state against 1,000 bare saves of it, and listing
// 10,000 states against reading the same files raw.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "orchestrator/run.hpp"
#include "platform/files.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace {

using namespace corvane;
using corvane::bench::BenchHome;
namespace fs = std::filesystem;

// Ten chains of 1,000 tasks: each task depends on the one before it and, past
// the start, on the one two back, so ordering walks long dependency chains.
const std::string& large_plan_text() {
  static const std::string text = [] {
    std::string t = "version = \"0.2\"\nmission = \"Mesure\"\nallowed_paths = [\"src/\", \"tests/\"]\n"
                    "gate = [\"pytest -q\"]\n";
    for (int chain = 0; chain < 10; ++chain) {
      for (int i = 0; i < 1000; ++i) {
        t += fmt::format("\n[[tasks]]\nid = \"c{}-t{}\"\nrole = \"implementation\"\nagent = \"codex\"\n"
                         "fallback_agents = [\"grok\", \"fable\"]\nobjective = \"Étape {} de la chaîne {}\"\n",
                         chain, i, i, chain);
        if (i == 1) t += fmt::format("depends_on = [\"c{}-t0\"]\n", chain);
        if (i > 1) t += fmt::format("depends_on = [\"c{0}-t{1}\", \"c{0}-t{2}\"]\n", chain, i - 1, i - 2);
      }
    }
    return t;
  }();
  return text;
}

void BM_ParseValidateOrder10kTasks(benchmark::State& state) {
  const std::string& text = large_plan_text();
  for (auto _ : state) {
    WorkPlan plan = workplan_parse(text);
    auto faults = workplan_validate(plan);
    auto order = workplan_order_tasks(plan);
    if (!faults.empty() || !order || order->size() != 10000) state.SkipWithError("plan refused");
    benchmark::DoNotOptimize(order);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseValidateOrder10kTasks)->Unit(benchmark::kMillisecond);

// Baseline: the same text split into lines.
void BM_SplitPlanTextIntoLines(benchmark::State& state) {
  const std::string& text = large_plan_text();
  for (auto _ : state) benchmark::DoNotOptimize(bench::split_lines(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitPlanTextIntoLines)->Unit(benchmark::kMillisecond);

PlanState sample_state(std::string run_id, std::size_t tasks, std::uint64_t updated_at) {
  PlanState s;
  s.run_id = std::move(run_id);
  s.plan_digest = "fnv1a64:0123456789abcdef";
  s.project = "demo";
  s.project_digest = "fnv1a64:fedcba9876543210";
  s.execution_policy_sha256 = std::string(64, 'a');
  s.started_at = 1700000000;
  s.updated_at = updated_at;
  for (std::size_t i = 0; i < tasks; ++i) {
    PlanTaskStatus t = plan_task_status_new(fmt::format("task-{}", i));
    t.agent = "codex";
    t.status = PlanTaskState::Succeeded;
    t.reason = "green";
    t.attempts = 1;
    t.turns = 3;
    t.gate_runs = 2;
    t.agents_tried = {"codex"};
    t.vendor = "openai:codex-cli:codex:default:default";
    t.phase = "succeeded";
    t.started_at = 1700000010;
    t.finished_at = 1700000020;
    s.tasks.push_back(std::move(t));
  }
  return s;
}

void BM_SavePlanState200Tasks(benchmark::State& state) {
  BenchHome home("plans-save");
  const PlanState s = sample_state("bench-save", 200, 1700000100);
  for (auto _ : state) {
    if (!plan_state_save(home.path, s)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SavePlanState200Tasks)->UseRealTime();

// Baseline: the same bytes through the shared whole-file writer.
void BM_WriteWhole200TaskStateBytes(benchmark::State& state) {
  BenchHome home("plans-write");
  const std::string bytes = plan_state_to_text(sample_state("bench-save", 200, 1700000100));
  const fs::path target = home.path / "bench-save.state";
  for (auto _ : state) {
    if (!write_file_whole(target, bytes)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteWhole200TaskStateBytes)->UseRealTime();

// 1,000 pilot events of one attempt recorded into a 200-task state: each
// updates the task and saves the whole state as a checkpoint.
void BM_Record1000PilotEvents200Tasks(benchmark::State& state) {
  BenchHome home("plans-events");
  PlanRunConfig config;
  config.home = home.path;
  PlanState s = sample_state("bench-events", 200, 1700000100);
  const OrchestratorEventSink sink = [](OrchestratorEvent e) { benchmark::DoNotOptimize(e); };
  for (auto _ : state) {
    PlanGateRecorder recorder{s, 100, 0, 3, 2, 60, std::nullopt, config, sink, "task-100"};
    for (std::uint32_t i = 0; i < 1000; ++i) {
      PilotLoopEvent event;
      if (i % 2 == 0) {
        event.kind = PilotEvent::PromptSent{i / 2 + 1};
      } else {
        event.kind = PilotEvent::Gate{GateRun{"./gate.sh", "", 3, false, false}, i / 2 + 1};
      }
      orch_on_gate_event(recorder, std::move(event));
    }
    if (recorder.checkpoint_error) state.SkipWithError("checkpoint failed");
  }
}
BENCHMARK(BM_Record1000PilotEvents200Tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: 1,000 saves of the same state, nothing recorded.
void BM_Save1000Times200TaskState(benchmark::State& state) {
  BenchHome home("plans-saves");
  const PlanState s = sample_state("bench-events", 200, 1700000100);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (!plan_state_save(home.path, s)) state.SkipWithError("save failed");
    }
  }
}
BENCHMARK(BM_Save1000Times200TaskState)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 small states (three tasks each), written once for both listings.
const BenchHome& many_states() {
  return bench::home_filled_once("plans-list", [](const fs::path& home) {
    bench::write_numbered_files(home / "pilot" / "plans", 10000, [](int i) {
      const auto s = sample_state(fmt::format("run-{}", i), 3, 1700000000 + static_cast<std::uint64_t>(i * 7919 % 10000));
      return std::pair{s.run_id + ".state", plan_state_to_text(s)};
    });
  });
}

void BM_List10kStates(benchmark::State& state) {
  const fs::path& home = many_states().path;
  bench::measure_listing(state, 12, "short listing", [&] { return plan_state_list_files(home, 12); });
}
BENCHMARK(BM_List10kStates)->Unit(benchmark::kMillisecond);

// Baseline: the same files listed and read raw.
void BM_Read10kStateFilesRaw(benchmark::State& state) {
  const fs::path dir = many_states().path / "pilot" / "plans";
  for (auto _ : state) benchmark::DoNotOptimize(bench::read_folder_raw(dir));
}
BENCHMARK(BM_Read10kStateFilesRaw)->Unit(benchmark::kMillisecond);

}  // namespace
