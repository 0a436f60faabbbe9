// links: corvane_desktop
// modules: operator operator_execution workplan
// ratio: BM_OperatorPollRound / BM_AppIdentityBaseline
// One round of the page's Operator poll through the page command dispatcher
// (`operator_lane_status`, then `operator_execution_radar` with limit 6) on a
// state home holding 20 waiting requests and 1,000 execution records, against
// one `app_identity` through the same dispatcher.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>

#include <future>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "operator_builds_support.hpp"
#include "lib/dispatch.hpp"
#include "operator/request_support_test.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"

namespace {

using namespace corvane;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fixture du poll Operator : %s\n", why.c_str());
  std::abort();
}

struct PollHome {
  bench::BenchHome home{"operator-poll-"};
  PollHome() {
    const auto now = unix_now_secs();
    for (int i = 0; i < 20; ++i) {
      auto r = testing::pending_request(fmt::format("req-bench-{:02}", i), fmt::format("Relire la page d'accueil, passe {}", i),
                                        now - 60 + static_cast<std::uint64_t>(i));
      r.expires_at = now + 3600;
      if (auto stored = operator_request_store(home.path, testing::refingerprinted(r)); !stored) fail(stored.error());
    }
    for (int i = 0; i < 1000; ++i) {
      if (auto stored = operator_execution_store(home.path, bench::operator_bench_execution(i)); !stored) {
        fail(stored.error());
      }
    }
    ::setenv("CORVANE_HOME", home.path.c_str(), 1);
  }
};

const PollHome& poll_home() {
  static const PollHome home;
  return home;
}

InvokeAnswer dispatch_once(const std::string& command, Json args = Json::object()) {
  std::promise<InvokeAnswer> promise;
  auto answer = promise.get_future();
  Invoke invoke{command, std::move(args), false,
                Responder(command, [&promise](InvokeAnswer a) { promise.set_value(std::move(a)); })};
  if (!invoke_dispatch(std::move(invoke))) return {false, "\"commande inconnue\""};
  return answer.get();
}

void BM_AppIdentityBaseline(benchmark::State& state) {
  poll_home();
  for (auto _ : state) benchmark::DoNotOptimize(dispatch_once("app_identity"));
}
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OperatorPollRound(benchmark::State& state) {
  poll_home();
  const auto lane = dispatch_once("operator_lane_status");
  const auto radar = dispatch_once("operator_execution_radar", {{"limit", 6}});
  if (!lane.ok || !radar.ok) return state.SkipWithError((lane.json + " / " + radar.json).c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_once("operator_lane_status"));
    benchmark::DoNotOptimize(dispatch_once("operator_execution_radar", {{"limit", 6}}));
  }
}
BENCHMARK(BM_OperatorPollRound)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
