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
#include "ollama_double_server.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// 10 MB of JSON text in 8 KiB chunks, as a streamed server might send it.
std::string chunked_response(std::size_t total) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(8192, 'a');
  // Whole pieces only, so the body rounds up: 10,000,000 bytes asked gives 1,221 chunks,
  // 10,002,432 bytes.
  for (std::size_t sent = 0; sent < total; sent += piece.size()) {
    // Chunk sizes are hexadecimal: 2000 is 8192, and must change together with `piece`.
    out += "2000\r\n";
    out += piece;
    out += "\r\n";
  }
  // A chunk of size zero ends the body; with a total of 0 it is all that follows the headers.
  out += "0\r\n\r\n";
  return out;
}

void BM_ParseChunked10MB(benchmark::State& state) {
  const std::string raw = chunked_response(10 * 1000 * 1000);
  for (auto _ : state) {
    auto body = ollama_parse_http_response(raw);
    benchmark::DoNotOptimize(body);
  }
  // Counts the raw response, headers and chunk framing included, not just the decoded body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseChunked10MB)->Unit(benchmark::kMillisecond);

void BM_GenerationRoundTrip(benchmark::State& state) {
  BenchOllamaDouble server;
  if (server.host.empty()) {
    state.SkipWithError("double Ollama indisponible");
    return;
  }
  ::setenv("OLLAMA_HOST", server.host.c_str(), 1);
  // Made after OLLAMA_HOST names the double, and outside the loop so that only generation is
  // timed.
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
  // The double still runs here; its destructor stops it and removes the rest of the folder. With
  // `ec`, a failed removal does not throw.
  fs::remove_all(server.dir / "requests", ec);
}
// Real time, because the double answers from another process, whose work this process's CPU time
// would miss.
BENCHMARK(BM_GenerationRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
