// modules: pilot_capture pilot_worktree
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "pilot/capture/capture.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// An 800-line capture of a busy client, and the next one: 40 lines scrolled
// away, 40 new ones, some colour escapes.
std::string capture_lines(int first, int count) {
  // A line's text depends only on its number, so two captures share exactly the lines whose
  // numbers are in both ranges.
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += fmt::format("\x1b[32m{:>5}\x1b[0m │ compilation de src/module_{}.cpp … ok\n", i, i);
  }
  return text;
}

void BM_TerminalDelta800Lines(benchmark::State& state) {
  const std::string before = capture_lines(0, 800);
  const std::string after = capture_lines(40, 800);
  for (auto _ : state) benchmark::DoNotOptimize(pilot_terminal_delta(before, after));
}
BENCHMARK(BM_TerminalDelta800Lines);

void BM_TerminalDelta800LinesNoOverlap(benchmark::State& state) {
  const std::string before = capture_lines(0, 800);
  const std::string after = capture_lines(10000, 800);
  for (auto _ : state) benchmark::DoNotOptimize(pilot_terminal_delta(before, after));
}
BENCHMARK(BM_TerminalDelta800LinesNoOverlap);

// The result is dropped; BM_WorktreeChanges1000Dirty counts the dirty files before measuring, so a
// setup that went wrong shows there.
void sh(const fs::path& dir, const std::string& script) {
  Command c("sh");
  c.arg("-c").arg(script);
  c.cwd = dir;
  (void)run_command_with_timeout(std::move(c), std::chrono::seconds(120));
}

// A repository of 1,000 committed files, every one modified since.
struct DirtyRepo {
  fs::path dir;
  DirtyRepo() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    sh(dir, "git init -q . && git config user.name b && git config user.email b@example.org");
    auto write_all = [&](const char* text) {
      for (int i = 0; i < 1000; ++i) {
        // A hundred files to a folder, d0 to d9: file 250 is hors/d2/f250.txt.
        fs::create_directories(dir / fmt::format("hors/d{}", i / 100));
        std::ofstream(dir / fmt::format("hors/d{}/f{}.txt", i / 100, i)) << text << i << '\n'
                                                                        << std::string(2000, 'x');
      }
    };
    // "v1 " and "v2 " have the same length, so the second pass changes each file's content but not
    // its size.
    write_all("v1 ");
    sh(dir, "git add -A && git commit -q -m init");
    // Written after the commit, so the files are tracked and modified rather than untracked.
    write_all("v2 ");
  }
  ~DirtyRepo() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_WorktreeBaseline1000Dirty(benchmark::State& state) {
  DirtyRepo repo;
  // Every change is under hors, so with only src allowed all 1,000 files count as outside the
  // permitted area.
  for (auto _ : state) benchmark::DoNotOptimize(pilot_worktree_baseline(repo.dir, {"src"}));
}
BENCHMARK(BM_WorktreeBaseline1000Dirty)->Unit(benchmark::kMillisecond);

void BM_WorktreeChanges1000Dirty(benchmark::State& state) {
  DirtyRepo repo;
  auto baseline = pilot_worktree_baseline(repo.dir, {"src"});
  // Measuring is worthwhile only if the baseline holds all 1,000 files; fewer would make the
  // comparison cheaper and the time misleading.
  if (!baseline || baseline->outside.size() != 1000) {
    state.SkipWithError(baseline ? fmt::format("{} dirty files", baseline->outside.size()).c_str()
                                 : baseline.error().c_str());
    return;
  }
  for (auto _ : state) {
    // Nothing is written after the baseline, so both calls are timed together on a tree that
    // hasn't changed since, though it is fully dirty.
    benchmark::DoNotOptimize(pilot_worktree_changes(*baseline));
    benchmark::DoNotOptimize(pilot_allowed_area_changed(*baseline));
  }
}
BENCHMARK(BM_WorktreeChanges1000Dirty)->Unit(benchmark::kMillisecond);

}  // namespace
