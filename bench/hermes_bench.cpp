// modules: agent hermes hermes_acp
// libs: corvane_hermes_testing
// ratio: BM_FrameReader64MiB / BM_LineSplit64MiB
// ratio: BM_OneShotFlood50MB / BM_DoubleToDevNull50MB
// Each measured case sits beside its baseline, run in the same program:
//   BM_FrameReader64MiB      vs BM_LineSplit64MiB       (same bytes, same pipe feed)
//   BM_OneShotFlood50MB      vs BM_DoubleToDevNull50MB  (same double, same flood)
//   BM_AnswerOfOneByteChunks vs BM_AnswerInOneChunk     (same 262,144 answer bytes)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/channel.hpp"
#include "hermes/run.hpp"
#include "hermes_acp/consult.hpp"
#include "hermes_acp/transport.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kFeedBytes = 64u << 20;

// 64 MiB of protocol notifications, each line exactly 1 KiB with its line feed.
const std::string& frames() {
  static const std::string feed = [] {
    const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")";
    const std::string tail = "\"}}\n";
    const std::string line = head + std::string(kFrameBytes - head.size() - tail.size(), 'a') + tail;
    std::string all;
    all.reserve(kFeedBytes);
    while (all.size() < kFeedBytes) all += line;
    return all;
  }();
  return feed;
}

// A pipe fed with the whole feed from a thread; the read end is returned.
struct Feed {
  int read_fd = -1;
  std::thread writer;
  Feed() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd = fds[0];
    writer = std::thread([fd = fds[1]] {
      std::string_view rest = frames();
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Feed() { writer.join(); }
};

void BM_FrameReader64MiB(benchmark::State& state) {
  for (auto _ : state) {
    Feed feed;
    auto [sender, receiver] = make_channel<AcpFrame>();
    std::thread reader(acp_frame_reader, std::make_shared<AcpOutputEnd>(feed.read_fd),
                       std::move(sender));
    std::size_t count = 0;
    std::optional<AcpFrame> item;
    while (receiver.recv(item) == RecvStatus::Message) {
      if (*item) ++count;
      item.reset();
    }
    reader.join();
    if (count != kFeedBytes / kFrameBytes) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFeedBytes));
}
BENCHMARK(BM_FrameReader64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineSplit64MiB(benchmark::State& state) {
  for (auto _ : state) {
    Feed feed;
    char buffer[8192];
    std::string line;
    std::size_t count = 0;
    for (;;) {
      const ssize_t n = ::read(feed.read_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
        line.append(chunk.substr(0, end));
        benchmark::DoNotOptimize(line.data());
        line.clear();
        ++count;
        chunk.remove_prefix(end + 1);
      }
      line.append(chunk);
    }
    ::close(feed.read_fd);
    if (count != kFeedBytes / kFrameBytes) state.SkipWithError("lines lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFeedBytes));
}
BENCHMARK(BM_LineSplit64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hermes double scripted to flood 50 MB on its version check.
struct FloodingDouble {
  fs::path dir;
  Command command;
  FloodingDouble() {
    dir = make_private_temp_dir(fs::temp_directory_path(), "corvane-hermes-bench-").value();
    std::string script = R"({"version":{"flood_stdout":50000000}})";
    if (!write_file_whole(dir / "script.json", script)) std::abort();
    ::setenv("HERMES_DOUBLE_DIR", dir.c_str(), 1);
    command = Command(CORVANE_HERMES_DOUBLE);
    command.arg("--version");
  }
  ~FloodingDouble() {
    ::unsetenv("HERMES_DOUBLE_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_OneShotFlood50MB(benchmark::State& state) {
  FloodingDouble hermes;
  for (auto _ : state) {
    auto run = hermes_run_once(hermes.command, std::chrono::seconds(60));
    if (!run || run->stdout_text.size() != kHermesOneShotStdoutLimit) {
      state.SkipWithError("one-shot run failed");
    }
  }
}
BENCHMARK(BM_OneShotFlood50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DoubleToDevNull50MB(benchmark::State& state) {
  FloodingDouble hermes;
  for (auto _ : state) {
    auto child = Child::spawn(hermes.command, SpawnOptions{Stdio::Null, Stdio::Null, Stdio::Null});
    if (!child || !child->wait()) state.SkipWithError("double failed");
  }
}
BENCHMARK(BM_DoubleToDevNull50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A running agent of the double to hand to the update handler (no cancel is
// sent while the answer stays within its bound).
struct IdleAgent {
  AcpWorkspace workspace;
  AcpAgent agent;
  static IdleAgent start() {
    auto workspace = acp_scoped_workspace("bench");
    if (!workspace) std::abort();
    auto agent = acp_agent_start(CORVANE_HERMES_DOUBLE, std::nullopt, workspace->path());
    if (!agent) std::abort();
    return IdleAgent{std::move(*workspace), std::move(*agent)};
  }
  ~IdleAgent() { acp_agent_stop(agent); }
};

Json chunk_update(std::string text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "s"},
            {"update", {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", std::move(text)}}}}}}}};
}

void apply_updates(benchmark::State& state, const Json& update, std::size_t times) {
  IdleAgent idle = IdleAgent::start();
  for (auto _ : state) {
    AcpPromptTurn turn;
    for (std::size_t i = 0; i < times; ++i) {
      if (!hermes_acp_on_session_update(update, "s", turn, idle.agent)) state.SkipWithError("refused");
    }
    if (turn.text.size() != kAcpAnswerMaxBytes) state.SkipWithError("answer lost");
    benchmark::DoNotOptimize(turn.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAcpAnswerMaxBytes));
}

void BM_AnswerOfOneByteChunks(benchmark::State& state) {
  apply_updates(state, chunk_update("x"), kAcpAnswerMaxBytes);
}
BENCHMARK(BM_AnswerOfOneByteChunks)->Unit(benchmark::kMillisecond);

void BM_AnswerInOneChunk(benchmark::State& state) {
  apply_updates(state, chunk_update(std::string(kAcpAnswerMaxBytes, 'x')), 1);
}
BENCHMARK(BM_AnswerInOneChunk)->Unit(benchmark::kMillisecond);

}  // namespace
