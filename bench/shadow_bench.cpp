// modules: shadow
// The shadow estimate over 10,000 run folders, against the baseline of the
// same run: listing the folders and reading both journal files whole,
// without parsing. The counter "x_whole_read" is the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "runner/core/run_ids.hpp"
#include "shadow/estimate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Also the item count of both benchmarks, so items per second reads as run folders per second.
constexpr int kRuns = 10'000;

// The home is complete or the process aborts: a folder left half written would change what both
// benchmarks measure. mkdtemp fills in the X's of `pattern` in place, which is why `home` is
// assigned only after it.
struct RunsHome {
  fs::path home;
  RunsHome() {
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-shadow-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    home = pattern;
    const char* arrangements[] = {"fable+qwen", "codex", "grok+kimi+phi", "qwen"};
    for (int i = 0; i < kRuns; ++i) {
      // The multiplier is odd, so the products modulo 2^64 differ for different i and no two runs
      // share a folder.
      const auto folder = home / "runs" / fmt::format("m{:x}", 0x9e3779b97f4a7c15ULL * (i + 1));
      fs::create_directories(folder);
      // 50 task texts over 10,000 runs put each text in 200 folders.
      const std::string task = fmt::format("tâche {}", i % 50);
      const std::string tsv = fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\n", kShadowTableHeader, arrangements[i % 4],
                                          runner_task_key(task), 100 + i % 900, 40 + i % 60, i % 30,
                                          i % 3 ? "true" : "unknown");
      const std::string md = fmt::format(
          "# Mission #m{}\ntâche : {}\néquipe : fable, qwen\n\n- fable · socle et contrats : 12s\n"
          "- qwen · cœur fonctionnel : 8s\n\nplan : {} · réponses : 2 · tokens mesurés localement ou estimés "
          "cloud : ~{} · délai moyen {}s\n",
          i, task, std::string(64, 'a'), 140 + i % 960, i % 30);
      if (!write_file_in_place(folder / "journal.tsv", tsv, 0600, false) ||
          !write_file_in_place(folder / "journal.md", md, 0600, false))
        std::abort();
    }
  }
  ~RunsHome() { fs::remove_all(home); }
};

// Built on the first call and removed at normal exit. The benchmarks call it before their loops,
// which keeps the building out of the timings.
const fs::path& runs_home() {
  static const RunsHome h;
  return h.home;
}

// A file that cannot be read adds nothing to the sum and does not stop the pass.
std::size_t read_whole(const fs::path& home) {
  std::size_t bytes = 0;
  for (const auto& e : fs::directory_iterator(home / "runs")) {
    if (auto t = read_file(e.path() / "journal.tsv")) bytes += t->size();
    if (auto m = read_file(e.path() / "journal.md")) bytes += m->size();
  }
  return bytes;
}

// The baseline's best time of a few passes, in seconds.
double baseline_seconds() {
  // Computed once per process. Keeping the smallest of five passes drops those slowed by a cold
  // cache or other load.
  static const double best = [] {
    double b = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_whole(runs_home()));
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  }();
  return best;
}

void BM_ReadRunFilesWhole(benchmark::State& state) {
  const auto& home = runs_home();
  for (auto _ : state) benchmark::DoNotOptimize(read_whole(home));
  state.SetItemsProcessed(state.iterations() * kRuns);
}
BENCHMARK(BM_ReadRunFilesWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShadowEstimate(benchmark::State& state) {
  const auto& home = runs_home();
  const double baseline = baseline_seconds();
  // "tâche 7" belongs to runs 7, 57, 107 and so on, whose i % 4 alternates between 3 and 1: 100
  // runs of "qwen" and 100 of "codex". No run has "mistral", and "fable+qwen" has runs only under
  // other tasks.
  const std::vector<std::vector<std::string>> arrangements{{"fable", "qwen"}, {"codex"}, {"mistral"}};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(shadow_estimate_arrangements(home, "tâche 7", arrangements));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
  // Mean seconds per estimate over the baseline: 3 s in 10 iterations against 0.2 s gives 1.5.
  state.counters["x_whole_read"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_ShadowEstimate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
