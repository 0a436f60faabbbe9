// links: corvane_desktop
// modules: continuity projects
// One `orch_recovery_status` through the page command dispatcher on a state
// home holding 200 continuity records, against the baseline of one
// `app_identity` through the same dispatcher. Ratio: recovery / identity.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "continuity/operations.hpp"
#include "continuity/record.hpp"
#include "dispatch_support.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// The state home, filled once with the workshop and 200 waiting constructions.
const fs::path& recovery_home() {
  static const fs::path home = [] {
    auto dir = fs::temp_directory_path() / ("corvane-bench-recovery-" + random_hex(6));
    fs::create_directories(dir);
    ProjectProfile project;
    project.id = "vudizuz-corvane";
    project.name = "Vudizuz Corvane";
    project.kind = "app";
    project.local_path = (dir / "atelier").string();
    fs::create_directories(project.local_path);
    if (!project_save(dir, project)) return fs::path();
    const auto now = unix_now_secs();
    for (int i = 0; i < 200; ++i) {
      const std::string run = "run-bench-" + std::to_string(i);
      auto state = continuity_new_state(run, "journey-" + run, "vudizuz-corvane", "generated-plans/" + run + ".toml",
                                        {"fable", "grok"}, continuity_default_policy_sha256(), now);
      if (!state || !continuity_create(dir, *state) || !continuity_mark_waiting(dir, run, "worker_unavailable", now))
        return fs::path();
    }
    ::setenv("CORVANE_HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

using bench::dispatch_once;

void run_command(benchmark::State& state, const std::string& command) {
  if (recovery_home().empty()) return state.SkipWithError("fixtures de continuité impossibles");
  const auto first = dispatch_once(command);
  if (!first.ok) return state.SkipWithError((command + " : " + first.json).c_str());
  for (auto _ : state) {
    auto a = dispatch_once(command);
    benchmark::DoNotOptimize(a);
  }
}

void BM_AppIdentityBaseline(benchmark::State& state) { run_command(state, "app_identity"); }
BENCHMARK(BM_AppIdentityBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RecoveryStatus200Records(benchmark::State& state) { run_command(state, "orch_recovery_status"); }
BENCHMARK(BM_RecoveryStatus200Records)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
