// modules: operator_execution workplan
// ratio: BM_List1kExecutions / BM_Read1kExecutionFilesRaw
// ratio: BM_List10kExecutions / BM_Read10kExecutionFilesRaw
// ratio: BM_HandoffIntact / BM_Sha256OfWorkPlanAlone
// ratio: BM_RadarRowsAndSummaries200 / BM_Load20PlanStatesAlone
// The execution listing of 1,000 and 10,000 records against reading the same
// files raw (its baseline: what parsing, redaction, validation and the sort
// add), and the handoff integrity check with a 1 MB Work Plan against the
// SHA-256 of that file alone; the radar's task rows and build summaries of
// 200 executions sharing 20 plan states against loading those states alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator_builds_support.hpp"
#include "operator_execution/build.hpp"
#include "operator_execution/handoff.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "workplan/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

const std::string kSha(64, 'a');

OperatorExecution sample(int i) { return bench::operator_bench_execution(i); }

// One state home per folder size, filled once and removed at exit.
const fs::path& executions_home(int count) {
  // Keyed by record count, so the raw read and the listing of one size share a folder, and
  // whichever runs first fills it.
  static std::map<int, std::unique_ptr<bench::BenchHome>> homes;
  // A new count inserts a null pointer, which is what the test below takes as "not filled yet".
  // References into the map stay valid when another size is added.
  auto& home = homes[count];
  if (!home) {
    home = std::make_unique<bench::BenchHome>("operator-executions-");
    fs::create_directories(operator_execution_dir(home->path));
    for (int i = 0; i < count; ++i) {
      const auto e = sample(i);
      // A failed write aborts, as a folder short of files would distort both sides of the ratio.
      if (!write_file_whole(operator_execution_path(home->path, e.execution_id), operator_execution_to_json(e))) {
        std::abort();
      }
    }
  }
  return home->path;
}

void read_raw(benchmark::State& state, int count) {
  // Resolved before the loop, so filling the folder on first use is not timed.
  const fs::path dir = operator_execution_dir(executions_home(count));
  for (auto _ : state) benchmark::DoNotOptimize(bench::read_folder_raw(dir));
  state.SetItemsProcessed(state.iterations() * count);
}

void list(benchmark::State& state, int count) {
  const fs::path& home = executions_home(count);
  bench::measure_listing(state, 200, "short listing", [&] { return operator_execution_list(home, 200); });
  // Counts every file in the folder, not the 200 records asked for, so the items rate can be set
  // beside that of `read_raw`.
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_Read1kExecutionFilesRaw(benchmark::State& state) { read_raw(state, 1'000); }
void BM_List1kExecutions(benchmark::State& state) { list(state, 1'000); }
void BM_Read10kExecutionFilesRaw(benchmark::State& state) { read_raw(state, 10'000); }
void BM_List10kExecutions(benchmark::State& state) { list(state, 10'000); }
// Real time makes waits on the disk count, which CPU time alone would leave out.
BENCHMARK(BM_Read1kExecutionFilesRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List1kExecutions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read10kExecutionFilesRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List10kExecutions)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 MB Work Plan and a handoff that binds it.
struct HandoffHome {
  // Must stay declared before `plan`, whose initializer reads `home.path`: members are initialized
  // in declaration order.
  bench::BenchHome home{"operator-handoff-"};
  OperatorExecution execution = sample(1);
  fs::path plan = home.path / "generated-plans" / "big.plan";
  HandoffHome() {
    fs::create_directories(plan.parent_path());
    std::string text;
    // Adds whole lines until the text reaches 1,000,000 bytes; the resize then cuts the last one,
    // so the size is exactly what both benchmarks report as bytes processed.
    for (int line = 0; text.size() < 1'000'000; ++line) text += fmt::format("- tache {} : verifier la gate\n", line);
    text.resize(1'000'000);
    if (!write_file_whole(plan, text)) std::abort();
    const fs::path handoff = operator_build_handoff_path(home.path, execution.execution_id);
    fs::create_directories(handoff.parent_path());
    // The identity fields are copied from `execution`, the same object later passed to the check,
    // and `plan_sha256` is taken over the text after the cut, the bytes just written. `plan_file`
    // is relative to the home and has to name the same file as `plan`. Changing one side alone
    // would break the binding.
    const Json j = Json::object({{"schema", kOperatorBuildHandoffSchema},
                                 {"execution_id", execution.execution_id},
                                 {"request_id", execution.request_id},
                                 {"request_sha256", execution.request_sha256},
                                 {"project_id", execution.project_id},
                                 {"task_sha256", execution.task_sha256},
                                 {"consultation_run_id", "consult-1"},
                                 {"journey_id", "journey-1"},
                                 {"build_run_id", "build-1"},
                                 {"plan_file", "generated-plans/big.plan"},
                                 {"plan_sha256", sha256_hex(text)},
                                 {"spec_sha256", kSha},
                                 {"team_sha256", execution.target_bindings_sha256},
                                 {"created_at", 1},
                                 {"journey_expires_at", 2},
                                 {"raw_content_stored", false},
                                 {"personal_paths_stored", false},
                                 {"credential_stored", false}});
    if (!write_file_whole(handoff, json_pretty(j))) std::abort();
  }
};

const HandoffHome& handoff_home() {
  // Built on first use and shared by the hash and handoff benchmarks, so both work on the same
  // plan file.
  static const HandoffHome home;
  return home;
}

void BM_Sha256OfWorkPlanAlone(benchmark::State& state) {
  const auto& h = handoff_home();
  for (auto _ : state) {
    // The read is inside the timed loop, so this baseline is reading plus hashing, not hashing of
    // text already in memory.
    auto text = read_file(h.plan);
    if (!text) state.SkipWithError("Work Plan unreadable");
    benchmark::DoNotOptimize(sha256_hex(*text));
  }
  state.SetBytesProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_Sha256OfWorkPlanAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandoffIntact(benchmark::State& state) {
  const auto& h = handoff_home();
  for (auto _ : state) {
    auto check = operator_build_handoff_intact(h.home.path, h.execution);
    // A check that fails could have ended before hashing the plan, so its time would not be
    // comparable; the run is marked as an error.
    if (!check.intact) state.SkipWithError("handoff not intact");
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_HandoffIntact)->Unit(benchmark::kMillisecond)->UseRealTime();

// Names the runs both when saving the states and when tagging the executions; the two have to
// agree or the lookups find no state.
std::string build_run_id(int run) { return fmt::format("build-{:02}", run); }

// 200 building executions, ten per build run, and the 20 plan states of
// those runs with 12 tasks each.
struct BuildsHome {
  bench::BenchHome home{"operator-builds-"};
  // Kept in memory only: the home receives the plan states, while the executions are handed
  // straight to the functions measured.
  std::vector<OperatorExecution> executions;
  BuildsHome() {
    bench::save_operator_bench_plan_states(home.path, 20, build_run_id);
    for (int i = 0; i < 200; ++i) {
      auto e = sample(i);
      // Deals the runs out in turn: executions 0, 20, 40 up to 180 share build-00, which makes ten
      // for each of the 20 runs.
      e.build_run_id = build_run_id(i % 20);
      executions.push_back(std::move(e));
    }
  }
};

const BuildsHome& builds_home() {
  static const BuildsHome home;
  return home;
}

void BM_Load20PlanStatesAlone(benchmark::State& state) {
  bench::measure_plan_state_loads(state, builds_home().home.path, 20, build_run_id);
}
BENCHMARK(BM_Load20PlanStatesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the radar does it: each distinct plan state read once for the rows of
// its executions, and one summary per execution (which reads it again).
void BM_RadarRowsAndSummaries200(benchmark::State& state) {
  const auto& h = builds_home();
  // 600 s after the tasks' start, so 200 s after their last update and 300 s before their
  // deadline.
  const std::uint64_t now = 1'700'000'600;
  for (auto _ : state) {
    // Created anew in each iteration; kept outside the loop, it would make later iterations skip
    // the 20 loads.
    std::map<std::string, std::optional<PlanState>> plans;
    for (const auto& e : h.executions) {
      // `fresh` is true only for the first execution of a run: executions 0 to 19 load a state,
      // and 20 to 199 reuse one. An iteration thus makes 20 loads here, besides its 200 summaries.
      auto [it, fresh] = plans.try_emplace(*e.build_run_id);
      if (fresh) it->second = operator_execution_plan_state(h.home.path, *e.build_run_id);
      if (!it->second) state.SkipWithError("plan state unreadable");
      benchmark::DoNotOptimize(operator_execution_task_rows(*it->second, now));
      benchmark::DoNotOptimize(operator_execution_build_summary(h.home.path, e));
    }
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_RadarRowsAndSummaries200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
