// modules: ollama
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ollama/exchange.hpp"
#include "ollama/operations.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// 10 MB of JSON text in 8 KiB chunks, as a streamed server might send it.
std::string chunked_response(std::size_t total) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(8192, 'a');
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    out += "2000\r\n";
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

void BM_ParseChunked10MB(benchmark::State& state) {
  const std::string raw = chunked_response(10 * 1000 * 1000);
  for (auto _ : state) {
    auto body = ollama_parse_http_response(raw);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseChunked10MB)->Unit(benchmark::kMillisecond);

// The Ollama double from testing/doubles, started once for the benchmark.
struct Double {
  fs::path dir;
  std::unique_ptr<Child> child;
  int in_fd = -1;
  std::string host;

  Double() {
    const fs::path script = fs::path(__FILE__).parent_path().parent_path() / "testing" / "doubles" /
                            "ollama" / "ollama_double.py";
    dir = make_private_temp_dir(fs::temp_directory_path(), "corvane-ollama-bench-").value();
    Command cmd(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    cmd.arg(script.string()).arg("--dir").arg(dir.string());
    child = std::make_unique<Child>(
        Child::spawn(cmd, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Inherit}).value());
    in_fd = child->take_stdin();
    const int out = child->take_stdout();
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[128];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    if (line.starts_with("PORT ")) host = "127.0.0.1:" + line.substr(5, line.find('\n') - 5);
  }
  ~Double() {
    ::close(in_fd);
    child->kill_group();
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_GenerationRoundTrip(benchmark::State& state) {
  Double server;
  if (server.host.empty()) {
    state.SkipWithError("double Ollama indisponible");
    return;
  }
  ::setenv("OLLAMA_HOST", server.host.c_str(), 1);
  const auto endpoint = ollama_endpoint("qwen2.5:latest");
  for (auto _ : state) {
    auto g = ollama_generate_counted(endpoint, "Dis bonjour.", "");
    if (!g) {
      state.SkipWithError(g.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(g);
  }
  // The requests the double recorded are not needed.
  std::error_code ec;
  fs::remove_all(server.dir / "requests", ec);
}
BENCHMARK(BM_GenerationRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
