// modules: runner_consult bus
// The consultation run's own cost. A one-agent run (qwen) makes two local
// generations, its contribution and its synthesis; the baseline of the same
// run is those two generations made directly against the same loopback
// server. The counter "x_two_generations" is the ratio of the two.
// The bus wait's scan of an inbox holding 10,000 stale messages, against the
// baseline of one bare `bus_list_inbox` of that inbox ("x_bare_listing").
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bus/bus.hpp"
#include "provider/core/direct.hpp"
#include "runner/consult/bus_wait.hpp"
#include "runner/consult/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;

fs::path make_temp(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A loopback stand-in for Ollama: every request gets one fixed counted
// generation, then the connection closes.
class LoopbackOllama {
 public:
  LoopbackOllama() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackOllama() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  void serve() {
    const std::string body =
        R"({"model":"qwen2.5:latest","response":"Une contribution brève et concrète.","done":true,)"
        R"("prompt_eval_count":12,"eval_count":30})";
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[8192];
      for (;;) {
        const auto head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= head + 4 + length) break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RunHome {
  LoopbackOllama server;
  fs::path home = make_temp("corvane-bench-run-XXXXXX");
  fs::path bus;
  RunHome() {
    ::setenv("OLLAMA_HOST", server.host().c_str(), 1);
    bus = *home_open(home);
  }
  ~RunHome() { fs::remove_all(home); }
};

RunHome& run_home() {
  static RunHome h;
  return h;
}

void two_generations() {
  for (const char* key : {"m1-qwen", "m1-synth"}) {
    auto g = provider_ollama_direct_contribute("qwen2.5:latest", "prompt", "système", key, 30s, std::nullopt, false);
    if (!g) std::abort();
    benchmark::DoNotOptimize(g->text);
  }
}

void BM_TwoDirectGenerations(benchmark::State& state) {
  run_home();
  for (auto _ : state) two_generations();
}
BENCHMARK(BM_TwoDirectGenerations)->Unit(benchmark::kMicrosecond)->UseRealTime();

// state.range(0): 1 with the run's files (the receipt is flushed to disk),
// 0 without any.
void BM_OneAgentRun(benchmark::State& state) {
  auto& h = run_home();
  const double baseline = bench::best_seconds(two_generations);
  const ConsultationRequest request{"Écris une fonction de tri", {"qwen"}, "", "", 30};
  ConsultationOptions options;
  options.no_files = state.range(0) == 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = runner_run_consultation_arena(h.home, h.bus, request, options);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!got) std::abort();
  }
  state.counters["x_two_generations"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_OneAgentRun)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kStale = 10'000;

struct StaleInbox {
  fs::path home = make_temp("corvane-bench-bus-XXXXXX");
  fs::path bus;
  StaleInbox() {
    bus = *home_open(home);
    for (int i = 0; i < kStale; ++i)
      if (!bus_send(bus, "grok", "chef", fmt::format("re#m{:x}", i), "une ancienne réponse")) std::abort();
  }
  ~StaleInbox() { fs::remove_all(home); }
};

StaleInbox& stale_inbox() {
  static StaleInbox s;
  return s;
}

void BM_BareInboxListing(benchmark::State& state) {
  auto& s = stale_inbox();
  for (auto _ : state) benchmark::DoNotOptimize(bus_list_inbox(s.bus, "chef"));
  state.SetItemsProcessed(state.iterations() * kStale);
}
BENCHMARK(BM_BareInboxListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BusWaitScan(benchmark::State& state) {
  auto& s = stale_inbox();
  const double baseline = bench::best_seconds([&] { benchmark::DoNotOptimize(bus_list_inbox(s.bus, "chef")); });
  RunnerBusWait wait(s.bus, "mfeedface", {"grok"});
  wait.prime();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answers = wait.scan();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!answers || !answers->empty()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kStale);
  state.counters["x_bare_listing"] = total / static_cast<double>(state.iterations()) / baseline;
}
BENCHMARK(BM_BusWaitScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
