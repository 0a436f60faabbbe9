// modules: delivery delivery_events delivery_export
// Reading the whole patch (about 8 MB) of one published export chunk by chunk,
// each chunk proving the stored export again, against one
// delivery_verify_stored_export of the same export ("x_one_verification").
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_support.hpp"
#include "delivery_export/export.hpp"
#include "delivery_support.hpp"

namespace {

using namespace corvane;

constexpr int kAssets = 4;
constexpr std::size_t kAssetBytes = 1'990'000;

void BM_ReadPatchInChunks(benchmark::State& state) {
  const bench::ExportedDelivery exported(kAssets, kAssetBytes);
  const double one = bench::best_seconds([&] {
    if (!delivery_verify_stored_export(exported.home.path, exported.id, exported.sha)) std::abort();
  });
  double total = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t offset = 0;
    bytes = 0;
    while (true) {
      auto chunk = delivery_read_patch_chunk(exported.home.path, exported.id, exported.sha, offset);
      if (!chunk) std::abort();
      bytes += chunk->text.size();
      if (chunk->eof) break;
      offset = chunk->next_offset;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
  state.counters["x_one_verification"] = total / static_cast<double>(state.iterations()) / one;
}
BENCHMARK(BM_ReadPatchInChunks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
