#pragma once
// The Ollama server, reached by hand-written HTTP/1.1 exchanges: one TCP
// connection per request with "Connection: close", read until the server
// closes it. No HTTP library: the exact bytes and time limits are ours.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kOllamaDefaultHost = "127.0.0.1:11434";

// Where one local model is reached.
struct OllamaEndpoint {
  std::string host;   // host and port, without scheme
  std::string model;  // may be empty when only the server matters
};

enum class UnresponsivePeer { Ollama, Wsl };

// The time-out of the Ollama client: which side did not answer in time.
struct Unresponsive {
  UnresponsivePeer who = UnresponsivePeer::Ollama;
  std::chrono::nanoseconds after{0};
  // "{who} ne répond pas (délai de {after} s atteint)", after with one decimal.
  std::string display() const;
};

// A failure of the Ollama transport: a kind, the text shown, and for the
// client's own time-outs the Unresponsive value that callers read back.
struct OllamaError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  std::optional<Unresponsive> unresponsive;

  static OllamaError from_io(const IoError& e) { return {e.kind(), e.display(), std::nullopt}; }
  static OllamaError message(ErrorKind kind, std::string text) {
    return {kind, std::move(text), std::nullopt};
  }
  static OllamaError timed_out(Unresponsive u) { return {ErrorKind::TimedOut, u.display(), u}; }
  const std::string& display() const { return text; }
};

template <class T>
using OllamaResult = std::expected<T, OllamaError>;

// OLLAMA_HOST taken unchanged when set and valid Unicode, else
// "127.0.0.1:11434"; read anew at every call. Never fails.
OllamaEndpoint ollama_endpoint(std::string_view model);

// The request bytes: request line, Host, Content-Type, Content-Length,
// Connection: close, blank line, body.
std::string ollama_request_bytes(std::string_view host, std::string_view method,
                                 std::string_view path, std::string_view body);

// One exchange. The status code is not examined: an HTTP error returns its
// body like a success. The cancel marker and the limit are looked at between
// reads (every 500 ms at most).
OllamaResult<std::string> ollama_direct_exchange(
    std::string_view host, std::string_view method, std::string_view path,
    std::string_view body, std::chrono::nanoseconds limit,
    const std::optional<std::filesystem::path>& cancel_marker);

// The body of the raw bytes received up to the end of the stream (plain or
// chunked), decoded as UTF-8 with invalid sequences replaced.
OllamaResult<std::string> ollama_parse_http_response(std::string_view bytes);

// Something (a file or a folder) exists at the marker's path.
bool ollama_cancel_requested(const std::optional<std::filesystem::path>& cancel_marker);

// The texts the client makes itself.
inline constexpr std::string_view kOllamaCancelled = "mission annulée";

}  // namespace corvane
