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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/page_events.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class Connection {
 public:
  // `receive_buffer`: what the system may hold for this client when it does
  // not read (0: the system's own).
  explicit Connection(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  // Whether all the bytes went.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `until` shows up in what was received, or the peer closes;
  // gives up only after a minute without a byte, as a guard against a hang.
  std::string read_until(const std::string& until) {
    int waits = 0;
    while (buffer_.find(until) == std::string::npos) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++waits < 6) continue;
      if (n <= 0) break;
      waits = 0;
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
    std::string ignored;
    return ended_by_peer(ignored);
  }
  // The same, with what it sent before the end.
  bool ended_by_peer(std::string& received) {
    received.swap(buffer_);
    for (int i = 0; i < 6; ++i) {
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Sends a byte to each of its connections every 100 ms, until it ends.
class Trickler {
 public:
  Trickler(std::vector<Connection*> to, std::string byte)
      : thread_([this, to = std::move(to), byte = std::move(byte)] {
          while (on_) {
            for (Connection* c : to) c->send(byte);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~Trickler() {
    on_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> on_ = true;
  std::thread thread_;
};

// Holds the commands that reach it until it opens; lets the test wait until
// they are there.
class Gate {
 public:
  ~Gate() {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ == 0; });
  }
  CommandBody body() {
    return [this](const CommandArgs&) -> Result<Json> {
      std::unique_lock lock(mutex_);
      ++inside_;
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --inside_;
      changed_.notify_all();
      return Json("passé");
    };
  }
  // Whether `count` commands came, within a minute (a guard against a hang).
  bool arrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return arrived_ >= count; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int arrived_ = 0;
  bool open_ = false;
};

// An invoke of `command` whose body is `size` bytes long, padded with an
// argument the command reads (run_task's task) or one it does not.
std::string sized(const std::string& command, std::size_t size) {
  const std::string key = command == "run_task" ? "task" : "pad";
  const std::string frame = R"({"command":")" + command + R"(","args":{")" + key + R"(":""}})";
  return frame.substr(0, frame.size() - 3) + std::string(size - frame.size(), 'x') + frame.substr(frame.size() - 3);
}

// An invoke of `command` whose arguments hold `count` empty texts.
std::string many_values(const std::string& command, std::size_t count) {
  std::string texts;
  for (std::size_t i = 0; i < count; ++i) texts += i ? ",\"\"" : "\"\"";
  return R"({"command":")" + command + R"(","args":{"pad":[)" + texts + "]}}";
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.set_body("orch_status", [](const CommandArgs&) -> Result<Json> { return Json("prêt"); });
    // An asynchronous command: it holds its slot and its body's room, not an
    // invoke thread, until the gate opens.
    registry.set_body("run_task", gate.body());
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
    options.max_invokes = 4;
    adjust(options);
    auto started = LoopbackServer::start(app_context(embedded_assets()), options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  // `count` connections, each having sent what `first` gives for its rank.
  std::vector<std::unique_ptr<Connection>> connections(int count, const std::function<std::string(int)>& first) const {
    std::vector<std::unique_ptr<Connection>> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(std::make_unique<Connection>(server->port()));
      out.back()->send(first(i));
    }
    return out;
  }
  static std::vector<Connection*> pointers(const std::vector<std::unique_ptr<Connection>>& connections) {
    std::vector<Connection*> out;
    for (const auto& c : connections) out.push_back(c.get());
    return out;
  }
  // Whether an invoke of the page, on a connection of its own, is answered.
  bool page_is_answered() const {
    Connection page(server->port());
    page.send(post(R"({"command":"orch_status"})"));
    return page.read_until("\"}").find("{\"ok\":\"prêt\"}") != std::string::npos;
  }
  std::string events() const {
    return "GET " + prefix() + "/__corvane/events HTTP/1.1\r\n" + host() + "\r\n";
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n"; }
  std::string prefix() const { return "/" + server->token(); }
  std::string post(const std::string& body) const { return post_head(body.size()) + body; }
  std::string post_head(std::size_t length) const {
    return "POST " + prefix() + "/__corvane/invoke HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  CommandRegistry registry;
  AsyncRuntime runtime;
  std::unique_ptr<LoopbackServer> server;
  Gate gate;  // opened first at the end, so that the commands it holds end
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
    // The client ends its side once the request is sent, and still reads.
    bool half_close = false;
    std::string says;  // the answer's text, when it matters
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
      // Cut short: a body, a head, the first line of a head.
      {post_head(100) + sized("orch_status", 100).substr(0, 26), "400", true, "corps de la requête incomplet"},
      {"GET " + prefix() + "/ HTTP/1.1\r\n" + host(), "400", true, "requête incomplète"},
      {"POST " + prefix() + "/__corvane/inv", "400", true, "requête incomplète"},
  };
  for (const auto& c : cases) {
    Connection conn(server->port());
    conn.send(c.request);
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    auto answer = conn.read_until(c.says.empty() ? "\r\n\r\n" : "\r\n\r\n" + c.says);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 80) << "\n" << answer;
    EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos);
    EXPECT_NE(answer.find("\r\n\r\n" + c.says), std::string::npos) << c.request.substr(0, 80) << "\n" << answer;
    if (c.half_close) {
      EXPECT_TRUE(conn.ended_by_peer()) << c.request.substr(0, 80);
    }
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
  const auto slow = connections(64, [](int) { return "GET / HTTP/1.1\r\n"; });
  Trickler trickle(pointers(slow), "X");
  EXPECT_TRUE(page_is_answered());
  for (auto& c : slow) EXPECT_TRUE(c->ended_by_peer());
}

// A stream whose client closed leaves at once, not at the next probe: with
// the probe an hour away, the streams opened in place of closed ones do not
// push out the one still open.
TEST_F(Loopback, ClosedStreamsLeaveAtOnce) {
  restart([](LoopbackOptions& o) {
    o.stream_probe_interval = 1h;
    o.max_streams = 4;
  });
  Connection kept(server->port());
  kept.send(events());
  ASSERT_NE(kept.read_until(": ouvert\n\n").find(": ouvert"), std::string::npos);
  std::vector<std::unique_ptr<Connection>> streams;
  for (int round = 0; round < 3; ++round) {
    streams.clear();
    for (int i = 0; i < 3; ++i) {
      streams.push_back(std::make_unique<Connection>(server->port()));
      streams.back()->send(events());
      ASSERT_NE(streams.back()->read_until(": ouvert\n\n").find(": ouvert"), std::string::npos) << round;
    }
  }
  server->publish("coop:phase", Json("toujours là"));
  EXPECT_NE(kept.read_until("là\"}\n\n").find("toujours là"), std::string::npos);
  for (auto& stream : streams) EXPECT_NE(stream->read_until("là\"}\n\n").find("toujours là"), std::string::npos);
}

// Event streams have a bound of their own: with many open, read or not,
// invokes are answered and a page loaded last gets its stream and its
// events, the oldest streams giving way.
TEST_F(Loopback, ManyEventStreamsLeaveInvokesAnsweredAndANewPageItsEvents) {
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Connection>(server->port()));
    streams.back()->send(events());
    // Half read what they are sent, half never do.
    if (i % 2 == 0) {
      ASSERT_NE(streams.back()->read_until(": ouvert\n\n").find(": ouvert"), std::string::npos) << i;
    }
  }
  server->publish("coop:phase", Json("avant"));
  EXPECT_TRUE(page_is_answered());
  Connection fresh(server->port());
  fresh.send(events());
  ASSERT_NE(fresh.read_until(": ouvert\n\n").find(": ouvert"), std::string::npos);
  server->publish("coop:phase", Json("nouvelle page"));
  EXPECT_NE(fresh.read_until("page\"}\n\n").find("data: {\"event\":\"coop:phase\",\"payload\":\"nouvelle page\"}\n\n"),
            std::string::npos);
  EXPECT_TRUE(streams[0]->ended_by_peer());
  EXPECT_TRUE(streams[1]->ended_by_peer());
}

// A stream whose client stopped reading, a write of it left waiting, gives
// way before the oldest one.
TEST_F(Loopback, AStalledStreamGivesWayBeforeTheOldest) {
  restart([](LoopbackOptions& o) { o.max_streams = 3; });
  Connection oldest(server->port());
  Connection stalled(server->port(), 4096);
  Connection reading(server->port());
  for (Connection* c : {&oldest, &stalled, &reading}) {
    c->send(events());
    ASSERT_NE(c->read_until(": ouvert\n\n").find(": ouvert"), std::string::npos);
  }
  // More than the system holds for a client that does not read.
  server->publish("coop:draft", Json(std::string(600'000, 'x')));
  for (Connection* c : {&oldest, &reading}) EXPECT_NE(c->read_until("x\"}\n\n").find("x\"}\n\n"), std::string::npos);
  Connection fresh(server->port());
  fresh.send(events());
  ASSERT_NE(fresh.read_until(": ouvert\n\n").find(": ouvert"), std::string::npos);
  EXPECT_TRUE(stalled.ended_by_peer());
  server->publish("coop:phase", Json("fin"));
  for (Connection* c : {&oldest, &reading, &fresh}) EXPECT_NE(c->read_until("\"fin\"}\n\n").find("\"fin\""), std::string::npos);
}

// Invokes sending their bodies a byte at a time hold no slot, and those
// announced large cannot take all the room from small ones: the page's
// invoke is answered among them.
TEST_F(Loopback, TricklingBodiesKeepNoInvokeWaiting) {
  restart([](LoopbackOptions& o) {
    o.max_body_bytes = 8 * 1024 * 1024;
    o.body_budget_bytes = 16 * 1024 * 1024;
  });
  // First those announced large enough to fill the budget four at once, then
  // small ones.
  const auto slow = connections(64, [&](int i) { return post_head(i < 32 ? 4 * 1024 * 1024 : 1000) + "{"; });
  Trickler trickle(pointers(slow), " ");
  EXPECT_TRUE(page_is_answered());
}

// A body has one deadline for all of it, however its bytes trickle in, and
// whether they come or wait for room: the client hears 408 before the end
// and the page's invokes go on.
TEST_F(Loopback, ABodyNotWholeByItsDeadlineIsAnswered408) {
  restart([](LoopbackOptions& o) {
    o.body_timeout = 1s;
    o.max_body_bytes = 8 * 1024;
    o.body_budget_bytes = 8 * 1024;
    o.queue_timeout = 1min;
  });
  // One trickling, one still sending and one kept waiting for room behind it.
  Connection trickling(server->port());
  trickling.send(post_head(5000) + "{");
  Connection waiting(server->port());
  waiting.send(post_head(5000) + "{");
  Trickler trickle({&trickling, &waiting}, " ");
  for (Connection* c : {&trickling, &waiting}) {
    std::string received;
    EXPECT_TRUE(c->ended_by_peer(received));
    EXPECT_EQ(received.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("\r\n\r\ndélai dépassé : corps de la requête incomplet"), std::string::npos) << received;
  }
  EXPECT_TRUE(page_is_answered());
}

// What a body may decode to is read from its structure: each value counts,
// texts count by their bytes whatever they hold.
TEST(LoopbackDecodedCost, CountsTheValuesOutsideTexts) {
  const std::string values = many_values("orch_status", 1000);
  const std::string text = sized("orch_status", values.size());
  EXPECT_GT(loopback_decoded_cost(values), 10 * loopback_decoded_cost(text));
  // Commas, brackets, braces and escaped quotes inside a text are its bytes.
  const std::string plain = R"({"a":"xxxxxxxxxxxxxxxxxx"})";
  const std::string busy = R"({"a":"[,{\",\\[,{\\\"[,{"})";
  ASSERT_EQ(plain.size(), busy.size());
  EXPECT_EQ(loopback_decoded_cost(busy), loopback_decoded_cost(plain));
  EXPECT_LT(loopback_decoded_cost(plain), loopback_decoded_cost(R"({"a":["xxxxx","xxxxxx","x"]})"));
  // Past the most an invoke text builds, more values cost only their bytes.
  const std::string most = many_values("orch_status", 100'000);
  const std::string more = many_values("orch_status", 200'000);
  EXPECT_EQ(loopback_decoded_cost(more) - loopback_decoded_cost(most),
            loopback_decoded_cost(std::string(more.size(), ' ')) - loopback_decoded_cost(std::string(most.size(), ' ')));
}

// A body of few bytes that decodes to many values waits for room for them:
// while another invoke holds it, the heavy one is answered 503, a light one
// of the page is run, and the heavy one is run once the room is free.
TEST_F(Loopback, ABodyHeavyOnceDecodedWaitsForItsRoom) {
  const std::string heavy = many_values("orch_status", 20'000);
  restart([&](LoopbackOptions& o) {
    o.max_body_bytes = 64 * 1024;
    o.decoded_budget_bytes = loopback_decoded_cost(heavy);
    o.queue_timeout = 100ms;
  });
  Connection holder(server->port());
  holder.send(post(R"({"command":"run_task","args":{"task":"t"}})"));
  ASSERT_TRUE(gate.arrived(1));
  Connection refused(server->port());
  refused.send(post(heavy));
  const auto answer = refused.read_until("traiter à la fois");
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\nserveur occupé : trop de données à traiter à la fois"), std::string::npos) << answer;
  EXPECT_TRUE(page_is_answered());
  gate.open();
  EXPECT_NE(holder.read_until("\"}").find("{\"ok\":\"passé\"}"), std::string::npos);
  Connection served(server->port());
  served.send(post(heavy));
  EXPECT_NE(served.read_until("\"}").find("{\"ok\":\"prêt\"}"), std::string::npos);
}

// Many bodies heavy once decoded at once, more than the budget runs together:
// each is answered, run or told the server is busy, and the page is answered
// after them.
TEST_F(Loopback, ManyHeavyBodiesAreEachAnswered) {
  const std::string values = many_values("orch_status", 20'000);
  restart([&](LoopbackOptions& o) {
    o.max_body_bytes = 64 * 1024;
    o.decoded_budget_bytes = 3 * loopback_decoded_cost(values);
  });
  const std::string heavy = post(values);
  std::atomic<int> ran = 0;
  std::atomic<int> busy = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      Connection c(server->port());
      c.send(heavy);
      const auto answer = c.read_until("\"}");
      if (answer.find("{\"ok\":\"prêt\"}") != std::string::npos) ++ran;
      if (answer.rfind("HTTP/1.1 503", 0) == 0) ++busy;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ran + busy, 32);
  EXPECT_GT(ran, 0);
  EXPECT_TRUE(page_is_answered());
}

// An invoke waits, in a bounded line, for room for its body in the budget
// or for a slot; past its wait it is answered 503.
struct Holding {
  const char* what;
  std::function<void(LoopbackOptions&)> options;
  std::size_t held_body;  // the size of the invoke that holds the room or the slot
  std::string busy;       // the answer past the wait
};

std::vector<Holding> holdings() {
  return {
      {"room",
       [](LoopbackOptions& o) {
         o.max_body_bytes = 4096;
         o.body_budget_bytes = 4096;
       },
       4096, "serveur occupé : trop de données reçues à la fois"},
      {"decoded room",
       [](LoopbackOptions& o) { o.decoded_budget_bytes = loopback_decoded_cost(sized("run_task", 4096)); }, 4096,
       "serveur occupé : trop de données à traiter à la fois"},
      {"slot", [](LoopbackOptions& o) { o.max_invokes = 1; }, 100, "serveur occupé : trop d'invocations en cours"},
  };
}

// Past the waiting line an invoke is refused at once; those in line are
// answered once the room or the slot frees, and only then.
TEST_F(Loopback, TheWaitingLineIsBounded) {
  for (const auto& h : holdings()) {
    restart([&](LoopbackOptions& o) {
      h.options(o);
      o.max_waiting = 2;
      o.queue_timeout = 1min;
      o.body_timeout = 1min;
    });
    Gate held;
    registry.replace_body_for_tests("run_task", held.body());
    registry.replace_body_for_tests("orch_status", [&held](const CommandArgs&) -> Result<Json> {
      return Json(held.is_open());
    });
    Connection holder(server->port());
    holder.send(post(sized("run_task", h.held_body)));
    ASSERT_TRUE(held.arrived(1)) << h.what;
    std::vector<std::unique_ptr<Connection>> invokes;
    std::vector<pollfd> fds;
    for (int i = 0; i < 3; ++i) {
      invokes.push_back(std::make_unique<Connection>(server->port()));
      invokes.back()->send(post(sized("orch_status", 100)));
      fds.push_back({invokes.back()->fd(), POLLIN, 0});
    }
    // The one turned away hears so while the room or slot is still held.
    ASSERT_EQ(::poll(fds.data(), fds.size(), 60000), 1) << h.what;
    std::size_t refused = 0;
    while (!(fds[refused].revents & POLLIN)) ++refused;
    const auto answer = invokes[refused]->read_until("connexions");
    EXPECT_NE(answer.find("503 Service Unavailable"), std::string::npos) << h.what << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << h.what << answer;
    held.open();
    EXPECT_NE(holder.read_until("\"}").find("{\"ok\":\"passé\"}"), std::string::npos) << h.what;
    for (std::size_t i = 0; i < invokes.size(); ++i) {
      if (i == refused) continue;
      EXPECT_NE(invokes[i]->read_until("}").find("{\"ok\":true}"), std::string::npos) << h.what << i;
    }
  }
}

TEST_F(Loopback, AnInvokeThatFindsNoRoomOrSlotInTimeIsAnswered503) {
  for (const auto& h : holdings()) {
    restart([&](LoopbackOptions& o) {
      h.options(o);
      o.queue_timeout = 100ms;
    });
    Gate held;
    registry.replace_body_for_tests("run_task", held.body());
    Connection holder(server->port());
    holder.send(post(sized("run_task", h.held_body)));
    ASSERT_TRUE(held.arrived(1)) << h.what;
    Connection waiting(server->port());
    waiting.send(post(sized("orch_status", 100)));
    const auto answer = waiting.read_until(h.busy);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << h.what << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << h.what << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + h.busy), std::string::npos) << h.what << answer;
    EXPECT_TRUE(waiting.ended_by_peer()) << h.what;
    held.open();
    EXPECT_NE(holder.read_until("\"}").find("{\"ok\":\"passé\"}"), std::string::npos) << h.what;
  }
}

// A client still sending the body it was refused hears its answer: the
// server reads the rest and drops it instead of resetting the connection.
TEST_F(Loopback, ARefusedBodyIsReadSoItsAnswerArrives) {
  struct Case {
    const char* what;
    std::function<void(LoopbackOptions&)> options;
    std::string status;
  };
  const Case cases[] = {
      {"too large", [](LoopbackOptions&) {}, "413"},
      {"no room",
       [](LoopbackOptions& o) {
         o.body_budget_bytes = 4096;
         o.queue_timeout = 100ms;
       },
       "503"},
  };
  // More than the system holds for a server that does not read.
  const std::size_t size = 8 * 1024 * 1024;
  for (const auto& c : cases) {
    restart([&](LoopbackOptions& o) {
      c.options(o);
      o.max_body_bytes = c.status == "413" ? 4096 : size;
      o.body_timeout = 1min;  // how long a refused body is drained
    });
    Gate held;
    registry.replace_body_for_tests("run_task", held.body());
    Connection holder(server->port());
    holder.send(post(sized("run_task", 4096)));
    ASSERT_TRUE(held.arrived(1)) << c.what;
    Connection client(server->port());
    bool sent = false;
    std::thread sender([&] { sent = client.send(post(sized("orch_status", size))); });
    const auto answer = client.read_until("\r\n\r\n");
    sender.join();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.what << answer;
    EXPECT_TRUE(sent) << c.what;
  }
}

// More large bodies at once than the budget holds: they wait for room in
// turn and all are answered.
TEST_F(Loopback, LargeBodiesPastTheBudgetWaitAndAreAllAnswered) {
  restart([](LoopbackOptions& o) {
    o.max_body_bytes = 256 * 1024;
    o.body_budget_bytes = 1024 * 1024;
    o.queue_timeout = 1min;
    o.body_timeout = 1min;  // the body's deadline runs while it waits for room
  });
  const std::string body = post(sized("orch_status", 256 * 1024));
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      Connection c(server->port());
      c.send(body);
      if (c.read_until("\"}").find("{\"ok\":\"prêt\"}") != std::string::npos) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 32);
}

// More invokes at once than slots: they wait their turn and all are answered.
TEST_F(Loopback, BurstsWaitForASlot) {
  restart([](LoopbackOptions& o) { o.queue_timeout = 1min; });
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

TEST_F(Loopback, StopEndsEveryConnectionWhateverItWaitsFor) {
  restart([](LoopbackOptions& o) {
    o.max_invokes = 1;
    o.queue_timeout = 1min;
  });
  Connection stream(server->port());
  stream.send(events());
  stream.read_until(": ouvert\n\n");
  Connection holder(server->port());
  holder.send(post(R"({"command":"run_task","args":{"task":"t"}})"));
  ASSERT_TRUE(gate.arrived(1));
  Connection idle(server->port());
  Connection waiting(server->port());
  waiting.send(post(R"({"command":"orch_status"})"));
  Connection reading(server->port());
  reading.send(post_head(100) + "{");
  auto started = std::chrono::steady_clock::now();
  server->stop();
  // Long before the queue's minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  for (Connection* c : {&stream, &holder, &idle, &waiting, &reading}) EXPECT_TRUE(c->closed_by_peer());
}

}  // namespace
}  // namespace corvane
