// modules: delivery delivery_events
// One ready notification published over a state home holding 100 and 4,000
// published exports (each publication walks every notification again),
// against a bare two-level listing of the same tree, `deliveries` and each
// delivery's `exports` ("x_bare_listing").
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "delivery/records.hpp"
#include "delivery_events/events.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kExportsPerDelivery = 100;

std::string hex(std::string_view tag, int n) { return sha256_hex(fmt::format("{}-{}", tag, n)); }

DeliveryExport manifest(const std::string& delivery, const std::string& artifact) {
  DeliveryExport m;
  m.delivery_id = delivery;
  m.artifact_sha256 = artifact;
  m.patch_sha256 = sha256_hex("patch");
  return m;
}

// A state home whose deliveries hold `exports` published exports in all.
struct PublishedTree {
  bench::BenchHome home{"delivery-events-bench"};
  std::string delivery;
  explicit PublishedTree(int exports) {
    const int per = std::min(exports, kExportsPerDelivery);
    for (int i = 0; i < exports; ++i) {
      const std::string d = hex("delivery", i / per);
      const fs::path staging = home.path / "deliveries" / d / fmt::format("export-{}", i);
      if (!ensure_dirs(staging) || !ensure_dirs(home.path / "deliveries" / d / "exports")) std::abort();
      if (!delivery_events_publish_ready(home.path, staging, home.path / "deliveries" / d / "exports" / hex("a", i),
                                         manifest(d, hex("a", i)))) {
        std::abort();
      }
    }
    delivery = hex("delivery", 0);
  }
};

PublishedTree& tree(int exports) {
  static std::map<int, std::unique_ptr<PublishedTree>> trees;
  auto& t = trees[exports];
  if (!t) t = std::make_unique<PublishedTree>(exports);
  return *t;
}

std::size_t list(const fs::path& dir, bool descend) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ++n;
    if (descend) n += list(dir / e->d_name / "exports", false);
  }
  ::closedir(d);
  return n;
}

void BM_PublishReady(benchmark::State& state) {
  PublishedTree& t = tree(static_cast<int>(state.range(0)));
  const fs::path root = t.home.path / "deliveries";
  const fs::path exports = root / t.delivery / "exports";
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(list(root, true)); });
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string artifact = hex("extra", static_cast<int>(unique_timestamp_nanos() % 1'000'000'000));
    const fs::path staging = root / t.delivery / fmt::format("export-{}", unique_timestamp_nanos());
    if (!ensure_dirs(staging)) std::abort();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!delivery_events_publish_ready(t.home.path, staging, exports / artifact, manifest(t.delivery, artifact))) {
      std::abort();
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    fs::remove_all(exports / artifact);  // the tree keeps its size
    state.ResumeTiming();
  }
  state.counters["x_bare_listing"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_PublishReady)->Arg(100)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
