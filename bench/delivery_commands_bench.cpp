// modules: delivery delivery_export
// links: corvane_desktop
// ratio: BM_ReassemblePatch/1 / BM_ReadAndHashPatch/1 <= 4
// ratio: BM_ReassemblePatch/8 / BM_ReadAndHashPatch/8 <= 4
// The deliveries view's own work, each against a baseline in the same run:
// - delivery_list over 50 and 500 deliveries of 200 check attempts each (an
//   attempt file and a result file per attempt), against listing the same
//   folders bare: deliveries/ and every delivery folder ("x_bare_listing").
// - The export's patch reassembled from its chunks as the export command
//   reads it, for a patch of about 1 MB and one of about 8 MB, against one
//   bounded read of changes.patch and its SHA-256, each on its own
//   iterations.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "delivery_commands/delivery_commands.hpp"
#include "delivery_support.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kAttempts = 200;

// `count` deliveries of one small site, each with its attempts on the
// baseline copy.
struct ListedHome {
  bench::BenchHome home{"delivery-list-bench"};
  std::vector<fs::path> folders;

  explicit ListedHome(int count) {
    DeliveryInput input = bench::register_site(home.path, "<html><body><p id=\"total\">12,50</p></body></html>");
    input.scenarios = {json_sorted_keys(Json{{"schema", "corvane.web-tests.v1"}, {"steps", Json::array({1})}})};
    for (int i = 0; i < count; ++i) {
      auto view = delivery_create(home.path, input);
      bench::must(view, "creation");
      const fs::path folder = home.path / "deliveries" / view->id;
      for (int a = 0; a < kAttempts; ++a) {
        bench::publish_attempt(folder, bench::attempt_receipt(view->id, "baseline", a + 1, *view->current_sha256),
                               false, false);
      }
      folders.push_back(folder);
    }
  }

  std::size_t list_bare() const {
    std::size_t n = bench::bare_listing(home.path / "deliveries");
    for (const auto& f : folders) n += bench::bare_listing(f);
    return n;
  }
};

const ListedHome& listed(int count) {
  static std::map<int, std::unique_ptr<ListedHome>> homes;
  auto& slot = homes[count];
  if (!slot) slot = std::make_unique<ListedHome>(count);
  return *slot;
}

void BM_DeliveryList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const ListedHome& h = listed(count);
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(h.list_bare()); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json views = delivery_list_command(h.home.path);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (views.size() != static_cast<std::size_t>(count)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["x_bare_listing"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_DeliveryList)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 1 MB (one script) or 8 MB (four scripts of about 2 MB) of patch,
// exported once per size.
const bench::ExportedDelivery& exported(std::int64_t megabytes) {
  static std::map<std::int64_t, std::unique_ptr<bench::ExportedDelivery>> exports;
  auto& slot = exports[megabytes];
  if (!slot) {
    const bool large = megabytes == 8;
    slot = std::make_unique<bench::ExportedDelivery>(large ? 4 : 1, large ? 1'990'000 : 990'000);
  }
  return *slot;
}

// Megabyte buffers kept by the allocator between iterations: otherwise each
// one is mapped afresh and its page faults, costly on some virtual machines,
// outweigh the read itself on one side only (the baseline grows its buffer
// from 64 KiB). Both sides then measure their own work.
const bool kBuffersReused = [] {
  return mallopt(M_MMAP_THRESHOLD, 64 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 256 << 20) == 1 &&
         mallopt(M_TOP_PAD, 64 << 20) == 1;
}();

void BM_ReadAndHashPatch(benchmark::State& state) {
  if (!kBuffersReused) std::abort();
  const bench::ExportedDelivery& e = exported(state.range(0));
  const fs::path patch = e.home.path / "deliveries" / e.id / "exports" / e.sha / "changes.patch";
  for (auto _ : state) {
    auto read = read_file_bounded(patch, kDeliveryPatchLimit);
    if (!read || read->over_limit) std::abort();
    benchmark::DoNotOptimize(sha256_hex(read->bytes));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(e.manifest.patch_bytes));
}
BENCHMARK(BM_ReadAndHashPatch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReassemblePatch(benchmark::State& state) {
  const bench::ExportedDelivery& e = exported(state.range(0));
  for (auto _ : state) {
    auto text = delivery_read_verified_patch(e.home.path, e.id, e.sha, e.manifest.patch_bytes);
    bench::must(text, "reassembly");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(e.manifest.patch_bytes));
  state.counters["patch_bytes"] = static_cast<double>(e.manifest.patch_bytes);
}
BENCHMARK(BM_ReassemblePatch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
