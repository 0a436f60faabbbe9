// modules: control
#include <benchmark/benchmark.h>

#include <string>

#include "control/control.hpp"

namespace {

using namespace corvane;

// About 1 MB of prompt-like text with no keyword, so every search runs to the end.
std::string clean_text(bool accented) {
  const std::string line = accented ? "Corrige la fonction de tri et ajoute un test précis. Élément Ωmega.\n"
                                    : "Fix the sort function and add a precise unit test for it please.\n";
  std::string text;
  while (text.size() < 1'000'000) text += line;
  return text;
}

void BM_ClassifyCleanAscii(benchmark::State& state) {
  const std::string text = clean_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyCleanAscii);

void BM_ClassifyCleanUnicode(benchmark::State& state) {
  const std::string text = clean_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyCleanUnicode);

void BM_ClassifyDangerousTail(benchmark::State& state) {
  std::string text = clean_text(false);
  text += "SUDO GIT RESET --HARD && RM -RF /";
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyDangerousTail);

}  // namespace
