// modules: projects
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "projects/project.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// A state home with 1,000 valid profiles, each on its own folder.
struct Fixture {
  fs::path root;
  fs::path home;
  Fixture() {
    // Kept as a std::string because mkdtemp replaces the X's in place and needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    home = root / "home";
    for (int i = 0; i < 1000; ++i) {
      const fs::path folder = root / "work" / fmt::format("p{:04}", i);
      fs::create_directories(folder);
      ProjectProfile p;
      p.id = fmt::format("project-{:04}", i);
      // 7919 shares no factor with 1000, so the names are all different and out of id order:
      // project-0001 gets 919 and project-0002 gets 838.
      p.name = fmt::format("Projet {} Élan", (i * 7919) % 1000);
      p.kind = "app";
      p.local_path = folder.string();
      p.allowed_paths = {"src", "web/assets"};
      p.gates = {"npm test", "cargo test"};
      p.preferred_agents = {"codex", "fable"};
      p.notes = "notes\navec = signes";
      // A missing profile would shorten the listing, so setup stops at the first failed save.
      if (!project_save(home, p)) std::abort();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_ProjectsList1000(benchmark::State& state) {
  // Static because the library may call this function several times while choosing an iteration
  // count; the 1,000 profiles are written once and removed at exit.
  static Fixture fixture;
  for (auto _ : state) {
    auto list = projects_list(fixture.home);
    if (list.size() != 1000) state.SkipWithError("profils manquants");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ProjectsList1000)->Unit(benchmark::kMillisecond);

}  // namespace
