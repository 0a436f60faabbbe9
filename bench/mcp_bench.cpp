// modules: mcp
// ratio: BM_DiagnosticSnapshot / BM_ReadStateFilesOnce <= 8
// The snapshot of a full state home against the floor of reading the same
// files once, unparsed. No tmux server runs and hermes is absent; the child
// processes a snapshot starts are reported per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "continuity/record.hpp"
#include "diagnostics/journal.hpp"
#include "mcp/snapshot.hpp"
#include "platform/process.hpp"
#include "workplan/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string binding(int i) {
  return fmt::format(
      R"({{"identity":"corvane.work-plan.v2","sha256":"{:064x}","taskSha256":"{:064x}","assignments":[)"
      R"({{"agent":"codex","ordinal":1,"total":2,"role":"implémenteur","scope":"module {}","deliverable":"patch"}},)"
      R"({{"agent":"fable","ordinal":2,"total":2,"role":"relecteur","scope":"module {}","deliverable":"revue"}}]}})",
      i, i + 1, i, i);
}

struct FullHome {
  bench::BenchHome home{"mcp"};
  FullHome() {
    const fs::path& h = home.path;
    // Two journal generations of 2 MiB each.
    for (int i = 0; !fs::exists(diag_older_file(h)) || fs::file_size(diag_current_file(h)) < kDiagRotateBytes - 600;
         ++i) {
      auto e = diag_event_new("mission", i % 7 == 0 ? "error" : "info", i % 7 == 0 ? "agent_failed" : "agent_settled",
                              fmt::format("contribution du lot {} ; contenu non journalisé", i));
      e = diag_event_with_run_id(std::move(e), fmt::format("run-{}", i % 40));
      if (!diag_append_event(h, std::move(e))) std::abort();
    }
    for (int i = 0; i < 200; ++i) {
      PlanState s;
      s.run_id = fmt::format("plan-{}", i);
      s.plan_digest = "fnv1a64:0000000000000001";
      s.project = "demo";
      s.project_digest = "fnv1a64:0000000000000002";
      s.execution_policy_sha256 = std::string(64, 'c');
      s.updated_at = 1000 + static_cast<std::uint64_t>(i);
      for (int t = 0; t < 5; ++t) {
        PlanTaskStatus task = plan_task_status_new(fmt::format("t{}", t));
        task.vendor = fmt::format("codex:p{}", t % 2);
        s.tasks.push_back(std::move(task));
      }
      if (!plan_state_save(h, s)) std::abort();

      auto c = continuity_new_state(fmt::format("plan-{}", i), "j-1", "demo", fmt::format("generated-plans/p{}.toml", i),
                                    {"codex"}, std::string(64, 'a'), 1000 + static_cast<std::uint64_t>(i));
      if (!c) std::abort();
      write_file(continuity_state_path(h, c->run_id), continuity_to_text(*c));
    }
    for (int i = 0; i < 500; ++i) write_file(h / fmt::format("runs/run-{}/work-plan-{}.json", i, i), binding(i));
  }
};

const FullHome& full_home() {
  static const FullHome home;
  return home;
}

// No tmux server, no hermes, no desktop folder.
void isolate(const fs::path& home) {
  ::setenv("CORVANE_TMUX_SOCKET", (home / "no-tmux.sock").c_str(), 1);
  ::setenv("CORVANE_HERMES_BIN", (home / "no-hermes").c_str(), 1);
  ::setenv("CORVANE_DESKTOP_RELAY_DIR", (home / "no-desk").c_str(), 1);
}

void BM_DiagnosticSnapshot(benchmark::State& state) {
  const fs::path& home = full_home().home.path;
  isolate(home);
  const std::uint64_t before = process_spawn_count();
  for (auto _ : state) benchmark::DoNotOptimize(mcp_diagnostic_snapshot_entry(home));
  state.counters["children_per_snapshot"] =
      static_cast<double>(process_spawn_count() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DiagnosticSnapshot)->Unit(benchmark::kMillisecond);

// The floor: every file of the home read whole once, nothing parsed.
void BM_ReadStateFilesOnce(benchmark::State& state) {
  const fs::path& home = full_home().home.path;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (!entry.is_regular_file()) continue;
      if (auto text = read_file(entry.path())) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadStateFilesOnce)->Unit(benchmark::kMillisecond);

}  // namespace
