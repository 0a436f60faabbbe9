#pragma once
// A `corvane serve` of the built program (build/desktop/corvane beside
// build/bench) and invokes sent to it as the page sends them: one POST per
// command on one kept-alive loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace corvane::bench {

inline std::filesystem::path corvane_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "desktop" / "corvane";
}

// One `corvane serve` on a free port, with this process's environment and
// CORVANE_HOME set to `home`; ended with the object.
struct ServeProgram {
  std::optional<Child> child;
  int port = 0;
  std::string token;
  int out_fd = -1;  // kept open: the server may still print

  explicit ServeProgram(const std::filesystem::path& home) {
    auto spawned = Child::spawn(
        Command(corvane_program().string()).arg("serve").arg("--port").arg("0").set_env("CORVANE_HOME", home.string()),
        {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Null});
    if (!spawned) return;
    out_fd = spawned->take_stdout();
    std::string printed;
    std::smatch m;
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/)");
    char buf[512];
    while (!std::regex_search(printed, m, address)) {
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n <= 0) return;
      printed.append(buf, static_cast<std::size_t>(n));
    }
    port = std::stoi(m[1]);
    token = m[2];
    child.emplace(std::move(*spawned));
  }
  ServeProgram(const ServeProgram&) = delete;
  ServeProgram& operator=(const ServeProgram&) = delete;
  ~ServeProgram() {
    child.reset();
    if (out_fd >= 0) ::close(out_fd);
  }
};

// A loopback connection to the server's port; -1 when refused.
inline int connect_to(int port) {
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

// The POST of one invoke, as the page's fetch sends it.
inline std::string invoke_request(const ServeProgram& server, const std::string& command,
                                  const Json& args = Json::object()) {
  const std::string body = json_compact(Json{{"command", command}, {"args", args}});
  return "POST /" + server.token + "/__corvane/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one request and reads its whole response (by Content-Length) into
// `buffer`; true for a 200.
inline bool round_trip(int fd, const std::string& request, std::string& buffer) {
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

// The body of a response read by round_trip.
inline std::string_view response_body(const std::string& buffer) {
  const auto end = buffer.find("\r\n\r\n");
  return end == std::string::npos ? std::string_view() : std::string_view(buffer).substr(end + 4);
}

// What a poll's time is: the wall time the page waits (real time), or the
// CPU time the serving process spends on it, all its threads together
// (manual time: register the benchmark with UseManualTime).
enum class PollTime { Wall, ServerCpu };

// The CPU time `pid` has spent so far, in seconds; negative when it cannot
// be read.
inline double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Times one command polled over one kept-alive connection, as the page
// polls it. `warmups` answers come first, outside the loop, each checked.
inline void poll_over_http(benchmark::State& state, const ServeProgram& server, const std::string& command,
                           const Json& args = Json::object(), int warmups = 1, PollTime time = PollTime::Wall) {
  const int fd = connect_to(server.port);
  if (fd < 0) return state.SkipWithError("connexion refusée");
  const std::string request = invoke_request(server, command, args);
  std::string buffer;
  for (int i = 0; i < warmups; ++i) {
    if (!round_trip(fd, request, buffer) || !response_body(buffer).starts_with("{\"ok\"")) {
      std::fprintf(stderr, "%s : %s\n", command.c_str(), buffer.c_str());
      ::close(fd);
      return state.SkipWithError("réponse invalide");
    }
  }
  const pid_t pid = server.child ? server.child->pid() : -1;
  for (auto _ : state) {
    const double before = time == PollTime::ServerCpu ? process_cpu_seconds(pid) : 0;
    if (!round_trip(fd, request, buffer)) {
      ::close(fd);
      return state.SkipWithError("réponse invalide");
    }
    if (time == PollTime::ServerCpu) {
      const double after = process_cpu_seconds(pid);
      if (before < 0 || after < 0) {
        ::close(fd);
        return state.SkipWithError("temps processeur du serveur illisible");
      }
      state.SetIterationTime(after - before);
    }
  }
  ::close(fd);
}

}  // namespace corvane::bench
