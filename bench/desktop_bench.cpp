// modules: platform
// Invoke round trips per second through the desktop shell's front ends, on
// the built program (build/desktop/corvane beside build/bench):
//   headless  one `corvane invoke app_identity` process per round trip
//   loopback  one POST to a running `corvane serve` per round trip, on one
//             kept-alive connection
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "serve_support.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

const fs::path& bench_home() {
  static const fs::path home = [] {
    auto dir = fs::temp_directory_path() / ("corvane-bench-" + random_hex(6));
    fs::create_directories(dir);
    return dir;
  }();
  return home;
}

void BM_HeadlessInvoke(benchmark::State& state) {
  const auto program = bench::corvane_program();
  if (!fs::exists(program)) return state.SkipWithError("build/desktop/corvane absent");
  const auto command =
      Command(program.string()).arg("invoke").arg("app_identity").set_env("CORVANE_HOME", bench_home().string());
  for (auto _ : state) {
    auto child = Child::spawn(command, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!child) return state.SkipWithError("lancement impossible");
    int fd = child->take_stdout();
    char buf[1024];
    std::size_t answered = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answered += static_cast<std::size_t>(n);
    ::close(fd);
    auto status = child->wait();
    if (!status || *status != 0 || answered == 0) return state.SkipWithError("invoke a échoué");
  }
  state.counters["invokes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeadlessInvoke)->UseRealTime()->Unit(benchmark::kMillisecond);

// One `corvane serve` for the whole run.
bench::ServeProgram& server() {
  static bench::ServeProgram s(bench_home());
  return s;
}

void BM_LoopbackInvoke(benchmark::State& state) {
  if (!fs::exists(bench::corvane_program())) return state.SkipWithError("build/desktop/corvane absent");
  auto& s = server();
  if (!s.child) return state.SkipWithError("corvane serve n'a pas démarré");
  int fd = bench::connect_to(s.port);
  if (fd < 0) return state.SkipWithError("connexion refusée");
  const std::string request = bench::invoke_request(s, "app_identity");
  std::string buffer;
  for (auto _ : state) {
    if (!bench::round_trip(fd, request, buffer)) {
      ::close(fd);
      return state.SkipWithError("réponse invalide");
    }
  }
  ::close(fd);
  state.counters["invokes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackInvoke)->UseRealTime();

}  // namespace
