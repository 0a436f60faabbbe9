// modules: delivery
// One candidate check run of three scenarios with instant scripted verdicts
// (contract, lease, two snapshots, attempt, decision and result files),
// against delivery_load_view of the same delivery ("x_load_view").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "delivery_support.hpp"
#include "delivery/create.hpp"
#include "delivery/run.hpp"
#include "delivery/view.hpp"
#include "platform/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;

struct ThreeScenarios {
  bench::BenchHome home{"delivery-checks-bench"};
  std::string id;

  ThreeScenarios() {
    DeliveryInput input =
        bench::register_site(home.path, "<html><body><div id=\"out\">3</div></body></html>\n");
    for (int width : {390, 768, 1280}) {
      input.scenarios.push_back(json_sorted_keys(
          Json{{"schema", "corvane.web-tests.v1"},
               {"viewport", Json{{"width", width}, {"height", 800}}},
               {"steps", Json::array({Json{{"op", "text_equals"}, {"selector", "#out"}, {"value", "3"}}})}}));
    }
    auto view = delivery_create(home.path, input);
    if (!view) std::abort();
    id = view->id;
    delivery_set_verdict_source_for_tests([](const fs::path&, std::string_view, const StaticSiteFiles&,
                                             std::string_view, std::chrono::nanoseconds) {
      return judge_make_verdict("html", "browser:ok (2/2)", true, true, JudgeTestCounts{2, 2});
    });
  }
};

void BM_CheckRun(benchmark::State& state) {
  const ThreeScenarios delivery;
  const double baseline = bench::best_seconds([&] {
    auto view = delivery_load_view(delivery.home.path, delivery.id);
    if (!view) std::abort();
    benchmark::DoNotOptimize(view->status);
  });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = delivery_run_checks(delivery.home.path, delivery.id, "candidate", 65s, std::nullopt,
                                   unix_now_nanos());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!run || run->checks.size() != 3) std::abort();
  }
  state.counters["x_load_view"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_CheckRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
