// modules: delivery delivery_events
// ratio: BM_PublishReady/4000 / BM_PublishReady/100 <= 1.5
// One ready notification published over a state home holding 100 and 4,000
// published exports: a publication takes its sequence from the copy of the
// newest notification, so its time does not grow with the exports before it.
// Each iteration adds one export; 50 of them keep the tree of 4,000 within
// the journal's budget of entries.
#include <benchmark/benchmark.h>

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

void BM_PublishReady(benchmark::State& state) {
  PublishedTree& t = tree(static_cast<int>(state.range(0)));
  const fs::path exports = t.home.path / "deliveries" / t.delivery / "exports";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string artifact = hex("extra", static_cast<int>(unique_timestamp_nanos() % 1'000'000'000));
    const fs::path staging = t.home.path / "deliveries" / t.delivery / fmt::format("export-{}", unique_timestamp_nanos());
    if (!ensure_dirs(staging)) std::abort();
    state.ResumeTiming();
    if (!delivery_events_publish_ready(t.home.path, staging, exports / artifact, manifest(t.delivery, artifact))) {
      std::abort();
    }
  }
}
BENCHMARK(BM_PublishReady)->Arg(100)->Arg(4000)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
