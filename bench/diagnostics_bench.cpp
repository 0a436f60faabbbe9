// modules: diagnostics diagnostics_views
// ratio: BM_ReadFullJournal / BM_ReadJournalBytesAndSplitLines <= 3
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "diagnostics_views/health.hpp"
#include "diagnostics_views/incidents.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics_views/traces.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path fresh_home(const char* tag) {
  std::string pattern = (fs::temp_directory_path() / fmt::format("corvane-bench-{}-XXXXXX", tag)).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

DiagnosticEvent sample_event(int i) {
  auto e = diag_event_new("mission", i % 7 == 0 ? "error" : "info", "agent_settled",
                          fmt::format("contribution stabilisée pour le lot {} ; contenu non journalisé", i));
  e = diag_event_with_run_id(std::move(e), fmt::format("run-{}", i % 40));
  e = diag_event_with_project_id(std::move(e), "projet-demo");
  e = diag_event_with_agent(std::move(e), "codex");
  e = diag_event_with_state(std::move(e), "settled");
  e.deadline_at = 1'700'000'000 + static_cast<std::uint64_t>(i);
  return e;
}

// A journal of two full generations (2 x 2 MiB), removed at exit.
struct FullJournal {
  fs::path home = fresh_home("read");
  FullJournal() {
    int i = 0;
    while (!fs::exists(diag_older_file(home)) || fs::file_size(diag_current_file(home)) < kDiagRotateBytes - 600) {
      if (!diag_append_event(home, sample_event(i++))) std::abort();
    }
  }
  ~FullJournal() { fs::remove_all(home); }
};

const fs::path& full_journal() {
  static const FullJournal journal;
  return journal.home;
}

void BM_AppendOneThread(benchmark::State& state) {
  const fs::path home = fresh_home("append1");
  int i = 0;
  for (auto _ : state) {
    if (!diag_append_event(home, sample_event(i++))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(home);
}
BENCHMARK(BM_AppendOneThread)->UseRealTime();

fs::path g_shared_home;

void BM_AppendEightThreads(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared_home = fresh_home("append8");
  int i = 0;
  for (auto _ : state) {
    if (!diag_append_event(g_shared_home, sample_event(i++))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) fs::remove_all(g_shared_home);
}
BENCHMARK(BM_AppendEightThreads)->Threads(8)->UseRealTime();

// Two processes appending the same number of events at once.
void BM_AppendTwoProcesses(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  const fs::path home = fresh_home("append2p");
  for (auto _ : state) {
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      if (child == 0) {
        for (int i = 0; i < each; ++i) {
          if (!diag_append_event(home, sample_event(i))) ::_exit(1);
        }
        ::_exit(0);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("append failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * each);
  fs::remove_all(home);
}
BENCHMARK(BM_AppendTwoProcesses)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadFullJournal(benchmark::State& state) {
  const fs::path& home = full_journal();
  bench::measure_listing(state, 200, "short read", [&] { return diag_read_events(home, 200); });
}
BENCHMARK(BM_ReadFullJournal)->Unit(benchmark::kMillisecond);

// The floor: reading the same bytes and splitting them into lines.
void BM_ReadJournalBytesAndSplitLines(benchmark::State& state) {
  const fs::path& home = full_journal();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const fs::path& file : {diag_older_file(home), diag_current_file(home)}) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      lines += bench::split_lines(ss.str());
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ReadJournalBytesAndSplitLines)->Unit(benchmark::kMillisecond);

// The derived views on the same full journal.
void BM_Health(benchmark::State& state) {
  const fs::path& home = full_journal();
  for (auto _ : state) benchmark::DoNotOptimize(diag_health(home));
}
BENCHMARK(BM_Health)->Unit(benchmark::kMillisecond);

void BM_Incidents(benchmark::State& state) {
  const fs::path& home = full_journal();
  for (auto _ : state) benchmark::DoNotOptimize(diag_incidents(home, 100, true));
}
BENCHMARK(BM_Incidents)->Unit(benchmark::kMillisecond);

void BM_Traces(benchmark::State& state) {
  const fs::path& home = full_journal();
  for (auto _ : state) benchmark::DoNotOptimize(diag_traces(home, 20));
}
BENCHMARK(BM_Traces)->Unit(benchmark::kMillisecond);

}  // namespace
