// modules: operator operator_execution
// links: corvane_desktop
// ratio: BM_LaneStatus/100 / BM_RequestListAlone/100
// ratio: BM_LaneStatus/1000 / BM_RequestListAlone/1000
// ratio: BM_LaneStatus/10000 / BM_RequestListAlone/10000
// The lane status (two sweeps, the execution list, the request list and
// the filter) over N request files and N execution files, against the
// request list alone on the same home, its baseline. Expect about twice:
// the status reads the execution files as well.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator/request_support_test.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "operator_lane/operator_lane.hpp"
#include "platform/clock.hpp"

namespace {

using namespace corvane;

// One home per size, filled once: half the requests pending, half claimed,
// one execution per claimed request and as many others.
const std::filesystem::path& home_with(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<bench::BenchHome>> homes;
  auto& slot = homes[n];
  if (!slot) {
    slot = std::make_unique<bench::BenchHome>("corvane-lane-bench");
    const std::uint64_t now = unix_now_secs();
    for (std::size_t i = 0; i < n; ++i) {
      auto r = testing::pending_request(fmt::format("op{:05}", i), "Relire la page d'accueil du site", now + i % 200);
      if (i % 2) r.status = "claimed";
      if (!operator_request_store(slot->path, r)) std::abort();
      auto e = testing::sample_execution(fmt::format("exec{:05}", i), fmt::format("op{:05}", i % 2 ? i : i + n));
      e.updated_at = now;
      if (!operator_execution_store(slot->path, e)) std::abort();
    }
  }
  return slot->path;
}

void BM_RequestListAlone(benchmark::State& state) {
  const auto& home = home_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(operator_request_list(home, kOperatorLaneListLimit));
}
BENCHMARK(BM_RequestListAlone)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LaneStatus(benchmark::State& state) {
  const auto& home = home_with(static_cast<std::size_t>(state.range(0)));
  ScopedOperatorLaneForTests lane;
  for (auto _ : state) {
    auto status = oplane_expire_active(home);
    if (!status) std::abort();
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_LaneStatus)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
