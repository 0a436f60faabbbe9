// modules: platform
// Invoke round trips per second through the desktop shell's front ends, on
// the built program (build/desktop/corvane beside build/bench):
//   headless  one `corvane invoke app_identity` process per round trip
//   loopback  one POST to a running `corvane serve` per round trip, on one
//             kept-alive connection
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

fs::path corvane_program() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "desktop" / "corvane";
}

const fs::path& bench_home() {
  static const fs::path home = [] {
    auto dir = fs::temp_directory_path() / ("corvane-bench-" + random_hex(6));
    fs::create_directories(dir);
    return dir;
  }();
  return home;
}

void BM_HeadlessInvoke(benchmark::State& state) {
  const auto program = corvane_program();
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
struct Server {
  std::optional<Child> child;
  int port = 0;
  std::string token;
};

Server& server() {
  static Server s = [] {
    Server out;
    auto spawned = Child::spawn(Command(corvane_program().string())
                                    .arg("serve")
                                    .arg("--port")
                                    .arg("0")
                                    .set_env("CORVANE_HOME", bench_home().string()),
                                {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!spawned) return out;
    int fd = spawned->take_stdout();
    std::string printed;
    std::smatch m;
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/)");
    char buf[512];
    while (!std::regex_search(printed, m, address)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      printed.append(buf, static_cast<std::size_t>(n));
    }
    out.port = std::stoi(m[1]);
    out.token = m[2];
    out.child.emplace(std::move(*spawned));
    return out;
  }();
  return s;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its whole response (by Content-Length).
bool round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  std::size_t need = std::string::npos;
  char chunk[4096];
  for (;;) {
    if (need == std::string::npos) {
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > end) return false;
        need = end + 4 + std::stoul(buffer.substr(at + 16));
      }
    }
    if (need != std::string::npos && buffer.size() >= need) return buffer.compare(9, 3, "200") == 0;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_LoopbackInvoke(benchmark::State& state) {
  if (!fs::exists(corvane_program())) return state.SkipWithError("build/desktop/corvane absent");
  auto& s = server();
  if (!s.child) return state.SkipWithError("corvane serve n'a pas démarré");
  int fd = connect_to(s.port);
  if (fd < 0) return state.SkipWithError("connexion refusée");
  const std::string body = R"({"command":"app_identity","args":{}})";
  const std::string request = "POST /" + s.token + "/__corvane/invoke HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(s.port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string buffer;
  for (auto _ : state) {
    if (!round_trip(fd, request, buffer)) {
      ::close(fd);
      return state.SkipWithError("réponse invalide");
    }
  }
  ::close(fd);
  state.counters["invokes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackInvoke)->UseRealTime();

}  // namespace
