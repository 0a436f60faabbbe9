// modules: continuity
// ratio: BM_List10kContinuityRecords / BM_Read10kContinuityFilesRaw
// ratio: BM_LockedTransition / BM_BareLeaseAcquireRelease
// Continuity records, each measured next to its floor in the same run:
// listing 10,000 records against reading the same files raw, and one locked
// transition against a bare acquire and release of the same lease.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "continuity/operations.hpp"
#include "bench_support.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"

namespace {

using namespace corvane;
using corvane::bench::BenchHome;
namespace fs = std::filesystem;

ContinuityState sample(const std::string& run_id, std::uint64_t updated_at) {
  auto state = continuity_new_state(run_id, "journey-1", "demo", "generated-plans/" + run_id + ".toml",
                                    {"codex", "fable"}, std::string(64, 'a'), 1700000000);
  if (!state) std::abort();
  state->updated_at = updated_at;
  state->status = ContinuityStatus::WaitingResources;
  state->next_retry_at = updated_at + 5;
  state->last_reason = "quota_exhausted";
  return *state;
}

// 10,000 records, written once for both listings.
const BenchHome& many_records() {
  return bench::home_filled_once("continuity-list", [](const fs::path& home) {
    bench::write_numbered_files(continuity_dir(home), 10000, [](int i) {
      const auto s = sample(fmt::format("run-{}", i), 1700000000 + static_cast<std::uint64_t>(i * 7919 % 10000));
      return std::pair{s.run_id + ".json", continuity_to_text(s)};
    });
  });
}

void BM_List10kContinuityRecords(benchmark::State& state) {
  const fs::path& home = many_records().path;
  bench::measure_listing(state, 200, "short listing", [&] { return continuity_list_states(home, 200); });
}
BENCHMARK(BM_List10kContinuityRecords)->Unit(benchmark::kMillisecond);

// Baseline: the same files listed and read raw.
void BM_Read10kContinuityFilesRaw(benchmark::State& state) {
  const fs::path dir = continuity_dir(many_records().path);
  for (auto _ : state) benchmark::DoNotOptimize(bench::read_folder_raw(dir));
}
BENCHMARK(BM_Read10kContinuityFilesRaw)->Unit(benchmark::kMillisecond);

// One deferral: mutex, lease, fresh read, validation and the whole-file write.
void BM_LockedTransition(benchmark::State& state) {
  BenchHome home("continuity-defer");
  fs::create_directories(continuity_dir(home.path));
  if (!continuity_save(home.path, sample("bench", 1700000000))) std::abort();
  std::uint64_t now = 1700000001;
  for (auto _ : state) {
    if (!continuity_defer_retry(home.path, "bench", "engine_busy", now++)) state.SkipWithError("transition failed");
  }
}
BENCHMARK(BM_LockedTransition)->UseRealTime();

// Baseline: the same lease taken and released, nothing else.
void BM_BareLeaseAcquireRelease(benchmark::State& state) {
  BenchHome home("continuity-lease");
  const fs::path dir = continuity_dir(home.path);
  fs::create_directories(dir);
  for (auto _ : state) {
    auto lease = lease_lock_acquire(dir, kContinuityLeaseName);
    if (!lease) state.SkipWithError("lease failed");
    benchmark::DoNotOptimize(lease);
  }
}
BENCHMARK(BM_BareLeaseAcquireRelease)->UseRealTime();

}  // namespace
