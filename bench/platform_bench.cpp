// modules: platform
// ratio: BM_RunnerTrivialChild / BM_BareSpawnAndWait <= 1.2
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace {

using namespace corvane;

// A quick child is noticed when it ends, without waiting for the first
// 40 ms poll: the runner stays within a fifth of a bare spawn and wait.
void BM_RunnerTrivialChild(benchmark::State& state) {
  for (auto _ : state) {
    auto out = run_command_with_timeout(Command("true"), std::chrono::seconds(5));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunnerTrivialChild)->UseRealTime();

void BM_BareSpawnAndWait(benchmark::State& state) {
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnAndWait)->UseRealTime();

void BM_LeaseAcquireRelease(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-bench-" + random_hex(6));
  for (auto _ : state) {
    auto g = lease_lock_acquire(dir, "bench");
    benchmark::DoNotOptimize(g);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LeaseAcquireRelease);

void BM_Sha256(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

}  // namespace
