// modules: delivery
// Delivery folder scans and the delivery id.
// - The check job scan and the attempt scan (listing, then the choice) over a
//   delivery folder of 20,000 entries, against a bare readdir of the same
//   folder ("x_bare_listing").
// - The id of a contract whose input holds 64 KB of scenarios, against a
//   plain compact dump of the same contract followed by SHA-256
//   ("x_plain_dump").
// - The view of a delivery whose copies hold a 1 MB page, with 10 and then
//   1,000 attempt files, against reading and hashing its three copies
//   ("x_hash_copies").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "delivery_support.hpp"
#include "delivery/contract.hpp"
#include "delivery/create.hpp"
#include "delivery/files.hpp"
#include "delivery/records.hpp"
#include "delivery/view.hpp"
#include "projects/project.hpp"
#include "delivery/scans.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kEntries = 20'000;

// A delivery folder crowded with check jobs, attempts, results and strays.
struct CrowdedFolder {
  bench::BenchHome home{"delivery-bench"};
  CrowdedFolder() {
    for (int i = 0; i < kEntries; ++i) {
      std::string name;
      switch (i % 4) {
        case 0: name = fmt::format("check-queued-{}.json", 1'700'000'000'000'000'000ULL + i); break;
        case 1: name = fmt::format("attempt-candidate-{:020}.json", i); break;
        case 2: name = fmt::format("result-candidate-{:020}.json", i); break;
        default: name = fmt::format("scratch-{}.tmp", i); break;
      }
      if (!write_file_once(home.path / name, "{}")) std::abort();
    }
  }
};

CrowdedFolder& crowded() {
  static CrowdedFolder f;
  return f;
}

void BM_BareListing(benchmark::State& state) {
  const auto& dir = crowded().home.path;
  for (auto _ : state) benchmark::DoNotOptimize(bench::bare_listing(dir));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Scan>
void scan_against_listing(benchmark::State& state, Scan scan) {
  const auto& dir = crowded().home.path;
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(bench::bare_listing(dir)); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto listing = delivery_list_folder(dir);
    if (!listing) std::abort();
    benchmark::DoNotOptimize(scan(*listing));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["x_bare_listing"] = total / static_cast<double>(state.iterations()) / baseline;
}

void BM_CheckJobScan(benchmark::State& state) {
  scan_against_listing(state, [](const DeliveryListing& listing) {
    auto job = delivery_latest_check_job(listing);
    if (!job) std::abort();
    return job->number;
  });
}
BENCHMARK(BM_CheckJobScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttemptScan(benchmark::State& state) {
  scan_against_listing(state, [](const DeliveryListing& listing) {
    auto attempts = delivery_json_files_with_prefix(listing, "attempt-candidate-");
    if (attempts.empty()) std::abort();
    return *std::max_element(attempts.begin(), attempts.end());
  });
}
BENCHMARK(BM_AttemptScan)->Unit(benchmark::kMillisecond)->UseRealTime();

Contract large_contract() {
  Contract c;
  c.nonce = unique_timestamp_nanos();
  c.baseline_sha256 = sha256_hex("baseline");
  c.input.source_project_id = "site";
  c.input.entrypoint = "index.html";
  c.input.objective = "Le total est juste";
  Json steps = Json::array();
  // About 64 KB once compact: nested objects out of order, texts and fractions.
  for (int i = 0; steps.dump().size() < 64 * 1024; ++i) {
    steps.push_back(Json{{"selector", fmt::format("#item-{} > .prix", i)},
                         {"expect", Json{{"text", "Total : 12,50 \xe2\x82\xac"}, {"ratio", i / 7.0}}},
                         {"action", "click"}});
  }
  c.input.scenarios = {json_sorted_keys(Json{{"steps", steps}, {"schema", "corvane.web-tests.v1"}})};
  return c;
}

void BM_PlainDumpAndSha(benchmark::State& state) {
  const Json value = large_contract().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(json_compact(value)));
}
BENCHMARK(BM_PlainDumpAndSha)->Unit(benchmark::kMicrosecond);

void BM_DeliveryId(benchmark::State& state) {
  const Contract contract = large_contract();
  const Json value = contract.to_json();
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(sha256_hex(json_compact(value))); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto id = delivery_id_of(contract);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!id) std::abort();
  }
  state.counters["x_plain_dump"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_DeliveryId)->Unit(benchmark::kMicrosecond);

// A delivery of a 1 MB page and one asset, with `attempts` baseline
// attempts and their results.
struct ViewedDelivery {
  bench::BenchHome home{"delivery-view-bench"};
  std::string id;
  Contract contract;
  fs::path folder;

  explicit ViewedDelivery(int attempts) {
    std::string page = "<html><body>";
    while (page.size() < 1'000'000) page += "<p class=\"ligne\">Total : 12,50</p>\n";
    page += "</body></html>";
    DeliveryInput input = bench::register_site(home.path, page);
    if (!write_file_once(home.path / "source" / "app.js", "console.log(1);\n")) std::abort();
    input.scenarios = {json_sorted_keys(Json{{"schema", "corvane.web-tests.v1"}, {"steps", Json::array({1})}})};
    input.assets = {"app.js"};
    auto view = delivery_create(home.path, input);
    if (!view) std::abort();
    id = view->id;
    auto loaded = delivery_load_contract(home.path, id);
    if (!loaded) std::abort();
    contract = loaded->contract;
    folder = loaded->folder;
    for (int i = 0; i < attempts; ++i)
      bench::publish_attempt(folder, bench::attempt_receipt(id, "baseline", i + 1, contract.baseline_sha256), false);
  }

  // The floor: the three copies read and hashed, nothing else.
  std::string hash_copies() const {
    std::string out;
    for (const auto& dir : {folder / "candidate", folder / "baseline-files", home.path / "source"}) {
      StaticSnapshot snapshot;
      for (const char* name : {"app.js", "index.html"}) {
        auto bytes = read_file(dir / name);
        if (!bytes) std::abort();
        snapshot.emplace(name, std::move(*bytes));
      }
      out += static_snapshot_sha256(snapshot);
    }
    return out;
  }
};

void BM_LoadView(benchmark::State& state) {
  const ViewedDelivery delivery(static_cast<int>(state.range(0)));
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(delivery.hash_copies()); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto view = delivery_load_view(delivery.home.path, delivery.id);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!view || view->status != "awaiting_candidate") std::abort();
  }
  state.counters["x_hash_copies"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_LoadView)->Arg(10)->Arg(1'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
