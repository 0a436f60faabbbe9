// modules: pilot_panes
// links: corvane_desktop
// libs: corvane_interactive_testing
// The page's pane listing over 10 panes of the client doubles on a private
// tmux server: read from tmux each time against served from the cache, each
// side on its own iterations (the cached side is filled before its loop and
// runs far fewer iterations than the cache lives).
// ratio: BM_PaneListingCached / BM_PaneListingCold <= 0.05
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "interactive_testing.hpp"
#include "orchestration/sessions.hpp"

namespace {

using namespace corvane;

// Ten panes, alternately codex and grok, each on its ready screen; an empty
// state home, so no user project is read.
testing::PrivateTmux& server() {
  static testing::TempDir home;
  static testing::ScopedEnv home_env("CORVANE_HOME", home.path().string());
  static auto tmux = [] {
    auto t = std::make_unique<testing::PrivateTmux>();
    for (int i = 0; i < 10; ++i) {
      const std::string client = i % 2 == 0 ? "codex" : "grok";
      const auto pane = t->start_client("s" + std::to_string(i), client, t->make_folder("p" + std::to_string(i)));
      t->wait_for(pane, i % 2 == 0 ? "? for shortcuts" : "grok-4");
    }
    return t;
  }();
  return *tmux;
}

void BM_PaneListingCold(benchmark::State& state) {
  (void)server();
  std::size_t rows = 0;
  for (auto _ : state) {
    tmux_pane_cache_clear();
    auto views = pane_views_cached();
    if (!views) state.SkipWithError(views.error().c_str());
    rows = views ? views->size() : 0;
  }
  state.counters["panes"] = static_cast<double>(rows);
}
BENCHMARK(BM_PaneListingCold)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PaneListingCached(benchmark::State& state) {
  (void)server();
  tmux_pane_cache_clear();
  // The one listing from tmux happens here, outside the timed loop.
  auto first = pane_views_cached();
  if (!first) return state.SkipWithError(first.error().c_str());
  std::size_t rows = 0;
  for (auto _ : state) {
    auto views = pane_views_cached();
    rows = views ? views->size() : 0;
    benchmark::DoNotOptimize(views);
  }
  state.counters["panes"] = static_cast<double>(rows);
}
// A fixed count, quick beside the cache's lifetime of kPaneCacheSecs, so that
// no timed iteration meets an expired cache even on a loaded machine.
BENCHMARK(BM_PaneListingCached)->Iterations(2000)->UseRealTime();

}  // namespace
