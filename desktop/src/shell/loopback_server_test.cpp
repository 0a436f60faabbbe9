#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lib/page_events.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval t{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `until` shows up in what was received, or the peer closes.
  std::string read_until(const std::string& until) {
    while (buffer_.find(until) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }
  // End of stream or reset; a receive timeout means still open.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Whether the server ends the connection, whatever it sends first; gives
  // up only after a minute, as a guard against a hang.
  bool ended_by_peer() {
    for (int i = 0; i < 6; ++i) {
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.set_body("orch_status", [](const CommandArgs&) -> Result<Json> { return Json("prêt"); });
    restart([](LoopbackOptions&) {});
  }
  // A server with the fixture's options, as `adjust` changes them.
  void restart(const std::function<void(LoopbackOptions&)>& adjust) {
    server.reset();
    LoopbackOptions options;
    options.registry = &registry;
    options.runtime = &runtime;
    options.max_header_bytes = 2048;
    options.max_body_bytes = 4096;
    options.max_connections = 4;
    adjust(options);
    auto started = LoopbackServer::start(app_context(embedded_assets()), options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  std::string events() const {
    return "GET " + prefix() + "/__corvane/events HTTP/1.1\r\n" + host() + "\r\n";
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }
  std::string prefix() const { return "/" + server->token(); }
  std::string post(const std::string& body) const {
    return "POST " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  CommandRegistry registry;
  AsyncRuntime runtime;
  std::unique_ptr<LoopbackServer> server;
};

TEST_F(Loopback, KeepsTheConnectionAcrossRequestsAndAnswersInvokes) {
  Connection c(server->port());
  ASSERT_TRUE(c.connected());
  c.send(post(R"({"command":"orch_status"})"));
  EXPECT_NE(c.read_until("\"}").find("{\"ok\":\"prêt\"}"), std::string::npos);
  c.send(post(R"({"command":"Orch_status","args":null})"));
  EXPECT_NE(c.read_until("\"}").find("{\"err\":\"Command Orch_status not found\"}"), std::string::npos);
  c.send("HEAD " + prefix() + "/delivery.js HTTP/1.1\r\n" + host() + "\r\n");
  auto head = c.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/javascript"), std::string::npos);
}

TEST_F(Loopback, RepeatedKeysInTheArgumentsReachTheCommandsReader) {
  registry.set_body("budget_set_declared", [](const CommandArgs&) -> Result<Json> { return Json(nullptr); });
  Connection c(server->port());
  ASSERT_TRUE(c.connected());
  c.send(post(R"({"command":"budget_set_declared","args":{"agent":"a","total":1,"total":2,"spent":0}})"));
  const std::string answer = c.read_until("\"}");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"err":"invalid args `total` for command `budget_set_declared`: duplicate field `total`"})"),
            std::string::npos)
      << answer;
}

TEST_F(Loopback, ThePageLoadsThePageApiBeforeItsOwnScripts) {
  Connection c(server->port());
  c.send("GET " + prefix() + "/ HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
  auto page = c.read_until("</html>");
  auto api = page.find("<script src=\"" + prefix() + "/__corvane/api.js\"></script>");
  ASSERT_NE(api, std::string::npos);
  auto first_script = page.find("<script", page.find("\r\n\r\n"));
  EXPECT_EQ(first_script, api);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-"),
            std::string::npos);
}

TEST_F(Loopback, RefusesMalformedOversizedAndUnknownRequests) {
  struct Case {
    std::string request;
    std::string status;
  };
  const std::string big_header = "X-Pad: " + std::string(3000, 'x') + "\r\n";
  const Case cases[] = {
      {"GET " + prefix() + "/ HTTP/1.1\r\n" + host() + big_header + "\r\n", "431"},
      {"POST " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() + "Content-Length: 5000\r\n\r\n", "413"},
      {"POST " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() + "\r\n", "411"},
      {"POST " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n", "501"},
      {"GET " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() + "\r\n", "405"},
      {"DELETE " + prefix() + "/ HTTP/1.1\r\n" + host() + "\r\n", "405"},
      {"GET " + prefix() + "/ HTTP/1.1\r\n" + host() + host() + "\r\n", "403"},
      {"GET " + prefix() + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403"},
      {"GET " + prefix() + "/ HTTP/1.1\r\n\r\n", "403"},
      {"GET /" + server->token().substr(1) + "0/ HTTP/1.1\r\n" + host() + "\r\n", "403"},
      {post("{\"args\":{}}"), "400"},
      {post(R"({"command":"orch_status","command":"orch_status"})"), "400"},
      {post("pas du json"), "400"},
      {"GARBAGE\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    Connection conn(server->port());
    conn.send(c.request);
    auto answer = conn.read_until("\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 80) << "\n" << answer;
    EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
  }
}

TEST_F(Loopback, EventStreamsReceiveEachPublishedEventOnce) {
  Connection stream(server->port());
  stream.send("GET " + prefix() + "/__corvane/events HTTP/1.1\r\n" + host() + "\r\n");
  auto opened = stream.read_until(": ouvert\n\n");
  ASSERT_NE(opened.find("Content-Type: text/event-stream"), std::string::npos);
  server->publish("coop:phase", Json("première"));
  server->publish("orch:final", Json("fin"));
  auto events = stream.read_until("\"fin\"}\n\n");
  EXPECT_NE(events.find("data: {\"event\":\"coop:phase\",\"payload\":\"première\"}\n\n"), std::string::npos) << events;
  EXPECT_NE(events.find("data: {\"event\":\"orch:final\",\"payload\":\"fin\"}\n\n"), std::string::npos) << events;
}

// Clients that never send a whole head with the token hold no slot, and the
// deadline is the head's own: bytes trickling in do not extend it.
TEST_F(Loopback, SlowHeadsWithoutTheTokenHoldNoSlot) {
  restart([](LoopbackOptions& o) {
    o.head_timeout = 1s;
    o.max_pending_heads = 16;  // the oldest of the 64 are let go at once
  });
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Connection>(server->port()));
    slow.back()->send("GET / HTTP/1.1\r\n");
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (auto& c : slow) c->send("X");
      std::this_thread::sleep_for(100ms);
    }
  });
  Connection page(server->port());
  page.send(post(R"({"command":"orch_status"})"));
  EXPECT_NE(page.read_until("\"}").find("{\"ok\":\"prêt\"}"), std::string::npos);
  for (auto& c : slow) EXPECT_TRUE(c->ended_by_peer());
  trickling = false;
  trickle.join();
}

// A stream whose client closed gives its slot back at once, not at the next
// probe: with the probe an hour away, later streams still find slots.
TEST_F(Loopback, ClosedStreamsGiveTheirSlotsBackAtOnce) {
  restart([](LoopbackOptions& o) { o.stream_probe_interval = 1h; });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Connection>> streams;
    for (int i = 0; i < 4; ++i) {
      streams.push_back(std::make_unique<Connection>(server->port()));
      streams.back()->send(events());
      ASSERT_NE(streams.back()->read_until(": ouvert\n\n").find(": ouvert"), std::string::npos) << round;
    }
  }
  Connection page(server->port());
  page.send(post(R"({"command":"orch_status"})"));
  EXPECT_NE(page.read_until("\"}").find("{\"ok\":\"prêt\"}"), std::string::npos);
}

// More invokes at once than slots: they wait their turn and all are answered.
TEST_F(Loopback, BurstsWaitForASlot) {
  registry.set_body("runtime_status", [](const CommandArgs&) -> Result<Json> { return Json("prêt"); });
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&] {
      Connection c(server->port());
      c.send(post(R"({"command":"runtime_status"})"));
      if (c.read_until("\"}").find("{\"ok\":\"prêt\"}") != std::string::npos) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 200);
}

// Past the waiting line a request is refused; those in line are answered once
// a slot frees.
TEST_F(Loopback, TheWaitingLineIsBounded) {
  restart([](LoopbackOptions& o) {
    o.max_connections = 1;
    o.max_waiting = 2;
  });
  auto stream = std::make_unique<Connection>(server->port());
  stream->send(events());
  ASSERT_NE(stream->read_until(": ouvert\n\n").find(": ouvert"), std::string::npos);
  std::vector<std::unique_ptr<Connection>> invokes;
  std::vector<pollfd> fds;
  for (int i = 0; i < 3; ++i) {
    invokes.push_back(std::make_unique<Connection>(server->port()));
    invokes.back()->send(post(R"({"command":"orch_status"})"));
    fds.push_back({invokes.back()->fd(), POLLIN, 0});
  }
  // The one turned away hears so while the slot is still held.
  ASSERT_EQ(::poll(fds.data(), fds.size(), 60000), 1);
  std::size_t refused = 0;
  while (!(fds[refused].revents & POLLIN)) ++refused;
  EXPECT_NE(invokes[refused]->read_until("connexions").find("503 Service Unavailable"), std::string::npos);
  stream.reset();
  for (std::size_t i = 0; i < invokes.size(); ++i) {
    if (i == refused) continue;
    EXPECT_NE(invokes[i]->read_until("\"}").find("{\"ok\":\"prêt\"}"), std::string::npos) << i;
  }
}

TEST_F(Loopback, StopEndsOpenStreamsIdleAndWaitingConnections) {
  restart([](LoopbackOptions& o) { o.max_connections = 1; });
  Connection stream(server->port());
  stream.send(events());
  stream.read_until(": ouvert\n\n");
  Connection idle(server->port());
  Connection waiting(server->port());
  waiting.send(post(R"({"command":"orch_status"})"));
  auto started = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(stream.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(waiting.closed_by_peer());
}

}  // namespace
}  // namespace corvane
