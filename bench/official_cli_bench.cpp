// modules: official_cli_core official_cli_wsl
// ratio: BM_DoubleSupervised / BM_DoubleDirect
// ratio: BM_TrueSupervised / BM_TrueDirect
// Latency of one client run through the supervisor against running the same
// client directly: what the supervision (python3, control files, lease, 40 ms
// polling, receipt) adds to a one-shot question.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "official_cli_wsl/wsl_run.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Absolute: the supervised client starts in another folder.
const fs::path kDoubles = fs::absolute(fs::path(__FILE__).parent_path().parent_path() / "testing" / "doubles" / "oneshot");

OfficialCliWslRequest supervised(std::string command) {
  OfficialCliWslRequest r;
  r.agent = "codex";
  r.command = std::move(command);
  r.folder = fs::temp_directory_path().string();
  r.args = {"exec", "--sandbox", "read-only", "--skip-git-repo-check", "-"};
  r.prompt = "Question courte nonce-1";
  r.limit = 60s;
  return r;
}

void BM_DoubleDirect(benchmark::State& state) {
  for (auto _ : state) {
    // The login PATH, as the supervised client gets it.
    auto out = run_command_with_timeout(wsl_command((kDoubles / "codex").string()), 60s);
    if (!out || out->exit_code != 0) state.SkipWithError("double failed");
  }
}
BENCHMARK(BM_DoubleDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DoubleSupervised(benchmark::State& state) {
  auto request = supervised((kDoubles / "codex").string());
  for (auto _ : state) {
    request.start = std::chrono::steady_clock::now();
    auto out = official_cli_wsl_run(request);
    if (!out || out->exit_code != 0) state.SkipWithError("supervised run failed");
  }
}
BENCHMARK(BM_DoubleSupervised)->Unit(benchmark::kMillisecond)->UseRealTime();

// The supervision alone, around a client that does nothing.
void BM_TrueSupervised(benchmark::State& state) {
  auto request = supervised("true");
  request.args.clear();
  for (auto _ : state) {
    request.start = std::chrono::steady_clock::now();
    auto out = official_cli_wsl_run(request);
    if (!out) state.SkipWithError("supervised run failed");
  }
}
BENCHMARK(BM_TrueSupervised)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrueDirect(benchmark::State& state) {
  for (auto _ : state) {
    auto out = run_command_with_timeout(Command("true"), 60s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TrueDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
