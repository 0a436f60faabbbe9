// modules: local_construct pilot_gates pilot_gate
// One staged construction turn (stage, backup, copy over the target, gate,
// put back) against its floor: the same gate alone through the gate runner.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench_support.hpp"
#include "local_construct/local_construct.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/gates/gates.hpp"
#include "platform/files.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The gate only asks whether the file exists, so it passes on the old and the new text alike and
// costs little more than starting the command.
constexpr const char* kGate = "test -f src/a.txt";

// `dir` must stay declared before `root`: members are initialised in that order, and `root`
// resolves `dir.path`, which has to exist for `fs::canonical` to succeed.
struct Project {
  bench::BenchHome dir{"local-construct-bench-"};
  fs::path root = fs::canonical(dir.path);
  Project() {
    fs::create_directories(root / "src");
    if (!write_file_whole(root / "src/a.txt", "avant\n")) std::abort();
  }
};

void BM_StagedTurnWithGate(benchmark::State& state) {
  Project p;
  LocalConstructRequest request;
  request.project = p.root;
  request.relative_path = "src/a.txt";
  request.objective = "bench";
  request.model = "qwen2.5:latest";
  request.gates = {kGate};
  request.allowed_prefixes = {"src/"};
  request.gate_time_limit = std::chrono::seconds(30);
  request.dry_run = true;
  // The answer is ready-made, a fenced block holding the file's new text, so no wait for a model
  // enters the timing.
  const std::string answer = "```text\nfichier du modèle\n```";
  for (auto _ : state) {
    auto out = local_construct_staged_turn(request, answer);
    // `out` is tested before its gate is read; a turn that returns but whose gate did not pass
    // also counts as a failure.
    if (!out || !out->gate.passed) state.SkipWithError("tour en échec");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StagedTurnWithGate)->Unit(benchmark::kMillisecond);

void BM_GateAlone(benchmark::State& state) {
  Project p;
  // Validated once, outside the loop, so that only the run is timed, under the same 30 s limit as
  // the staged turn.
  auto gates = pilot_validate_gates(p.root, {kGate});
  if (!gates) std::abort();
  for (auto _ : state) {
    auto run = pilot_run_gates(*gates, std::chrono::seconds(30), std::nullopt);
    if (!run || !run->passed) state.SkipWithError("gate en échec");
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_GateAlone)->Unit(benchmark::kMillisecond);

}  // namespace
