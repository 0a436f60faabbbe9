// modules: journey
// ratio: BM_ListStates / BM_ReadStateFilesOnly
// The journey listing against the bare reading of the same files (its
// baseline: what parsing and validation add), and the GO consumption under
// eight contending processes against one process.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

const std::string kSha(64, 'a');

// 10,000 journeys in varied states, removed at exit.
struct TenThousandJourneys {
  bench::BenchHome dir{"corvane-bench-journeys-"};
  const fs::path& home = dir.path;
  TenThousandJourneys() {
    fs::create_directories(journey_dir(home));
    for (int i = 0; i < 10'000; ++i) {
      auto s = journey_new_consulted(fmt::format("journey-{:05}", i), "projet-demo", fmt::format("run-{}", i),
                                     kSha, kSha, kSha, 1'700'000'000, 1'700'086'400);
      if (!s) std::abort();
      if (i % 3 == 1) {
        s->status = "paused";
        s->build_run_id = fmt::format("build-{}", i);
        s->total_tasks = 5;
        s->completed_tasks = 2;
        s->reason = "resources_unavailable";
      }
      s->updated_at += static_cast<std::uint64_t>(i % 977);
      if (!journey_write_state(home, *s)) std::abort();
    }
  }
};

const fs::path& journeys_home() {
  static const TenThousandJourneys journeys;
  return journeys.home;
}

void BM_ReadStateFilesOnly(benchmark::State& state) {
  const fs::path dir = journey_dir(journeys_home());
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".state") continue;
      if (auto text = read_file(entry.path())) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ReadStateFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListStates(benchmark::State& state) {
  const fs::path& home = journeys_home();
  bench::measure_listing(state, 200, "short listing", [&] { return journey_list_states(home, 200); });
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_ListStates)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each of range(0) processes makes 20 GO attempts on one shared journey,
// giving the authorisation back whenever it won, so every attempt meets a
// "consulted" journey or a competitor's fresh GO.
void BM_ConsumeGo(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  constexpr int kRounds = 20;
  const bench::BenchHome dir{"corvane-bench-go-"};
  const fs::path& home = dir.path;
  auto s = journey_new_consulted("j", "projet-demo", "run", kSha, kSha, kSha, 1'700'000'000, UINT64_MAX / 2);
  if (!s || !journey_create(home, *s)) std::abort();
  for (auto _ : state) {
    for (int p = 0; p < procs; ++p) {
      const pid_t pid = ::fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        const std::string run = fmt::format("build-{}", ::getpid());
        for (int i = 0; i < kRounds; ++i) {
          auto go = journey_consume_go(home, "j", run);
          if (go && !journey_release_authorization(home, "j", run)) ::_exit(2);
          if (!go && go.error() != "ce GO a deja ete consomme") ::_exit(3);
        }
        ::_exit(0);
      }
    }
    for (int p = 0; p < procs; ++p) {
      int status = 0;
      ::wait(&status);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a contender failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * procs * kRounds);
}
BENCHMARK(BM_ConsumeGo)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
