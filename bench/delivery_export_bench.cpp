// modules: delivery delivery_events delivery_export
// ratio: BM_ReadPatchInChunks / BM_VerifyStoredExport <= 1.5
// Reading the whole patch (about 8 MB) of one published export chunk by chunk
// through one reader, which proves the export once and looks for a change of
// it before each chunk, against one delivery_verify_stored_export of the same
// export, each on its own iterations.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "delivery_export/export.hpp"
#include "delivery_support.hpp"

namespace {

using namespace corvane;

constexpr int kAssets = 4;
constexpr std::size_t kAssetBytes = 1'990'000;

const bench::ExportedDelivery& exported() {
  static const bench::ExportedDelivery e(kAssets, kAssetBytes);
  return e;
}

void BM_VerifyStoredExport(benchmark::State& state) {
  const auto& e = exported();
  for (auto _ : state) {
    auto manifest = delivery_verify_stored_export(e.home.path, e.id, e.sha);
    bench::must(manifest, "verification");
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_VerifyStoredExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPatchInChunks(benchmark::State& state) {
  const auto& e = exported();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto reader = DeliveryPatchReader::open(e.home.path, e.id, e.sha);
    bench::must(reader, "lecteur");
    bytes = 0;
    for (std::uint64_t offset = 0;;) {
      auto chunk = reader->chunk(offset);
      bench::must(chunk, "fragment");
      bytes += chunk->text.size();
      if (chunk->eof) break;
      offset = chunk->next_offset;
    }
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadPatchInChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
