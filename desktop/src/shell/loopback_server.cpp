#include "shell/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "lib/dispatch.hpp"
#include "lib/page_events.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "shell/assets.hpp"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kApiPath = "/__corvane/api.js";
constexpr std::string_view kInvokePath = "/__corvane/invoke";
constexpr std::string_view kEventsPath = "/__corvane/events";

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += k == name ? 1 : 0;
    return n;
  }
};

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

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Headers every answer carries: nothing cached, nothing sniffed, no referrer
// leaking the token, no framing by another page.
constexpr std::string_view kCommonHeaders =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Frame-Options: DENY\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n";

bool send_response(int fd, const Response& r, bool head_only = false) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}", r.status,
                                reason_phrase(r.status), r.content_type, r.body.size(), kCommonHeaders);
  for (const auto& [k, v] : r.extra) out += k + ": " + v + "\r\n";
  out += r.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  if (!head_only) out += r.body;
  return send_all(fd, out);
}

Response text_response(int status, std::string body, bool close = false) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.close = close;
  return r;
}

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

}  // namespace

struct LoopbackServer::State : std::enable_shared_from_this<State> {
  AppContext context;
  LoopbackOptions options;
  AssetService assets{*context.assets};
  std::string token = random_hex(32);
  int listen_fd = -1;
  int wake_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::set<int> connections;
  unsigned threads = 0;

  struct Stream {
    std::deque<std::string> queue;
  };
  std::set<std::shared_ptr<Stream>> streams;

  State(const AppContext& c, LoopbackOptions o) : context(c), options(o) {}

  const CommandRegistry& registry() const { return options.registry ? *options.registry : command_registry(); }
  AsyncRuntime& runtime() const { return options.runtime ? *options.runtime : async_runtime(); }

  bool host_allowed(const std::string& host) const {
    std::string h = ascii_lower(host);
    return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  }
  bool origin_allowed(const std::string& origin) const {
    std::string o = ascii_lower(origin);
    return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
  }

  void accept_loop();
  void serve_connection(int fd);
  // Reads one request; nullopt when the peer went away, or a response to
  // send before closing.
  std::variant<std::monostate, Request, Response> read_request(int fd, std::string& buffer);
  // Answers one request; false when the connection must close.
  bool answer(int fd, Request& request);
  Response invoke(const Request& request);
  void stream_events(int fd);
};

void LoopbackServer::State::accept_loop() {
  pthread_setname_np(pthread_self(), "serve-accept");
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval idle{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::unique_lock lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    if (connections.size() >= options.max_connections) {
      lock.unlock();
      send_response(fd, text_response(503, "trop de connexions", true));
      ::close(fd);
      continue;
    }
    connections.insert(fd);
    ++threads;
    lock.unlock();
    std::thread([self = shared_from_this(), fd] {
      pthread_setname_np(pthread_self(), "serve-conn");
      self->serve_connection(fd);
      std::lock_guard guard(self->mutex);
      self->connections.erase(fd);
      ::close(fd);
      --self->threads;
      self->changed.notify_all();
    }).detach();
  }
}

std::variant<std::monostate, Request, Response> LoopbackServer::State::read_request(int fd, std::string& buffer) {
  std::size_t header_end;
  for (;;) {
    header_end = buffer.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    if (buffer.size() > options.max_header_bytes) return text_response(431, "en-têtes trop longs", true);
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::monostate{};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (header_end > options.max_header_bytes) return text_response(431, "en-têtes trop longs", true);

  Request req;
  std::string_view head(buffer.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return text_response(400, "requête invalide", true);
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  req.version = std::string(line.substr(s2 + 1));
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return text_response(400, "requête invalide", true);
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return text_response(400, "en-tête invalide", true);
    std::string value(h.substr(colon + 1));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    req.headers.emplace_back(ascii_lower(h.substr(0, colon)), std::move(value));
  }
  buffer.erase(0, header_end + 4);

  if (req.header("transfer-encoding")) return text_response(501, "encodage de transfert non pris en charge", true);
  std::size_t length = 0;
  if (const auto* cl = req.header("content-length")) {
    if (req.count("content-length") != 1 || cl->empty() || cl->size() > 12 ||
        cl->find_first_not_of("0123456789") != std::string::npos)
      return text_response(400, "longueur invalide", true);
    length = std::stoull(*cl);
  } else if (req.method == "POST") {
    return text_response(411, "longueur requise", true);
  }
  if (length > options.max_body_bytes) return text_response(413, "requête trop volumineuse", true);
  while (buffer.size() < length) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - buffer.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::monostate{};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return req;
}

void LoopbackServer::State::serve_connection(int fd) {
  std::string buffer;
  for (;;) {
    auto next = read_request(fd, buffer);
    if (std::holds_alternative<std::monostate>(next)) return;
    if (auto* refused = std::get_if<Response>(&next)) {
      send_response(fd, *refused);
      return;
    }
    auto& request = std::get<Request>(next);
    if (!answer(fd, request)) return;
    std::lock_guard lock(mutex);
    if (stopping) return;
  }
}

bool LoopbackServer::State::answer(int fd, Request& req) {
  const bool close = req.version == "HTTP/1.0" ||
                     (req.header("connection") && ascii_lower(*req.header("connection")) == "close");
  auto refuse = [&](int status, std::string text) {
    send_response(fd, text_response(status, std::move(text), true));
    return false;
  };

  // Who is asking: the listening address only, from no other site.
  const std::string* host = req.header("host");
  if (!host || req.count("host") != 1 || !host_allowed(*host)) return refuse(403, "hôte refusé");
  if (const auto* origin = req.header("origin"); origin && (req.count("origin") != 1 || !origin_allowed(*origin)))
    return refuse(403, "origine refusée");
  if (const auto* site = req.header("sec-fetch-site"); site && ascii_lower(*site) == "cross-site")
    return refuse(403, "origine refusée");

  // The launch's token opens the path.
  std::string_view target = req.target;
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.starts_with('/')) return refuse(403, "accès refusé");
  std::string_view rest = target.substr(1);
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !token_matches(rest.substr(0, slash), token))
    return refuse(403, "accès refusé");
  std::string path(rest.substr(slash));

  Response r;
  r.close = close;
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (path == kInvokePath) {
    if (req.method != "POST") {
      r = text_response(405, "méthode non autorisée", close);
      r.extra.emplace_back("Allow", "POST");
    } else {
      r = invoke(req);
      r.close = close;
    }
  } else if (!get) {
    r = text_response(405, "méthode non autorisée", close);
    r.extra.emplace_back("Allow", "GET, HEAD");
  } else if (path == kEventsPath) {
    stream_events(fd);
    return false;
  } else if (path == kApiPath) {
    r.content_type = "text/javascript; charset=utf-8";
    r.body = std::string(context.page_api_script);
  } else {
    auto served = assets.serve(path);
    if (!served) {
      r = text_response(404, "page absente", close);
    } else {
      r.content_type = std::string(served->content_type);
      if (served->policy) {
        r.body = with_page_api(std::move(served->bytes), token);
        r.extra.emplace_back("Content-Security-Policy", *served->policy);
      } else {
        r.body = std::move(served->bytes);
      }
    }
  }
  return send_response(fd, r, req.method == "HEAD") && !r.close;
}

Response LoopbackServer::State::invoke(const Request& req) {
  auto parsed = parse_invoke_text(req.body, "args");
  const Json* command = parsed ? json_find(parsed->value, "command") : nullptr;
  if (!parsed || !parsed->value.is_object() || !command || !command->is_string())
    return text_response(400, "invocation invalide : objet {\"command\", \"args\"} attendu");
  Json args = Json::object();
  if (const Json* a = json_find(parsed->value, "args"); a && !a->is_null()) args = *a;

  auto answered = std::make_shared<std::promise<InvokeAnswer>>();
  auto future = answered->get_future();
  std::string name = command->get<std::string>();
  deliver_invoke(registry(), runtime(),
                 Invoke{name, std::move(args), false,
                        Responder(name, [answered](InvokeAnswer a) { answered->set_value(std::move(a)); }),
                        std::move(parsed->repeated)});
  // An async command may run for minutes; give up only when the server stops.
  while (future.wait_for(200ms) != std::future_status::ready) {
    std::lock_guard lock(mutex);
    if (stopping) return text_response(503, "serveur arrêté", true);
  }
  InvokeAnswer a = future.get();
  Response r;
  r.content_type = "application/json";
  r.body = (a.ok ? "{\"ok\":" : "{\"err\":") + a.json + "}";
  return r;
}

void LoopbackServer::State::stream_events(int fd) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mutex);
    streams.insert(stream);
  }
  std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n{}Connection: close\r\n\r\n: ouvert\n\n",
                                 kCommonHeaders);
  bool alive = send_all(fd, head);
  std::unique_lock lock(mutex);
  while (alive && !stopping) {
    if (stream->queue.empty()) {
      // Wakes for events, for the end, or to probe a silent peer.
      if (!changed.wait_for(lock, 15s, [&] { return stopping || !stream->queue.empty(); })) {
        lock.unlock();
        alive = send_all(fd, ": veille\n\n");
        lock.lock();
      }
      continue;
    }
    std::string out;
    while (!stream->queue.empty()) {
      out += stream->queue.front();
      stream->queue.pop_front();
    }
    lock.unlock();
    alive = send_all(fd, out);
    lock.lock();
  }
  streams.erase(stream);
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(const AppContext& context, LoopbackOptions options) {
  if (!context.assets) return std::unexpected(std::string("serveur local : aucune page à servir"));
  auto state = std::make_shared<State>(context, options);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("serveur local : socket impossible : " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("serveur local : écoute impossible sur 127.0.0.1:{} : {}", options.port, why));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state->listen_fd = fd;
  state->port = ntohs(addr.sin_port);
  if (::pipe2(state->wake_pipe, O_CLOEXEC) < 0) {
    ::close(fd);
    return std::unexpected(std::string("serveur local : tube de réveil impossible"));
  }
  state->acceptor = std::thread([state] { state->accept_loop(); });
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
  std::lock_guard lock(state_->mutex);
  for (const auto& s : state_->streams) s->queue.push_back(frame);
  state_->changed.notify_all();
}

void LoopbackServer::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
    for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
    s.changed.notify_all();
  }
  char byte = 1;
  (void)!::write(s.wake_pipe[1], &byte, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.threads == 0; });
  }
  ::close(s.listen_fd);
  ::close(s.wake_pipe[0]);
  ::close(s.wake_pipe[1]);
}

int run_serve(const AppContext& context, const LoopbackOptions& options) {
  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
