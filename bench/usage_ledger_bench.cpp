// modules: usage_ledger
// The summary reads only the ledger's last lines: on a 1,000,000-line ledger
// it should cost about what it costs on a 5,000-line one (baseline
// BM_Summary/5000). Appends from 8 contending processes against the same
// number of appends from one process (baseline BM_Appends/1).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "usage_ledger/ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path fresh_home(const char* tag) {
  auto dir = make_private_temp_dir(fs::temp_directory_path(), fmt::format("corvane-bench-{}", tag));
  if (!dir) std::abort();
  return *dir;
}

// The same i gives the same observation, and different i differ at least in observation id, time
// and run id.
UsageObservation observation(std::uint64_t i) {
  UsageObservation o;
  o.observation_id = fmt::format("uo{}", 1'700'000'000'000'000'000ULL + i);
  o.recorded_at = 1'700'000'000 + i;
  o.project_id = fmt::format("projet-{}", i % 9);
  o.run_id = fmt::format("run-{}", i);
  o.intent = "workplan";
  o.task_class = "simple";
  o.agents = {i % 3 ? "codex" : "qwen", "fable"};
  o.elapsed_secs = 30 + i % 600;
  o.turns_total = 4;
  // Status and gate follow the same condition, so they agree: i = 0, 5, 10 fail, the others
  // succeed.
  o.terminal_status = i % 5 ? "succeeded" : "failed";
  o.gate_success = i % 5 != 0;
  o.monthly_cost_status = "unknown";
  o.surface = "workplan";
  // Taken last, once the fields above have their values, because the fingerprint is computed from
  // the observation itself.
  o.observation_sha256 = usage_observation_fingerprint(o);
  return o;
}

// A ledger of `lines` lines, cycling through 5,000 distinct observations;
// removed at exit.
struct Ledger {
  fs::path home;
  explicit Ledger(std::size_t lines) : home(fresh_home("usage")) {
    fs::create_directories(usage_dir(home));
    std::string block;
    for (std::uint64_t i = 0; i < 5000; ++i) block += usage_observation_line(observation(i)) + "\n";
    std::ofstream out(usage_ledger_file(home), std::ios::binary);
    // Whole blocks only, so a size is rounded up to a multiple of 5,000. Both sizes in use are
    // exact: 1,000,000 lines are 200 blocks. The stream closes with the constructor, so the lines
    // are flushed before a benchmark reads them.
    for (std::size_t written = 0; written < lines; written += 5000) out << block;
  }
  ~Ledger() { fs::remove_all(home); }
};

// Each ledger is built when first asked for, so running only the small case never writes the large
// one. A size other than 5,000 gets the large ledger.
const fs::path& ledger_of(std::size_t lines) {
  if (lines == 5'000) {
    static const Ledger small(5'000);
    return small.home;
  }
  static const Ledger huge(1'000'000);
  return huge.home;
}

void BM_Summary(benchmark::State& state) {
  const auto& home = ledger_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto summary = usage_ledger_summary(home);
    // A summary that did not fill its tail is reported as an error, so a fast answer from a short
    // ledger cannot pass for a good time.
    if (summary.count != kUsageTailMax) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_Summary)->Arg(5'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Ranking(benchmark::State& state) {
  const auto& home = ledger_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(usage_agent_ranking(home, 4));
}
BENCHMARK(BM_Ranking)->Arg(5'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// 200 appends per iteration into a fresh ledger, shared by `procs` processes.
void BM_Appends(benchmark::State& state) {
  // `procs` must divide kTotal: 8 processes make 25 appends each, 200 together, but 3 would make
  // 66 each, 198, while 200 are still reported.
  const int procs = static_cast<int>(state.range(0));
  constexpr int kTotal = 200;
  for (auto _ : state) {
    // Making the home, forking, waiting and removing are inside the timed loop, so the 8-process
    // case also pays for seven more forks than its baseline.
    const fs::path home = fresh_home("append");
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
      const pid_t pid = ::fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        // The child counts its failures and reports them through its exit status, since its memory
        // is not shared with the parent.
        int failures = 0;
        for (int i = 0; i < kTotal / procs; ++i) {
          UsageObservationInput in;
          in.project_id = "projet";
          in.run_id = fmt::format("run-{}-{}", p, i);
          in.intent = "workplan";
          in.task_class = "simple";
          in.agents = {"codex"};
          in.terminal_status = "succeeded";
          in.monthly_cost_status = "unknown";
          in.surface = "workplan";
          if (!usage_append_run_observation(home, in)) ++failures;
        }
        ::_exit(failures == 0 ? 0 : 1);
      }
      pids.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : pids) {
      int status = 0;
      // `&=` does not short-circuit, so the remaining children are still waited for after one has
      // failed, and the home is removed only when none is writing.
      ok &= ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    fs::remove_all(home);
    if (!ok) state.SkipWithError("an append failed");
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
// Real time, because the appends run in child processes and the parent's own CPU time would leave
// them out.
BENCHMARK(BM_Appends)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
