// modules: diagnostics continuity workplan
// links: corvane_desktop
// One plan-sink event (journal, then the orchestrator page event) against the
// bare journal write it starts with; the recovery view of a building run over
// 200 continuity records and 200 plan states against listing the records.
// ratio: BM_PlanSinkEvent / BM_BarePlanJournalEvent <= 1.5
// ratio: BM_RecoverySnapshot / BM_ContinuityListStates <= 3
#include <benchmark/benchmark.h>

#include <filesystem>

#include "continuity/operations.hpp"
#include "diagnostics/progress.hpp"
#include "page_events_support.hpp"
#include "orchestration/recovery.hpp"
#include "orchestration/sinks.hpp"
#include "platform/clock.hpp"
#include "workplan/state.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

fs::path make_home(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string(name) + random_hex(6));
  fs::create_directories(dir);
  return dir;
}

const fs::path& sink_home() {
  static const fs::path home = [] {
    auto dir = make_home("corvane-plan-sink-bench-");
    std::atexit([] { std::error_code ec; fs::remove_all(sink_home(), ec); });
    return dir;
  }();
  return home;
}

// 200 building runs, each with its plan state of three tasks.
const fs::path& records_home() {
  static const fs::path home = [] {
    auto dir = make_home("corvane-recovery-bench-");
    for (int i = 0; i < 200; ++i) {
      const std::string run = "b" + std::to_string(i);
      auto s = continuity_new_state(run, "j" + std::to_string(i), "atelier", "generated-plans/" + run + ".toml",
                                    {"codex"}, std::string(64, 'a'), 1000 + i);
      (void)continuity_create(dir, s.value());
      PlanState p;
      p.run_id = run;
      p.plan_digest = "fnv1a64:0000000000000000";
      p.project = "atelier";
      p.project_digest = plan_project_digest("/p");
      p.updated_at = 1000 + i;
      p.tasks = {plan_task_status_new("a"), plan_task_status_new("b"), plan_task_status_new("c")};
      (void)plan_state_save(dir, p);
    }
    std::atexit([] { std::error_code ec; fs::remove_all(records_home(), ec); });
    return dir;
  }();
  return home;
}

OrchestratorEvent task_started() { return {OrchestratorEvent::TaskStarted{"t1", "codex", "%1", 1}}; }

void BM_BarePlanJournalEvent(benchmark::State& state) {
  const auto event = task_started();
  for (auto _ : state)
    benchmark::DoNotOptimize(diag_record_plan_event(sink_home(), "m1", std::string_view("atelier"), event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePlanJournalEvent)->UseRealTime();

void BM_PlanSinkEvent(benchmark::State& state) {
  PlanEventSink sink{sink_home(), "m1", "atelier", 3, false, 0};
  const auto event = task_started();
  bench::measure_with_page_listening(state, [&] { orch_emit_plan_event(sink, event); });
}
BENCHMARK(BM_PlanSinkEvent)->UseRealTime();

void BM_ContinuityListStates(benchmark::State& state) {
  const auto& home = records_home();
  for (auto _ : state) benchmark::DoNotOptimize(continuity_list_states(home, 200));
}
BENCHMARK(BM_ContinuityListStates)->UseRealTime();

// The status command's path: the next due run, then its view.
void BM_RecoverySnapshot(benchmark::State& state) {
  const auto& home = records_home();
  for (auto _ : state) {
    auto view = orch_recovery_snapshot(home, continuity_next_due(home), 5000);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_RecoverySnapshot)->UseRealTime();

}  // namespace
