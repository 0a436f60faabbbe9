// links: corvane_desktop
// libs: corvane_large_home
// modules: delivery operator
// ratio: BM_DeliveryList500 / BM_AppIdentityBaseline
// ratio: BM_LivraisonsPollRound500 / BM_AppIdentityBaseline
// The page's Livraisons poll through the page command dispatcher on the
// long-used home of the poll benchmarks (large_home_support.hpp: 500
// deliveries and their projects, 1,000 Operator executions, 20 waiting
// requests, 200 constructions waiting for resources), the first delivery
// linked to a pending Operator request. `delivery_list` alone, each other
// command of the round alone, then the whole round (`delivery_list`,
// `operator_lane_status`, `orch_recovery_status`), against one
// `app_identity` through the same dispatcher in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/scans.hpp"
#include "large_home_support.hpp"
#include "operator/request.hpp"
#include "operator/request_support_test.hpp"
#include "platform/clock.hpp"

namespace {

using namespace corvane;

constexpr std::size_t kDeliveries = 500;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fixture du poll Livraisons : %s\n", why.c_str());
  std::abort();
}

// The large home, its first delivery given a mission, once.
void poll_home() {
  static const bool ready = [] {
    const auto& large = bench::large_home();
    auto listing = delivery_list_folder(delivery_root(large.home.path));
    if (!listing || listing->entries.empty()) fail("aucune livraison");
    const std::string id = listing->entries.front().name;
    auto request = testing::pending_request("op1800000000000000001", "Corriger le bouton", unix_now_secs());
    request.project_id = delivery_copy_project_id(id);
    request = testing::refingerprinted(request);
    if (auto stored = operator_request_store(large.home.path, request); !stored) fail(stored.error());
    const Json mission{{"request_id", request.request_id}, {"request_sha256", request.request_sha256}};
    if (auto written = delivery_write_json_new(
            delivery_root(large.home.path) / id / "mission-00000000000000000001.json", mission);
        !written) {
      fail(written.error());
    }
    return true;
  }();
  (void)ready;
}

// The command answers, and `delivery_list` lists every delivery.
void check(const std::string& command) {
  poll_home();
  bench::must_answer(command);
  if (command != "delivery_list") return;
  const auto listed = bench::dispatch_once(command);
  if (Json::parse(listed.json).size() != kDeliveries) fail("liste des livraisons incomplete");
}

void run_command(benchmark::State& state, const std::string& command) {
  check(command);
  for (auto _ : state) benchmark::DoNotOptimize(bench::dispatch_once(command));
}

void BM_AppIdentityBaseline(benchmark::State& state) { run_command(state, "app_identity"); }
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DeliveryList500(benchmark::State& state) { run_command(state, "delivery_list"); }
BENCHMARK(BM_DeliveryList500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OperatorLaneStatus(benchmark::State& state) { run_command(state, "operator_lane_status"); }
BENCHMARK(BM_OperatorLaneStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RecoveryStatus(benchmark::State& state) { run_command(state, "orch_recovery_status"); }
BENCHMARK(BM_RecoveryStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LivraisonsPollRound500(benchmark::State& state) {
  const std::string round[] = {"delivery_list", "operator_lane_status", "orch_recovery_status"};
  for (const auto& command : round) check(command);
  for (auto _ : state) {
    for (const auto& command : round) benchmark::DoNotOptimize(bench::dispatch_once(command));
  }
}
BENCHMARK(BM_LivraisonsPollRound500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
