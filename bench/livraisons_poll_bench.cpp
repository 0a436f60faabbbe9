// links: corvane_desktop
// modules: delivery operator
// One Livraisons poll round as the page makes it while a delivery has a
// mission: `delivery_list`, then `operator_lane_status` and
// `orch_recovery_status`, each through the page command dispatcher, on a
// state home holding 500 deliveries (one linked to a pending Operator
// request). Baseline: one `app_identity` through the same dispatcher in the
// same run; counter "x_app_identity" = round / identity.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "delivery_support.hpp"
#include "dispatch_support.hpp"
#include "operator/request.hpp"
#include "operator/request_support_test.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr int kDeliveries = 500;

// The home, filled once: 500 deliveries of one site, the first with a mission.
const fs::path& poll_home() {
  static bench::BenchHome home{"livraisons-poll-bench"};
  static const bool filled = [] {
    DeliveryInput input = bench::register_site(home.path, "<html><body><button>Payer</button></body></html>");
    input.scenarios = {json_sorted_keys(Json{{"schema", "corvane.web-tests.v1"}, {"steps", Json::array({1})}})};
    for (int i = 0; i < kDeliveries; ++i) {
      auto view = delivery_create(home.path, input);
      bench::must(view, "creation");
      if (i != 0) continue;
      auto request = testing::pending_request("op1800000000000000001", "Corriger le bouton", unix_now_secs());
      request.project_id = view->project_id;
      request = testing::refingerprinted(request);
      bench::must(operator_request_store(home.path, request), "demande");
      bench::must(delivery_write_json_new(home.path / "deliveries" / view->id / "mission-00000000000000000001.json",
                                          Json{{"request_id", request.request_id},
                                               {"request_sha256", request.request_sha256}}),
                  "mission");
    }
    ::setenv("CORVANE_HOME", home.path.c_str(), 1);
    return true;
  }();
  (void)filled;
  return home.path;
}

bool answered(const std::string& command) {
  const auto a = bench::dispatch_once(command);
  if (!a.ok) std::fprintf(stderr, "%s : %s\n", command.c_str(), a.json.c_str());
  return a.ok;
}

void poll_round() {
  for (const char* command : {"delivery_list", "operator_lane_status", "orch_recovery_status"}) {
    auto a = bench::dispatch_once(command);
    benchmark::DoNotOptimize(a);
  }
}

void BM_AppIdentityBaseline(benchmark::State& state) {
  poll_home();
  for (auto _ : state) {
    auto a = bench::dispatch_once("app_identity");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LivraisonsPollRound500(benchmark::State& state) {
  poll_home();
  const auto first = bench::dispatch_once("delivery_list");
  if (!first.ok || Json::parse(first.json).size() != static_cast<std::size_t>(kDeliveries))
    return state.SkipWithError("liste des livraisons incomplète");
  if (!answered("operator_lane_status") || !answered("orch_recovery_status"))
    return state.SkipWithError("lane ou reprise indisponible");
  const double identity = bench::best_seconds([] { benchmark::DoNotOptimize(bench::dispatch_once("app_identity")); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    poll_round();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["x_app_identity"] = total / static_cast<double>(state.iterations()) / identity;
}
BENCHMARK(BM_LivraisonsPollRound500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
