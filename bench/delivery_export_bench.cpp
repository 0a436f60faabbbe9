// modules: delivery delivery_events delivery_export
// Reading the whole patch (about 8 MB) of one published export chunk by chunk,
// each chunk proving the stored export again, against one
// delivery_verify_stored_export of the same export ("x_one_verification").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "delivery/checks.hpp"
#include "delivery/contract.hpp"
#include "delivery/create.hpp"
#include "delivery/files.hpp"
#include "delivery/view.hpp"
#include "delivery_export/export.hpp"
#include "delivery_support.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int kAssets = 4;
constexpr std::size_t kAssetBytes = 1'990'000;

// Ends the run with the step's error text.
template <class R>
void must(const R& result, const char* step) {
  if (result) return;
  std::fprintf(stderr, "%s: %s\n", step, std::string(result.error()).c_str());
  std::abort();
}

Receipt receipt(const std::string& id, const std::string& phase, int attempt, const std::string& sha) {
  Receipt r;
  r.delivery_id = id;
  r.attempt_id = delivery_attempt_id(static_cast<std::uint64_t>(attempt));
  r.phase = phase;
  r.artifact_sha256 = sha;
  r.started_at = 1000;
  r.deadline = 1066;
  r.status = "running";
  return r;
}

void publish(const fs::path& folder, Receipt r, bool passed) {
  if (!delivery_write_receipt_new(folder / delivery_attempt_name(r.phase, r.attempt_id), r)) std::abort();
  r.status = passed ? "passed" : "failed";
  r.checks = {Check{Json::object(), true, passed, passed ? 2u : 1u, 2, "verdict"}};
  if (!delivery_write_receipt_new(folder / delivery_result_name(r.phase, r.attempt_id), r)) std::abort();
}

// A delivery whose candidate rewrote four scripts of about 2 MB each, checked
// and exported.
struct Exported {
  bench::BenchHome home{"delivery-export-bench"};
  std::string id;
  std::string sha;

  Exported() {
    DeliveryInput input = bench::register_site(home.path, "<html><body><script src=\"a0.js\"></script></body></html>");
    input.scenarios = {json_sorted_keys(Json{{"schema", "corvane.web-tests.v1"}, {"steps", Json::array({1})}})};
    for (int i = 0; i < kAssets; ++i) {
      const std::string name = fmt::format("a{}.js", i);
      if (!write_file_once(home.path / "source" / name, "var x = 0;\n")) std::abort();
      input.assets.push_back(name);
    }
    auto view = delivery_create(home.path, input);
    must(view, "creation");
    id = view->id;
    const fs::path folder = home.path / "deliveries" / id;
    publish(folder, receipt(id, "baseline", 1, *view->current_sha256), false);
    std::string script;
    while (script.size() < kAssetBytes) script += "console.log(\"ligne de script assez longue pour le banc\");\n";
    for (int i = 0; i < kAssets; ++i) {
      if (!write_file_whole(folder / "candidate" / fmt::format("a{}.js", i), script)) std::abort();
    }
    auto fixed = delivery_load_view(home.path, id);
    if (!fixed || !fixed->current_sha256) std::abort();
    sha = *fixed->current_sha256;
    publish(folder, receipt(id, "candidate", 2, sha), true);
    must(delivery_export_verified(home.path, id, sha), "export");
  }
};

void BM_ReadPatchInChunks(benchmark::State& state) {
  const Exported exported;
  const double one = bench::best_seconds([&] {
    if (!delivery_verify_stored_export(exported.home.path, exported.id, exported.sha)) std::abort();
  });
  double total = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t offset = 0;
    bytes = 0;
    while (true) {
      auto chunk = delivery_read_patch_chunk(exported.home.path, exported.id, exported.sha, offset);
      if (!chunk) std::abort();
      bytes += chunk->text.size();
      if (chunk->eof) break;
      offset = chunk->next_offset;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes);
  state.counters["x_one_verification"] = total / static_cast<double>(state.iterations()) / one;
}
BENCHMARK(BM_ReadPatchInChunks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
