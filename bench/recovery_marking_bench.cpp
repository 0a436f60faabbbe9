// modules: continuity journey workplan
// links: corvane_desktop
// ratio: BM_OrchMarkInterruptedRuns / BM_ContinuityMarkInterrupted <= 3
// The start-up marking over 200 runs left building, each with its journey
// and its plan state, against moving the 200 continuity records alone; every
// iteration starts from the 200 records building again.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "continuity/operations.hpp"
#include "journey/transitions.hpp"
#include "lib/orch_interrupted_runs.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "workplan/state.hpp"

namespace {

using namespace corvane;
using corvane::bench::BenchHome;
namespace fs = std::filesystem;

constexpr int kRuns = 200;

struct Fixture {
  BenchHome home{"recovery-marking"};
  std::vector<std::pair<fs::path, std::string>> building;  // continuity files as a killed process leaves them

  Fixture() {
    // Created in the past, one second apart, so that every later marking
    // keeps the records' chronology.
    const std::uint64_t now = unix_now_secs() - kRuns - 10;
    const std::string sha(64, 'a');
    for (int i = 0; i < kRuns; ++i) {
      const std::string run = "b" + std::to_string(i);
      const std::string journey = "j" + std::to_string(i);
      auto consulted = journey_new_consulted(journey, "atelier", "c" + run, sha, sha, sha, now - 10, now + 7200);
      if (!consulted || !journey_create(home.path, *consulted) || !journey_consume_go(home.path, journey, run, now) ||
          !journey_start_build(home.path, journey, run, now))
        std::abort();
      auto s = continuity_new_state(run, journey, "atelier", "generated-plans/" + run + ".toml", {"codex"}, sha,
                                    now + static_cast<std::uint64_t>(i));
      if (!s || !continuity_create(home.path, *s)) std::abort();
      building.emplace_back(continuity_state_path(home.path, run), continuity_to_text(*s));
      PlanState p;
      p.run_id = run;
      p.plan_digest = "fnv1a64:0000000000000000";
      p.project = "atelier";
      p.project_digest = plan_project_digest("/atelier");
      p.updated_at = now + static_cast<std::uint64_t>(i);
      p.tasks = {plan_task_status_new("a"), plan_task_status_new("b"), plan_task_status_new("c")};
      p.tasks[0].status = PlanTaskState::Succeeded;
      if (!plan_state_save(home.path, p)) std::abort();
    }
  }
  void rewind() const {
    for (const auto& [path, text] : building) {
      if (!write_file_in_place(path, text, 0600, false)) std::abort();
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Calls `mark(home)` once an iteration, from the records building again;
// `mark` tells whether it marked every run.
template <class Mark>
void measure_marking(benchmark::State& state, Mark mark) {
  const auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.rewind();
    state.ResumeTiming();
    if (!mark(f.home.path)) state.SkipWithError("marquage incomplet");
  }
}

void BM_ContinuityMarkInterrupted(benchmark::State& state) {
  measure_marking(state, [](const fs::path& home) {
    auto marked = continuity_mark_interrupted(home, unix_now_secs());
    return marked && marked->size() == kRuns;
  });
}
BENCHMARK(BM_ContinuityMarkInterrupted)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OrchMarkInterruptedRuns(benchmark::State& state) {
  measure_marking(state, [](const fs::path& home) {
    auto marked = orch_mark_interrupted_runs(home);
    return marked && *marked == kRuns;
  });
}
BENCHMARK(BM_OrchMarkInterruptedRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
