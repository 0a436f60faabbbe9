#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/dispatch.hpp"
#include "lib/invoke.hpp"
#include "lib/page_events.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "shell/assets.hpp"

namespace corvane {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kApiPath = "/__corvane/api.js";
constexpr std::string_view kInvokePath = "/__corvane/invoke";
constexpr std::string_view kEventsPath = "/__corvane/events";
// Events not yet taken by a stream's client; past it the client is let go
// (the page's event source opens a new stream).
constexpr std::size_t kMaxStreamBacklog = 1024 * 1024;
// What the system may hold for a stream beyond its backlog (it doubles it):
// without it a client that stopped reading would sink megabytes before its
// writes showed it stalled.
constexpr int kStreamSendBuffer = 64 * 1024;
// Bodies this small (every body the page sends) may use the last eighth of
// each budget, which larger ones leave free: bodies announced large and
// sent slowly, or decoding to much, never keep the page's own invokes out.
constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// What one value read from a body may cost, and each byte (a text's own),
// from the parse to the command's answer: the document, the records the
// command reads from it and builds again, their texts' copies.
constexpr std::size_t kDecodedValueBytes = 320;
constexpr std::size_t kDecodedByteBytes = 4;

using Request = http::request<http::string_body>;

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> extra;
  bool close = false;
};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Headers every answer carries: nothing cached, nothing sniffed, no referrer
// leaking the token, no framing by another page.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n";

std::string response_text(const Response& r, bool head_only) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}", r.status,
                                reason_phrase(r.status), r.content_type, r.body.size(), kCommonHeaders);
  for (const auto& [k, v] : r.extra) out += k + ": " + v + "\r\n";
  out += r.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!head_only) out += r.body;
  return out;
}

Response text_response(int status, std::string body, bool close = false) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.close = close;
  return r;
}

// The server is full for now: the client may try again in a moment.
Response busy_response(std::string body) {
  Response r = text_response(503, std::move(body), true);
  r.extra.emplace_back("Retry-After", "1");
  return r;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool token_matches(std::string_view candidate, const std::string& token) {
  return candidate.size() == token.size() && CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

// The page with the page API loaded first, before any of its own scripts.
std::string with_page_api(std::string html, const std::string& token) {
  const std::string tag = "<script src=\"/" + token + std::string(kApiPath) + "\"></script>";
  std::string lowered = ascii_lower(html);
  std::size_t at = std::string::npos;
  for (std::string_view open : {"<head", "<html"}) {
    std::size_t p = lowered.find(open);
    if (p != std::string::npos) {
      std::size_t end = lowered.find('>', p);
      if (end != std::string::npos) {
        at = end + 1;
        break;
      }
    }
  }
  if (at == std::string::npos) {
    // No head or html element: after the doctype, if any.
    at = lowered.starts_with("<!doctype") ? lowered.find('>') + 1 : 0;
  }
  html.insert(at, tag);
  return html;
}

std::size_t decoded_cost(std::size_t values, std::size_t bytes) {
  return std::min(values, kMaxInvokeValues) * kDecodedValueBytes + bytes * kDecodedByteBytes;
}

}  // namespace

// Named, since the state of a public class holds its connections.
namespace loopback {
class Connection;

// Counts, as a body's bytes come, the values it may hold: its first one and
// one after each comma, bracket or brace outside a text.
class BodyShape {
 public:
  void feed(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      if (in_text_) {
        if (escaped_) {
          escaped_ = false;
          ++i;
          continue;
        }
        i = bytes.find_first_of("\\\"", i);
        if (i == std::string_view::npos) return;
        escaped_ = bytes[i++] == '\\';
        in_text_ = escaped_;  // a quote ends the text
        continue;
      }
      const char c = bytes[i++];
      if (c == '"') {
        in_text_ = true;
      } else if (c == ',' || c == '[' || c == '{') {
        ++values_;
      }
    }
  }
  std::size_t values() const { return values_ + 1; }

 private:
  std::size_t values_ = 0;
  bool in_text_ = false;
  bool escaped_ = false;
};

// Room in one of the server's budgets, and the invokes waiting for some, in
// arrival order.
struct Budget {
  std::size_t total = 0;
  std::string_view busy;  // the answer past the wait
  std::size_t used = 0;
  std::deque<std::shared_ptr<Connection>> line;
  // Small bodies may use all of it, larger ones seven eighths; an amount
  // larger than that is taken alone.
  bool fits(std::size_t amount, bool small) const {
    const std::size_t limit = small ? total : total - total / 8;
    return used == 0 || used + amount <= limit;
  }
};

// An invoke's body. Its memory is written only as its bytes come: a body
// announced large and sent slowly holds room in the budget, not memory.
struct Body {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view text() const { return {bytes.get(), size}; }
};
}  // namespace loopback
using loopback::Body;
using loopback::BodyShape;
using loopback::Budget;
using loopback::Connection;

std::size_t loopback_decoded_cost(std::string_view body) {
  BodyShape shape;
  shape.feed(body);
  return decoded_cost(shape.values(), body.size());
}

// Every connection lives on one I/O thread, which never blocks: heads,
// static answers, bodies, answers and events are asynchronous there. Only
// the reading and running of an invoke goes to a thread of its own, since a
// synchronous command's body runs on the thread that delivers it.
struct LoopbackServer::State : std::enable_shared_from_this<State> {
  AppContext context;
  LoopbackOptions options;
  AssetService assets{*context.assets};
  std::string token = random_hex(32);
  std::uint16_t port = 0;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  std::thread io_thread;

  // The I/O thread's own.
  std::set<std::shared_ptr<Connection>> open;
  std::deque<std::weak_ptr<Connection>> heads;  // connections still sending their first head, oldest first
  std::vector<std::shared_ptr<Connection>> streams;  // oldest first
  std::uint64_t writes = 0;  // stream writes started, to tell which has waited longest
  unsigned busy = 0;  // slots held
  Budget bodies{options.body_budget_bytes, "serveur occupé : trop de données reçues à la fois"};
  Budget decoded{options.decoded_budget_bytes, "serveur occupé : trop de données à traiter à la fois"};
  // Invokes waiting, in arrival order, for a slot.
  std::deque<std::shared_ptr<Connection>> slot_line;
  // Where the bytes of refused bodies are read to be dropped.
  std::array<char, 64 * 1024> dropped;

  // Shared with the invoke threads and the callers of publish and stop.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  unsigned threads = 0;

  State(const AppContext& c, LoopbackOptions o) : context(c), options(o) {}

  const CommandRegistry& registry() const { return options.registry ? *options.registry : command_registry(); }
  AsyncRuntime& runtime() const { return options.runtime ? *options.runtime : async_runtime(); }

  bool host_allowed(std::string_view host) const {
    std::string h = ascii_lower(host);
    return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  }
  bool origin_allowed(std::string_view origin) const {
    std::string o = ascii_lower(origin);
    return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
  }
  // Who is asking and whether the launch's token opens the path; the route
  // after the token in `path`.
  std::optional<Response> refusal(const Request& req, std::string& path) const;
  Response serve_page(const std::string& path) const;

  // Runs `work` on the I/O thread, unless the server has stopped.
  template <class Work>
  void post(Work&& work) {
    std::lock_guard lock(mutex);
    if (!stopping) net::post(io, std::forward<Work>(work));
  }

  void accept_next();
  void accepted(int fd);
  void open_stream(const std::shared_ptr<Connection>& connection);
  bool lines_full() const {
    return bodies.line.size() + decoded.line.size() + slot_line.size() >= options.max_waiting;
  }
  void want_room(Budget& budget, const std::shared_ptr<Connection>& connection);
  void free_room(Budget& budget, std::size_t amount);
  void want_slot(const std::shared_ptr<Connection>& connection);
  void free_slot();
  void leave_lines(const std::shared_ptr<Connection>& connection) {
    std::erase(bodies.line, connection);
    std::erase(decoded.line, connection);
    std::erase(slot_line, connection);
  }
  void run_invoke(const std::shared_ptr<Connection>& connection, Body body);
  void invoke(const std::shared_ptr<Connection>& connection, Body body);
};

namespace loopback {

// One client connection, on the I/O thread only. It lives while it is in
// the server's `open` set or an operation of its own is pending.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(LoopbackServer::State& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), timer_(server.io), deadline_(server.io) {}

  void start() {
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    read_head(false);
  }
  bool sending_first_head() const { return first_head_ && !closed_; }
  // The order in which the stream's pending write started; none: the largest.
  std::uint64_t write_started() const { return writing_ ? write_started_ : std::numeric_limits<std::uint64_t>::max(); }
  // The room the invoke takes in a budget, and whether its body is small.
  std::size_t wanted(const Budget& budget) const { return &budget == &server_.bodies ? body_length_ : decoded_cost_; }
  bool small() const { return body_length_ <= kSmallBodyBytes; }

  // Room in a budget is this invoke's: for its body, read it; for what it
  // decodes to, wait for a slot.
  void room_granted(const Budget& budget) {
    ++turn_;
    timer_.cancel();
    if (&budget == &server_.bodies) {
      room_taken_ = body_length_;
      return read_body();
    }
    decoded_taken_ = decoded_cost_;
    server_.want_slot(shared_from_this());
  }
  // A slot is this invoke's, its whole body come: run it.
  void slot_granted() {
    ++turn_;
    timer_.cancel();
    holds_slot_ = true;
    stream_.expires_never();
    server_.run_invoke(shared_from_this(), std::exchange(body_, {}));
  }
  // In a line: past the wait, the invoke leaves it with a 503.
  void wait_in_line(std::string_view why) {
    const auto turn = ++turn_;
    auto self = shared_from_this();
    timer_.expires_after(server_.options.queue_timeout);
    timer_.async_wait([self, turn, why](beast::error_code ec) {
      if (ec || self->closed_ || self->turn_ != turn) return;
      self->server_.leave_lines(self);
      self->refuse(busy_response(std::string(why)));
    });
  }
  void refuse(Response r) {
    keep_alive_ = false;
    send(std::move(r), false);
  }
  void refuse(int status, std::string text) { refuse(text_response(status, std::move(text), true)); }
  // The answer of an invoke.
  void respond(Response r) {
    if (!closed_) send(std::move(r), false);
  }
  void push_event(std::string_view frame) {
    if (closed_) return;
    if (pending_.size() + frame.size() > kMaxStreamBacklog) return close();
    pending_ += frame;
    flush();
  }
  void begin_stream() {
    beast::error_code ignored;
    stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    pending_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n{}Connection: close\r\n\r\n: ouvert\n\n",
                           kCommonHeaders);
    flush();
    watch_peer();
    probe();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    auto self = shared_from_this();  // the sets below may hold the last reference
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    timer_.cancel();
    deadline_.cancel();
    server_.leave_lines(self);
    release_held();
    std::erase(server_.streams, self);
    server_.open.erase(self);
  }

 private:
  void read_head(bool between_requests) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(server_.options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The length is judged once the client is known, and the body is read
    // here, not by the parser. (No limit is the largest one: this Beast takes
    // an empty limit for a zero one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    if (between_requests && buffer_.size() == 0) {
      // Any wait for the next request's first byte, then its head's own deadline.
      stream_.expires_after(server_.options.idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096), [self](beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->read_head(false);
      });
      return;
    }
    // One deadline for the whole head, however the bytes trickle in.
    stream_.expires_after(server_.options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    first_head_ = false;
    if (closed_) return;
    if (ec == http::error::header_limit) return refuse(431, "en-têtes trop longs");
    // A head cut short by the end of the client's sending is answered: a
    // client that only half-closed still reads.
    if (ec == http::error::partial_message) return refuse(400, "requête incomplète");
    // A malformed head is answered; a client gone or out of time is not.
    if (ec == http::error::end_of_stream ||
        (ec && ec.category() != http::make_error_code(http::error::bad_method).category()))
      return close();
    if (ec) return refuse(400, "requête invalide");

    const Request& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) return refuse(400, "requête invalide");
    if (auto refused = server_.refusal(req, path_)) return refuse(std::move(*refused));
    // Until read, a body announced is still on its way.
    body_length_ = parser_->content_length().value_or(0);
    body_unread_ = body_length_ > 0 || req.count(http::field::transfer_encoding) > 0;
    if (req.count(http::field::transfer_encoding) > 0) return refuse(501, "encodage de transfert non pris en charge");
    if (!parser_->content_length() && req.method() == http::verb::post) return refuse(411, "longueur requise");
    if (body_length_ > server_.options.max_body_bytes) return refuse(413, "requête trop volumineuse");
    keep_alive_ = req.keep_alive();
    route();
  }

  void route() {
    const Request& req = parser_->get();
    const bool invoke = path_ == kInvokePath && req.method() == http::verb::post;
    // A body that no route reads is not read: the connection ends with the answer.
    if (!invoke && body_length_ > 0) keep_alive_ = false;
    const bool head_only = req.method() == http::verb::head;
    const bool get = req.method() == http::verb::get || head_only;
    if (invoke) {
      // The whole body within its deadline, before any slot is taken.
      body_read_ = 0;
      shape_ = {};
      stream_.expires_never();
      start_deadline();
      return read_body();
    }
    if (path_ == kEventsPath && get) return server_.open_stream(shared_from_this());
    Response r;
    if (path_ == kInvokePath) {
      r = text_response(405, "méthode non autorisée");
      r.extra.emplace_back("Allow", "POST");
    } else if (!get) {
      r = text_response(405, "méthode non autorisée");
      r.extra.emplace_back("Allow", "GET, HEAD");
    } else {
      r = server_.serve_page(path_);
    }
    send(std::move(r), head_only);
  }

  // A body not whole by its deadline, whether waiting for room or still
  // coming, is answered so (a client reading the answer is told why).
  void start_deadline() {
    const auto turn = ++deadline_turn_;
    auto self = shared_from_this();
    deadline_.expires_after(server_.options.body_timeout);
    deadline_.async_wait([self, turn](beast::error_code ec) {
      if (ec || self->closed_ || self->deadline_turn_ != turn || !self->body_unread_) return;
      ++self->deadline_turn_;  // the pending read, cancelled, ends quietly
      ++self->turn_;
      self->timer_.cancel();
      self->server_.leave_lines(self);
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
      self->refuse(408, "délai dépassé : corps de la requête incomplet");
    });
  }

  // Reads the invoke's body once it has room in the body budget; whole, the
  // invoke waits for room for what it decodes to, then for a slot.
  void read_body() {
    if (body_read_ == body_length_) {
      body_unread_ = false;
      ++deadline_turn_;
      deadline_.cancel();
      decoded_cost_ = decoded_cost(shape_.values(), body_length_);
      return server_.want_room(server_.decoded, shared_from_this());
    }
    if (room_taken_ == 0) return server_.want_room(server_.bodies, shared_from_this());
    if (!body_.bytes) body_ = {std::make_unique_for_overwrite<char[]>(body_length_), body_length_};
    auto room = net::buffer(body_.bytes.get() + body_read_, body_length_ - body_read_);
    if (buffer_.size() > 0) {
      // Bytes that came with the head.
      std::size_t n = net::buffer_copy(room, buffer_.data());
      buffer_.consume(n);
      came(n);
      return read_body();
    }
    auto self = shared_from_this();
    stream_.async_read_some(room, [self, turn = deadline_turn_](beast::error_code ec, std::size_t n) {
      if (self->deadline_turn_ != turn) return;  // out of time: answered already
      if (ec == net::error::eof) {
        // The client ended its sending short of the length it announced; it
        // may still read, and nothing more of the body will come.
        self->body_unread_ = false;
        return self->refuse(400, "corps de la requête incomplet");
      }
      if (ec) return self->close();
      self->came(n);
      self->read_body();
    });
  }
  void came(std::size_t n) {
    shape_.feed(body_.text().substr(body_read_, n));
    body_read_ += n;
  }

  // Writes one answer; then the next request, or the end.
  void send(Response r, bool head_only) {
    // Answered: the body's deadline, if running, is over.
    ++deadline_turn_;
    deadline_.cancel();
    r.close = r.close || !keep_alive_;
    out_ = response_text(r, head_only);
    auto self = shared_from_this();
    stream_.expires_after(server_.options.transfer_timeout);
    net::async_write(stream_, net::buffer(out_), [self, close = r.close](beast::error_code ec, std::size_t) {
      std::string().swap(self->out_);
      self->release_held();
      if (ec) return self->close();
      if (close) return self->finish();
      self->read_head(true);
    });
  }

  // The last answer is out. A client still sending the body it was refused
  // (one that had the token) would have its answer reset by a close: its
  // bytes are read and dropped until it closes, within the body's deadline.
  void finish() {
    if (!body_unread_) return close();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(server_.options.body_timeout);
    drain();
  }
  void drain() {
    auto self = shared_from_this();
    stream_.async_read_some(net::buffer(server_.dropped), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // What an invoke held, given back once it is answered or gone.
  void release_held() {
    if (holds_slot_) {
      holds_slot_ = false;
      server_.free_slot();
    }
    if (room_taken_ > 0) {
      body_ = {};
      server_.free_room(server_.bodies, std::exchange(room_taken_, 0));
    }
    if (decoded_taken_ > 0) server_.free_room(server_.decoded, std::exchange(decoded_taken_, 0));
  }

  // The page never writes on its event stream: the end of reading is its
  // client leaving, noticed at once.
  void watch_peer() {
    auto self = shared_from_this();
    stream_.socket().async_read_some(net::buffer(discard_), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watch_peer();
    });
  }

  // A stream with nothing to say for a while says a comment, which finds a
  // peer that vanished without closing.
  void probe() {
    auto self = shared_from_this();
    timer_.expires_after(server_.options.stream_probe_interval);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (!self->sent_) self->push_event(": veille\n\n");
      self->sent_ = false;
      self->probe();
    });
  }

  void flush() {
    if (writing_ || pending_.empty() || closed_) return;
    writing_ = true;
    write_started_ = ++server_.writes;
    sent_ = true;
    out_.swap(pending_);
    pending_.clear();
    auto self = shared_from_this();
    stream_.expires_after(server_.options.transfer_timeout);
    net::async_write(stream_, net::buffer(out_), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->out_.clear();
      if (ec) return self->close();
      self->flush();
    });
  }

  LoopbackServer::State& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string path_;  // the route after the token
  bool keep_alive_ = false;
  bool first_head_ = true;
  bool closed_ = false;
  // Invoke: its body, how much of it came, the room it holds or waits for.
  std::size_t body_length_ = 0;
  bool body_unread_ = false;
  Body body_;
  std::size_t body_read_ = 0;
  BodyShape shape_;
  std::size_t decoded_cost_ = 0;
  std::size_t room_taken_ = 0;
  std::size_t decoded_taken_ = 0;
  std::uint64_t deadline_turn_ = 0;  // changes as a body's deadline starts or ends
  bool holds_slot_ = false;
  std::uint64_t turn_ = 0;  // changes as the invoke enters or leaves a line
  std::string out_;  // being written
  // Event stream: what waits to be written, and whether anything was lately.
  std::string pending_;
  bool writing_ = false;
  std::uint64_t write_started_ = 0;
  bool sent_ = false;
  char discard_[256];
  // A wait in line, or the stream's probe.
  net::steady_timer timer_;
  net::steady_timer deadline_;  // the body's
};

}  // namespace loopback

std::optional<Response> LoopbackServer::State::refusal(const Request& req, std::string& path) const {
  // Who is asking: the listening address only, from no other site.
  auto host = req.find(http::field::host);
  if (req.count(http::field::host) != 1 || !host_allowed(view(host->value())))
    return text_response(403, "hôte refusé", true);
  if (auto origin = req.find(http::field::origin);
      origin != req.end() && (req.count(http::field::origin) != 1 || !origin_allowed(view(origin->value()))))
    return text_response(403, "origine refusée", true);
  if (auto site = req.find("Sec-Fetch-Site"); site != req.end() && ascii_lower(view(site->value())) == "cross-site")
    return text_response(403, "origine refusée", true);

  // The launch's token opens the path.
  std::string_view target = view(req.target());
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return text_response(403, "accès refusé", true);
  std::string_view rest = target.substr(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !token_matches(rest.substr(0, slash), token))
    return text_response(403, "accès refusé", true);
  path = std::string(rest.substr(slash));
  return std::nullopt;
}

Response LoopbackServer::State::serve_page(const std::string& path) const {
  Response r;
  if (path == kApiPath) {
    r.content_type = "text/javascript; charset=utf-8";
    r.body = std::string(context.page_api_script);
    return r;
  }
  auto served = assets.serve(path);
  if (!served) return text_response(404, "page absente");
  r.content_type = std::string(served->content_type);
  if (served->policy) {
    r.body = with_page_api(std::move(served->bytes), token);
    r.extra.emplace_back("Content-Security-Policy", *served->policy);
  } else {
    r.body = std::move(served->bytes);
  }
  return r;
}

void LoopbackServer::State::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec) return;  // closed at stop
    // A bounded batch, so that a flood of connections leaves room for the rest.
    for (int batch = 0; batch < 64; ++batch) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        accepted(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: heads that run out of time free some.
      accept_pause.expires_after(100ms);
      accept_pause.async_wait([this](beast::error_code e) {
        if (!e) accept_next();
      });
      return;
    }
    accept_next();
  });
}

void LoopbackServer::State::accepted(int fd) {
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  open.insert(connection);
  // Connections that have not sent a head yet are bounded: the oldest goes,
  // never the one that just came.
  std::erase_if(heads, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || !c->sending_first_head();
  });
  while (heads.size() >= options.max_pending_heads && !heads.empty()) {
    auto oldest = heads.front().lock();
    heads.pop_front();
    if (oldest) oldest->close();
  }
  heads.push_back(connection);
  connection->start();
}

void LoopbackServer::State::open_stream(const std::shared_ptr<Connection>& connection) {
  // A new stream makes room: the one whose client left a write waiting
  // longest, else the oldest, gives way.
  if (!streams.empty() && streams.size() >= options.max_streams) {
    auto victim = *std::min_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
      return a->write_started() < b->write_started();
    });
    victim->close();
  }
  streams.push_back(connection);
  connection->begin_stream();
}

void LoopbackServer::State::want_room(Budget& budget, const std::shared_ptr<Connection>& connection) {
  if (budget.fits(connection->wanted(budget), connection->small())) {
    budget.used += connection->wanted(budget);
    return connection->room_granted(budget);
  }
  if (lines_full()) return connection->refuse(busy_response("trop de connexions"));
  budget.line.push_back(connection);
  connection->wait_in_line(budget.busy);
}

void LoopbackServer::State::free_room(Budget& budget, std::size_t amount) {
  budget.used -= amount;
  // In arrival order, each waiting invoke that now fits: a small one is not
  // kept behind a large one.
  std::vector<std::shared_ptr<Connection>> granted;
  for (auto it = budget.line.begin(); it != budget.line.end();) {
    if (!budget.fits((*it)->wanted(budget), (*it)->small())) {
      ++it;
      continue;
    }
    budget.used += (*it)->wanted(budget);
    granted.push_back(std::move(*it));
    it = budget.line.erase(it);
  }
  for (const auto& connection : granted) connection->room_granted(budget);
}

void LoopbackServer::State::want_slot(const std::shared_ptr<Connection>& connection) {
  if (busy < options.max_invokes) {
    ++busy;
    return connection->slot_granted();
  }
  if (lines_full()) return connection->refuse(busy_response("trop de connexions"));
  slot_line.push_back(connection);
  connection->wait_in_line("serveur occupé : trop d'invocations en cours");
}

void LoopbackServer::State::free_slot() {
  --busy;
  while (busy < options.max_invokes && !slot_line.empty()) {
    auto next = std::move(slot_line.front());
    slot_line.pop_front();
    ++busy;
    next->slot_granted();
  }
}

void LoopbackServer::State::run_invoke(const std::shared_ptr<Connection>& connection, Body body) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    ++threads;
  }
  try {
    std::thread([self = shared_from_this(), connection = connection, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), "serve-invoke");
      self->invoke(connection, std::move(body));
      connection.reset();  // not under the lock: it may be the connection's last owner
      std::lock_guard lock(self->mutex);
      --self->threads;
      self->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mutex);
      --threads;
      changed.notify_all();
    }
    connection->refuse(busy_response("trop de connexions"));
  }
}

void LoopbackServer::State::invoke(const std::shared_ptr<Connection>& connection, Body body) {
  auto text = parse_invoke_text(body.text());
  body = {};  // not kept while the command runs
  if (!text) {
    return post([connection, why = std::move(text.error())] {
      connection->respond(text_response(400, "invocation invalide : " + why));
    });
  }
  std::string name = text->command;
  Responder responder(name, [self = shared_from_this(), connection](InvokeAnswer a) {
    Response r;
    r.content_type = "application/json";
    r.body = (a.ok ? "{\"ok\":" : "{\"err\":") + a.json + "}";
    self->post([connection, r = std::move(r)]() mutable { connection->respond(std::move(r)); });
  });
  deliver_invoke(registry(), runtime(),
                 Invoke{std::move(name), std::move(text->args), false, std::move(responder), std::move(text->repeated)});
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const AppContext& context, LoopbackOptions options) {
  if (!context.assets) return std::unexpected(std::string("serveur local : aucune page à servir"));
  auto state = std::make_shared<State>(context, options);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("serveur local : socket impossible : " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("serveur local : écoute impossible sur 127.0.0.1:{} : {}", options.port, why));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state->port = ntohs(addr.sin_port);
  beast::error_code ec;
  state->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected("serveur local : écoute impossible : " + ec.message());
  }
  state->accept_next();
  state->io_thread = std::thread([s = state.get()] {
    pthread_setname_np(pthread_self(), "serve-io");
    for (;;) {
      try {
        s->io.run();
        return;
      } catch (const std::exception&) {
        // One handler failed (out of memory); the others go on.
      }
    }
  });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(state));
}

LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return state_->port; }
const std::string& LoopbackServer::token() const { return state_->token; }
std::string LoopbackServer::address() const { return fmt::format("http://127.0.0.1:{}/{}/", state_->port, state_->token); }

void LoopbackServer::publish(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = event;
  line["payload"] = payload;
  std::string frame = "data: " + line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
  state_->post([s = state_.get(), frame = std::move(frame)] {
    const std::vector<std::shared_ptr<Connection>> streams(s->streams.begin(), s->streams.end());
    for (const auto& stream : streams) stream->push_event(frame);
  });
}

void LoopbackServer::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  net::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
    s.bodies.line.clear();
    s.decoded.line.clear();
    s.slot_line.clear();
    const std::vector<std::shared_ptr<Connection>> open(s.open.begin(), s.open.end());
    for (const auto& connection : open) connection->close();
    s.io.stop();
  });
  if (s.io_thread.joinable()) s.io_thread.join();
  // Commands running on the server's threads use its registry and run time.
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.threads == 0; });
}

int run_serve(const AppContext& context, const LoopbackOptions& options) {
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Invoke bodies, and the parser's copy of them, are megabytes each, freed
  // on whichever invoke thread read them. Blocks that large go back to the
  // system when freed, instead of staying in that thread's arena (where the
  // allocator's own moving threshold would put them).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

  auto started = LoopbackServer::start(context, options);
  if (!started) {
    std::fprintf(stderr, "erreur au lancement de Corvane : %s\n", started.error().c_str());
    return 101;
  }
  auto& server = **started;
  (void)app_setup({});
  set_page_event_sink([&server](std::string_view event, const Json& payload) { server.publish(event, payload); });
  std::printf("Corvane est servi sur 127.0.0.1 ; ouvre cette adresse dans un navigateur :\n%s\n",
              server.address().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  set_page_event_sink({});
  server.stop();
  return 0;
}

}  // namespace corvane
