/*
 * Starts the server as a child process, learns its port and token from what it prints, then turns
 * each command into one HTTP POST on a fresh connection. The constructor returns only once the
 * address is known, so `invoke` can be called straight away. The child and the read end of its
 * output belong to the object until it is destroyed.
 */
#pragma once
// Test-only: a page server (`<program> serve --port 0`) on a state home, as
// a window of the program runs one, until killed; each command is sent over
// its loopback interface as the page sends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace corvane::testing {

// An answer of the page's invoke: the value, or the error text.
struct Invoked {
  bool ok = false;
  Json value;
  // On success the value may be any JSON, so a fixed text stands in and the call can be streamed
  // into a failure message either way.
  std::string error() const { return ok ? "(réussite)" : value.get<std::string>(); }
};

class PageServer {
 public:
  // Without a display: a dialog answers its refusal instead of opening.
  PageServer(const std::filesystem::path& program, const std::filesystem::path& home,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Command command = Command(program.string())
                          .arg("serve")
                          .arg("--port")
                          .arg("0")
                          .set_env("CORVANE_HOME", home.string())
                          .remove_env("DISPLAY")
                          .remove_env("WAYLAND_DISPLAY");
    for (const auto& [key, value] : env) command.set_env(key, value);
    auto child = Child::spawn(command, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Inherit});
    if (!child) throw std::runtime_error("serveur de page : " + child.error().display());
    child_ = std::make_unique<Child>(std::move(*child));
    // Kept open for the object's life: with the read end closed, a later print by the server would
    // hit a broken pipe.
    out_ = child_->take_stdout();
    // "http://127.0.0.1:<port>/<token>/", printed once the start-up has run.
    std::string printed;
    char buf[512];
    // A read may stop in the middle of the address, so the loop also wants the newline after it;
    // otherwise a port such as 41234 could be taken as 41.
    for (std::size_t at; (at = printed.find("http://127.0.0.1:")) == std::string::npos ||
                         printed.find('\n', at) == std::string::npos;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("serveur de page sans adresse : " + printed);
      printed.append(buf, static_cast<std::size_t>(n));
    }
    const std::string rest = printed.substr(printed.find("http://127.0.0.1:") + 17);
    port_ = static_cast<std::uint16_t>(std::stoul(rest));
    const auto slash = rest.find('/');
    token_ = rest.substr(slash + 1, rest.find('/', slash + 1) - slash - 1);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer() {
    kill();
    ::close(out_);
  }
  pid_t pid() const { return child_->pid(); }
  void kill() {
    // Lets a test kill the server early and the destructor call this again; once reaped, the pid
    // may belong to another process.
    if (child_->reaped()) return;
    child_->kill_group();
    (void)child_->wait();
  }

  Invoked invoke(const std::string& command, const Json& args) const {
    const std::string body = Json{{"command", command}, {"args", args}}.dump();
    // "Connection: close" asks the server to end the stream after its answer, which is what ends
    // the receive loop below.
    const std::string request = "POST /" + token_ + "/__corvane/invoke HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port_) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    // A safety net only: an answer is awaited, never timed.
    timeval bound{180, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL turns a connection the server has dropped into a failed expectation instead of
    // a SIGPIPE that would end the test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    EXPECT_NE(head_end, std::string::npos) << answer;
    auto parsed = json_parse_strict(answer.substr(head_end + 4));
    EXPECT_TRUE(parsed && parsed->is_object()) << command << " : " << answer;
    if (!parsed || !parsed->is_object()) return {false, Json("(réponse illisible)")};
    // The key's presence decides, not its value: {"ok": null} is a success whose value is null.
    if (parsed->contains("ok")) return {true, parsed->at("ok")};
    return {false, parsed->value("err", Json("(réponse sans texte)"))};
  }

 private:
  std::unique_ptr<Child> child_;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace corvane::testing
