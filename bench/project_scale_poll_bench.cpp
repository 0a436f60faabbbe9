// links: corvane_desktop
// libs: corvane_large_home corvane_interactive_testing
// ratio: BM_ReadinessThousandProjects / BM_ReadinessTwentyTwoProjects <= 1.5
// ratio: BM_RecoveryThousandProjects / BM_RecoveryTwentyTwoProjects <= 1.5
// ratio: BM_SnapshotThousandProjects / BM_SnapshotTwentyTwoProjects <= 1.5
// ratio: BM_ReadinessCpuThousandProjects / BM_ReadinessCpuTwentyTwoProjects <= 1.5
// ratio: BM_RecoveryCpuThousandProjects / BM_RecoveryCpuTwentyTwoProjects <= 1.5
// ratio: BM_SnapshotCpuThousandProjects / BM_SnapshotCpuTwentyTwoProjects <= 1.5
// The commands the page polls on two homes served side by side that differ
// only in how many projects they register: 22 (the site, the workshop and
// 20 deliveries) and 1,002 (980 more, as many deliveries would leave). Both
// hold the rest of the long-used home (large_home.hpp: 200 constructions
// waiting for resources, 1,000 executions, a journal of two generations)
// and a tmux server of their own with 20 panes: 17 `sleep`, and the client
// doubles of claude, codex and grok in project folders. Each command goes
// over HTTP to the built program's `corvane serve`, with the page's
// arguments; the benchmarks of both homes alternate, so each pair shares
// the machine's load. Work that grows with the registered projects shows
// in the ratios; the *Cpu* benchmarks measure the serving process's CPU
// time per request instead of the wall time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "interactive_testing.hpp"
#include "large_home.hpp"
#include "projects/project.hpp"
#include "serve_support.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::size_t kDeliveries = 20;
constexpr std::size_t kMoreProjects = 980;

// One home, its tmux server and the program serving it.
struct ServedHome {
  std::unique_ptr<bench::BenchHome> home;
  std::unique_ptr<testing::PrivateTmux> tmux;
  std::unique_ptr<bench::ServeProgram> server;
};

ServedHome served_home(std::size_t more_projects) {
  ServedHome s;
  s.home = std::make_unique<bench::BenchHome>("project-scale-");
  const fs::path& home = s.home->path;
  auto made = fixtures::fill_large_home(home, {.deliveries = kDeliveries});
  if (!made) {
    std::fprintf(stderr, "maison de banc : %s\n", made.error().c_str());
    std::abort();
  }
  for (std::size_t i = 0; i < more_projects; ++i) {
    const fs::path folder = home / "registered" / fmt::format("projet-{:04}", i);
    fs::create_directories(folder);
    ProjectProfile p{.id = fmt::format("projet-{:04}", i), .name = fmt::format("Projet {:04}", i), .kind = "site",
                     .local_path = folder.string()};
    if (auto saved = project_save(home, p); !saved) {
      std::fprintf(stderr, "projet : %s\n", saved.error().c_str());
      std::abort();
    }
  }
  // Its socket variable names this home's server for the program started
  // next; the variable goes back when the server ends.
  s.tmux = std::make_unique<testing::PrivateTmux>();
  for (int i = 0; i < 17; ++i) s.tmux->start(fmt::format("veille-{}", i), s.tmux->make_folder("veille"), {"sleep 86400"});
  const auto first = projects_find(home, made->delivery_projects.at(0));
  const auto second = projects_find(home, made->delivery_projects.at(1));
  if (!first || !second) std::abort();
  const auto fable = s.tmux->start_client("travail-fable", "claude", home / made->workshop_project, {"--model", "opus"});
  const auto codex = s.tmux->start_client("travail-codex", "codex", first->local_path, {"--model", "gpt-5.1-codex"});
  const auto grok = s.tmux->start_client("travail-grok", "grok", second->local_path);
  s.tmux->wait_for(fable, "? for shortcuts");
  s.tmux->wait_for(codex, "? for shortcuts");
  s.tmux->wait_for(grok, "grok");
  ::setenv("CORVANE_HERMES_BIN", (home / "no-hermes").c_str(), 1);
  ::setenv("CORVANE_DESKTOP_RELAY_DIR", (home / "no-desk").c_str(), 1);
  s.server = std::make_unique<bench::ServeProgram>(home);
  return s;
}

const ServedHome& small_home() {
  static const ServedHome home = served_home(0);
  return home;
}

const ServedHome& large_home() {
  static const ServedHome home = served_home(kMoreProjects);
  return home;
}

void over_http(benchmark::State& state, const ServedHome& s, const std::string& command,
               const Json& args = Json::object(), bench::PollTime time = bench::PollTime::Wall) {
  if (!fs::exists(bench::corvane_program())) return state.SkipWithError("build/desktop/corvane absent");
  if (!s.server->child) return state.SkipWithError("corvane serve n'a pas démarré");
  // Two answers outside the loop: the first pays what a process looks up
  // once, the second is the first poll that finds the panes it knows.
  bench::poll_over_http(state, *s.server, command, args, 2, time);
}

const Json kReadinessArgs = Json{{"projectId", "atelier"}, {"agents", nullptr}};

// Both homes are made before the first measure, so neither is filled while
// the other is measured.
void both_homes() {
  small_home();
  large_home();
}

// Each command on each home, by wall time, then by the serving process's
// CPU time per request (the measure of the ratios above: the wall time also
// holds the client's and tmux's share); the two homes of a command follow
// each other, so each pair shares the machine's load.
struct Polled {
  const char* name;
  const char* command;
  Json args;
};

[[maybe_unused]] const bool registered = [] {
  const Polled polled[] = {
      {"Readiness", "operator_project_readiness", kReadinessArgs},
      {"Recovery", "orch_recovery_status", Json::object()},
      {"Snapshot", "diagnostic_snapshot", Json::object()},
  };
  for (const auto time : {bench::PollTime::Wall, bench::PollTime::ServerCpu}) {
    const bool cpu = time == bench::PollTime::ServerCpu;
    for (const auto& p : polled) {
      for (const bool large : {false, true}) {
        const std::string name =
            fmt::format("BM_{}{}{}", p.name, cpu ? "Cpu" : "", large ? "ThousandProjects" : "TwentyTwoProjects");
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [p, large, time](benchmark::State& state) {
          both_homes();
          over_http(state, large ? large_home() : small_home(), p.command, p.args, time);
        });
        (cpu ? b->UseManualTime() : b->UseRealTime())->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
