// modules: judge
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "judge/evaluate.hpp"
#include "judge/static_site.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"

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

// A one-line Python answer. Baseline: python3 run once on the same file,
// directly; the judge adds its lookup, its compilation check and its
// scratch folder around a run like it.
constexpr std::string_view kOneLine = "print(sum(range(10)))";

std::filesystem::path bench_folder() {
  auto folder = make_private_temp_dir(std::filesystem::temp_directory_path(), "corvane-judge-bench");
  return folder ? *folder : std::filesystem::temp_directory_path();
}

void BM_PythonFileRunDirectly(benchmark::State& state) {
  const auto folder = bench_folder();
  const auto file = folder / "j.py";
  (void)write_file_in_place(file, std::string(kOneLine) + "\n", 0600, false);
  for (auto _ : state) {
    auto cmd = wsl_command("python3");
    cmd.arg(file.string());
    auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(8));
    if (!out || out->stdout_bytes != "45\n") state.SkipWithError("python3 did not run");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_PythonFileRunDirectly)->Unit(benchmark::kMillisecond);

void BM_JudgeOneLinePythonAnswer(benchmark::State& state) {
  const auto folder = bench_folder();
  const std::string answer = "```python\n" + std::string(kOneLine) + "\n```";
  for (auto _ : state) {
    auto verdict = judge_evaluate_answer(folder, answer, std::nullopt);
    if (verdict.grade != JudgeGrade::ok) state.SkipWithError("the answer was not judged ok");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_JudgeOneLinePythonAnswer)->Unit(benchmark::kMillisecond);

}  // namespace
