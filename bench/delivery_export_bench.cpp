// modules: delivery delivery_events delivery_export
// ratio: BM_ReadPatchInChunks / BM_VerifyStoredExport <= 1.5
// ratio: BM_ReadPatchInChunks16MBWithoutInotify / BM_ReadPatchInChunks16MB <= 3
// Reading the whole patch of one published export chunk by chunk through one
// reader, which proves the export once and makes sure before each chunk that
// nothing the proof read has changed, against one
// delivery_verify_stored_export of the same export (a patch of about 8 MB);
// and a patch of about 16 MB (990 chunks, every line rewritten) read the
// same way without inotify, against the same read with it.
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

const bench::ExportedDelivery& exported_16mb() {
  static const bench::ExportedDelivery e(kAssets, kAssetBytes, kAssetBytes);
  return e;
}

void verify(benchmark::State& state, const bench::ExportedDelivery& e) {
  for (auto _ : state) {
    auto manifest = delivery_verify_stored_export(e.home.path, e.id, e.sha);
    bench::must(manifest, "verification");
    benchmark::DoNotOptimize(manifest);
  }
}

void read_in_chunks(benchmark::State& state, const bench::ExportedDelivery& e) {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    auto reader = DeliveryPatchReader::open(e.home.path, e.id, e.sha);
    bench::must(reader, "lecteur");
    bytes = 0;
    chunks = 0;
    for (std::uint64_t offset = 0;;) {
      auto chunk = reader->chunk(offset);
      bench::must(chunk, "fragment");
      bytes += chunk->text.size();
      ++chunks;
      if (chunk->eof) break;
      offset = chunk->next_offset;
    }
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_VerifyStoredExport(benchmark::State& state) { verify(state, exported()); }
BENCHMARK(BM_VerifyStoredExport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPatchInChunks(benchmark::State& state) { read_in_chunks(state, exported()); }
BENCHMARK(BM_ReadPatchInChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPatchInChunks16MB(benchmark::State& state) { read_in_chunks(state, exported_16mb()); }
BENCHMARK(BM_ReadPatchInChunks16MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadPatchInChunks16MBWithoutInotify(benchmark::State& state) {
  const DeliveryPatchReadersWithoutInotify without;
  read_in_chunks(state, exported_16mb());
}
BENCHMARK(BM_ReadPatchInChunks16MBWithoutInotify)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
