// modules: judge
#include <benchmark/benchmark.h>

#include <string>

#include "judge/static_site.hpp"

namespace {

using namespace corvane;

// An 8 MB site of 32 files of 250 kB, every byte value present.
StaticSiteFiles eight_megabyte_site() {
  StaticSiteFiles files;
  for (int f = 0; f < 32; ++f) {
    std::string bytes(250'000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + f) & 0xff);
    files.emplace("assets/file-" + std::to_string(f) + ".bin", std::move(bytes));
  }
  return files;
}

// Baseline: the bytes alone written as decimal text with separators, as
// plainly as it can be said; the document should cost little more.
void BM_SiteBytesAsDecimalTextAlone(benchmark::State& state) {
  const auto files = eight_megabyte_site();
  std::size_t total = 0;
  for (const auto& [name, bytes] : files) total += bytes.size();
  for (auto _ : state) {
    std::string out;
    for (const auto& [name, bytes] : files) {
      for (unsigned char b : bytes) {
        out += std::to_string(b);
        out += ',';
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_SiteBytesAsDecimalTextAlone)->Unit(benchmark::kMillisecond);

void BM_StaticSiteDocument(benchmark::State& state) {
  const auto files = eight_megabyte_site();
  std::size_t total = 0;
  for (const auto& [name, bytes] : files) total += bytes.size();
  for (auto _ : state) {
    auto doc = judge_static_site_document("assets/file-0.bin", files);
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_StaticSiteDocument)->Unit(benchmark::kMillisecond);

}  // namespace
