// modules: operator desktop_relay
// ratio: BM_RelayScan / BM_RelayListing
// The Operator inventory while the Ollama double holds every /api/show for
// 300 ms, against one local model probe alone in the same run: the counter
// "x_one_probe" stays near 1 when the three probes overlap (3 if they ran one
// after the other). And a relay scan of a 10,000-entry desktop folder against
// a bare listing of it ("x_listing").
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "desktop_relay/observer.hpp"
#include "ollama/operations.hpp"
#include "ollama_double_server.hpp"
#include "operator/inventory.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

template <class F>
double best_seconds(int passes, F&& run) {
  double best = 1e9;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_InventoryWithSlowOllama(benchmark::State& state) {
  BenchOllamaDouble server;
  if (server.host.empty() ||
      !server.script(R"({"models": [{"name": "qwen2.5:latest"}, {"name": "phi4:14b"}, {"name": "mistral-nemo:12b"}],
                         "routes": {"POST /api/show": {"status": 200, "json": {"ok": true}, "delay_ms": 300}}})")) {
    state.SkipWithError("double Ollama indisponible");
    return;
  }
  const fs::path home = make_private_temp_dir(fs::temp_directory_path(), "corvane-bench-operator-").value();
  ::setenv("OLLAMA_HOST", server.host.c_str(), 1);
  ::setenv("CORVANE_HOME", home.c_str(), 1);
  // No tmux server behind this socket: the pane source answers at once.
  ::setenv("CORVANE_TMUX_SOCKET", (home / "no-server").c_str(), 1);
  const double one_probe = best_seconds(3, [] {
    benchmark::DoNotOptimize(operator_local_model_probe("qwen", std::string("qwen2.5:latest")));
  });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto inventory = operator_agent_inventory(home);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (inventory.rows.size() != 3 || !inventory.rows.back().consultation_ready) {
      state.SkipWithError("inventaire inattendu");
      break;
    }
  }
  state.counters["x_one_probe"] = total / static_cast<double>(state.iterations()) / one_probe;
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_InventoryWithSlowOllama)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr int kEntries = 10'000;

// 10,000 entries: one in ten a marker of a few hundred bytes, the rest
// ordinary files the scan passes over by name.
const fs::path& desktop() {
  static const fs::path folder = [] {
    const fs::path dir = make_private_temp_dir(fs::temp_directory_path(), "corvane-bench-relay-").value();
    const std::string body(300, 'm');
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = i % 10 == 0 ? fmt::format("TO-FABLE-note-{}.md", i) : fmt::format("photo-{}.jpg", i);
      if (!write_file_in_place(dir / name, body, 0600, false)) std::abort();
    }
    return dir;
  }();
  return folder;
}

std::size_t bare_listing(const fs::path& dir) {
  std::size_t count = 0;
  DIR* d = ::opendir(dir.c_str());
  while (d && ::readdir(d)) ++count;
  if (d) ::closedir(d);
  return count;
}

void BM_RelayListing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_listing(desktop()));
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_RelayListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayScan(benchmark::State& state) {
  const RelayLocation location{RelaySource::Configured, desktop(), true};
  const double listing = best_seconds(5, [] { benchmark::DoNotOptimize(bare_listing(desktop())); });
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto scan = relay_scan_desktop(location);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!scan || scan->observations.size() != kEntries / 10) {
      state.SkipWithError("balayage inattendu");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["x_listing"] = total / static_cast<double>(state.iterations()) / listing;
}
BENCHMARK(BM_RelayScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
