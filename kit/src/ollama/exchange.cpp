/*
 * Carries out one HTTP/1.1 exchange with an Ollama server over a fresh TCP connection and returns
 * the response body as text. ollama_direct_exchange resolves the host, connects, sends the whole
 * request and collects bytes until the peer closes; only then does ollama_parse_http_response cut
 * off the headers and undo chunking. The request therefore asks for the connection to be closed,
 * since the close is what marks the end of the response. The cancel marker and the overall limit
 * are looked at between reads, and a short receive time-out keeps those looks frequent. Small
 * owning structs release the socket and the address list on each return path.
 */
#include "ollama/exchange.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound for connecting; a shorter limit from the caller wins.
constexpr auto kConnectCap = std::chrono::seconds(5);
// Bounds how long one recv may block, and so how late a cancel or an expired limit is noticed:
// about half a second.
constexpr auto kReadTimeout = std::chrono::milliseconds(500);
// Applies to each send call, not to the request as a whole. When it expires, send fails and the
// exchange ends with that I/O error.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kNoHeader = "réponse HTTP sans en-tête";

// Owns the descriptor, with -1 meaning none. Copying is deleted because two owners would close the
// same number twice, possibly hitting a descriptor opened in between.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    // The list stays null when the lookup fails, hence the test before freeing.
    if (list) ::freeaddrinfo(list);
  }
};

OllamaError resolution_error(std::string text) {
  return OllamaError::message(ErrorKind::InvalidInput, std::move(text));
}

// "host:port" split at the last colon; a bracketed IPv6 host loses its
// brackets. Only the first address found is used.
OllamaResult<sockaddr_storage> resolve_first(std::string_view host, socklen_t* len) {
  // The last colon, because an IPv6 host contains colons itself: "[::1]:11434" gives the name
  // "[::1]" and the port "11434".
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(resolution_error("adresse de socket invalide"));
  std::string name(host.substr(0, colon));
  const std::string port(host.substr(colon + 1));
  unsigned long port_value = 0;
  {
    char* end = nullptr;
    // strtoul reports overflow only through errno, so an old value must be cleared first.
    errno = 0;
    // An empty port becomes 70000, which is above 65535 and so ends in the same error as a port
    // that is too large.
    port_value = port.empty() ? 70000 : std::strtoul(port.c_str(), &end, 10);
    // strtoul alone would accept leading blanks, a sign or trailing text, such as "+80" or "80x";
    // this check refuses them.
    const bool digits_only = port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits_only || errno != 0 || port_value > 65535) {
      return std::unexpected(resolution_error("valeur de port invalide"));
    }
  }
  // getaddrinfo expects an IPv6 address without brackets, so "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddrInfo found;
  const int rc = ::getaddrinfo(name.c_str(), std::to_string(port_value).c_str(), &hints, &found.list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their own text from
    // gai_strerror.
    if (rc == EAI_SYSTEM) return std::unexpected(OllamaError::from_io(IoError::last()));
    return std::unexpected(OllamaError::message(
        ErrorKind::Uncategorized,
        fmt::format("échec de la résolution de l'adresse : {}", ::gai_strerror(rc))));
  }
  if (!found.list) {
    return std::unexpected(OllamaError::message(ErrorKind::NotFound, "hôte Ollama introuvable"));
  }
  sockaddr_storage out{};
  // The address is copied out because the list is freed as soon as this function returns.
  // sockaddr_storage has room for both IPv4 and IPv6.
  std::memcpy(&out, found.list->ai_addr, found.list->ai_addrlen);
  *len = found.list->ai_addrlen;
  return out;
}

// Starts the connect in non-blocking mode and waits with poll, since a blocking connect would
// follow the system's own, much longer time-out. On success the socket is made blocking again,
// which the send and receive time-outs set afterwards rely on; on error the caller drops it.
IoResult<void> connect_with_timeout(int fd, const sockaddr_storage& addr, socklen_t len,
                                    std::chrono::nanoseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // An interrupted connect carries on in the background, so EINTR is waited for like EINPROGRESS
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(IoError::last());
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Recomputed on each pass, so signals cannot prolong the wait. Rounding up turns a remaining
      // 0.4 ms into 1 ms; rounding down would give 0 and report a time-out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      pollfd p{fd, POLLOUT, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return std::unexpected(IoError::last());
      if (pr == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
      // poll also wakes up when the connect has failed, for instance when it was refused. Only
      // SO_ERROR tells success from failure.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(IoError::last());
      if (err != 0) return std::unexpected(IoError::from_errno(err));
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

// Splits the duration into whole seconds and the rest: 500 ms becomes 0 s and 500000 µs.
IoResult<void> set_timeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::last());
  return {};
}

// A chunk size line: trimmed, optional "+", hexadecimal digits within 64
// bits; anything else (an extension after ";" included) counts as 0.
std::uint64_t chunk_size(std::string_view line) {
  const std::string trimmed = text_trim_ws(text_utf8_lossy(line));
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    // Tested before the shift, which would push the top four bits out. Sixteen digits "f" still
    // fit; one more digit makes the result 0.
    if (value > (UINT64_MAX >> 4)) return 0;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

// Joins the chunk data and stops at size 0, which is both the closing chunk and an unreadable size
// line; what was gathered so far is returned. For "4\r\nWiki\r\n0\r\n\r\n" the first pass finds
// the line end at 1, takes 4 bytes from 3 and moves to 9, where the 0 ends the loop.
std::string dechunk(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (body.size() - pos >= 2) {
    const auto crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) break;
    const std::uint64_t size = chunk_size(body.substr(pos, crlf - pos));
    if (size == 0) break;
    const std::size_t data = crlf + 2;
    const std::size_t avail = body.size() - data;
    // A chunk announced longer than the bytes received is cut to what is there. Comparing in 64
    // bits before the cast keeps a huge size from being truncated.
    const std::size_t take = size < avail ? static_cast<std::size_t>(size) : avail;
    out.append(body.substr(data, take));
    // Past the data and the CR LF that ends the chunk (not tested).
    pos = std::min(data + take + 2, body.size());
  }
  return out;
}

}  // namespace

std::string Unresponsive::display() const {
  const char* name = who == UnresponsivePeer::Ollama ? "Ollama" : "WSL";
  const double secs = std::chrono::duration<double>(after).count();
  return fmt::format("{} ne répond pas (délai de {:.1f} s atteint)", name, secs);
}

OllamaEndpoint ollama_endpoint(std::string_view model) {
  OllamaEndpoint endpoint{std::string(kOllamaDefaultHost), std::string(model)};
  // A value that is not valid UTF-8 is ignored and the default host stays.
  if (const char* v = std::getenv("OLLAMA_HOST"); v && text_is_valid_utf8(v)) endpoint.host = v;
  return endpoint;
}

bool ollama_cancel_requested(const std::optional<std::filesystem::path>& cancel_marker) {
  if (!cancel_marker) return false;
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a request to cancel. A
  // failed lookup of whatever cause counts as none.
  return ::lstat(cancel_marker->c_str(), &st) == 0;
}

// Content-Length counts bytes, not characters, and is sent as 0 for an empty body. The body
// follows the blank line unchanged.
std::string ollama_request_bytes(std::string_view host, std::string_view method,
                                 std::string_view path, std::string_view body) {
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      method, path, host, body.size());
  out.append(body);
  return out;
}

OllamaResult<std::string> ollama_parse_http_response(std::string_view bytes) {
  const auto no_header = [] {
    return std::unexpected(OllamaError::message(ErrorKind::InvalidData, std::string(kNoHeader)));
  };
  if (bytes.size() < 4) return no_header();
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return no_header();
  // Lower-casing lets the search below match the header however the server capitalises it.
  const std::string headers = ascii_lower(text_utf8_lossy(bytes.substr(0, end)));
  const std::string_view body = bytes.substr(end + 4);
  if (headers.find("transfer-encoding: chunked") == std::string::npos) return text_utf8_lossy(body);
  // Chunks are joined as raw bytes before the UTF-8 conversion: sizes count bytes, and a character
  // may be split between two chunks.
  return text_utf8_lossy(dechunk(body));
}

OllamaResult<std::string> ollama_direct_exchange(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker) {
  // Taken before the lookup, so time spent on resolving, connecting and sending also counts
  // against the limit.
  const auto start = Clock::now();
  socklen_t addr_len = 0;
  auto addr = resolve_first(host, &addr_len);
  if (!addr) return std::unexpected(addr.error());

  Socket sock;
  sock.fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return std::unexpected(OllamaError::from_io(IoError::last()));
  // A limit of 60 s gives 5 s for connecting, one of 2 s gives 2 s, and zero or less is raised to
  // 1 ms so that the connect still gets one short try.
  const auto connect_limit =
      std::max<std::chrono::nanoseconds>(std::min<std::chrono::nanoseconds>(limit, kConnectCap),
                                         std::chrono::milliseconds(1));
  if (auto c = connect_with_timeout(sock.fd, *addr, addr_len, connect_limit); !c) {
    return std::unexpected(OllamaError::from_io(c.error()));
  }
  if (auto t = set_timeout(sock.fd, SO_RCVTIMEO, kReadTimeout); !t) {
    return std::unexpected(OllamaError::from_io(t.error()));
  }
  if (auto t = set_timeout(sock.fd, SO_SNDTIMEO, kWriteTimeout); !t) {
    return std::unexpected(OllamaError::from_io(t.error()));
  }

  const std::string request = ollama_request_bytes(host, method, path, body);
  std::string_view pending = request;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error; otherwise SIGPIPE
    // could end the whole process.
    const ssize_t n = ::send(sock.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OllamaError::from_io(IoError::last()));
    }
    // send may accept only part of the data, so the loop goes on with the rest.
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string response;
  char buffer[kReadBuffer];
  for (;;) {
    // Looked at before the limit: when both apply, the caller gets the cancellation.
    if (ollama_cancel_requested(cancel_marker)) {
      return std::unexpected(OllamaError::message(ErrorKind::Interrupted, std::string(kOllamaCancelled)));
    }
    // Checked on each pass, even while data keeps arriving, so a steady but slow response is cut
    // off too. The error carries the limit, not the time actually spent.
    if (Clock::now() - start >= limit) {
      return std::unexpected(OllamaError::timed_out({UnresponsivePeer::Ollama, limit}));
    }
    const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      // The 500 ms read time-out only gives the loop its next look.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
      return std::unexpected(OllamaError::from_io(IoError::last()));
    }
    // The peer has closed, so the response is complete as far as it will ever be. If it closed
    // before the end of the headers, parsing returns the missing-header error.
    if (n == 0) return ollama_parse_http_response(response);
    response.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace corvane
