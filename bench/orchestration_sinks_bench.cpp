// modules: diagnostics
// links: corvane_desktop
// One consultation-sink event (journal, then page emission to a listening
// page) against the bare journal write it starts with, in the same run.
// ratio: BM_ConsultationSinkEvent / BM_BareMissionJournalEvent <= 1.5
#include <benchmark/benchmark.h>

#include <filesystem>

#include "diagnostics/progress.hpp"
#include "page_events_support.hpp"
#include "orchestration/sinks.hpp"
#include "platform/clock.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

const fs::path& bench_home() {
  static const fs::path home = [] {
    auto dir = fs::temp_directory_path() / ("corvane-sinks-bench-" + random_hex(6));
    fs::create_directories(dir);
    std::atexit([] { std::error_code ec; fs::remove_all(bench_home(), ec); });
    return dir;
  }();
  return home;
}

RunnerEvent agent_state() {
  return {RunnerEvent::AgentState{"fable", AgentRunState::Settled, 1'800'000'000, "réponse collectée"}};
}

void BM_BareMissionJournalEvent(benchmark::State& state) {
  const auto event = agent_state();
  for (auto _ : state) benchmark::DoNotOptimize(diag_record_mission_event(bench_home(), "o1", "app", event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMissionJournalEvent)->UseRealTime();

void BM_ConsultationSinkEvent(benchmark::State& state) {
  const OrchRunnerSink sink{bench_home(), "o1", "app", make_final_synthesis_slot(), false};
  const auto event = agent_state();
  bench::measure_with_page_listening(state, [&] { orch_emit_runner_event(sink, event); });
}
BENCHMARK(BM_ConsultationSinkEvent)->UseRealTime();

}  // namespace
