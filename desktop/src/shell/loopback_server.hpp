#pragma once
// The loopback front end (`corvane serve`): the page, its policy and the page
// API over HTTP on 127.0.0.1 only, invokes as POST requests and events as a
// server-sent stream. The window had no door to the outside; this one is
// kept shut by:
//   - a random 256-bit token per launch that every request carries as the
//     first segment of its path (http://127.0.0.1:<port>/<token>/);
//   - the Host header checked against the listening address and the Origin
//     header, when sent, against the same origin; no CORS headers;
//   - one deadline for a whole request head, checked (token and headers) as
//     soon as it is read: a client without the token never holds a slot;
//   - caps on header and body sizes, on the invokes being run, on the open
//     event streams and on the requests waiting;
//   - one deadline for a whole body, read before the invoke takes a slot
//     (one still short of it is answered 408, one whose client ends its
//     sending short of it 400), one budget for the bytes of all the bodies
//     held at once and one for what they decode to.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "lib/async_frame.hpp"
#include "lib/command_registry.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::size_t max_header_bytes = 32 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // The bytes of the invoke bodies held at once, each from before it is read
  // until its invoke is answered: an invoke takes room for its whole body
  // before reading it. Bodies of up to 64 KiB may use all of it, larger ones
  // seven eighths.
  std::size_t body_budget_bytes = 64 * 1024 * 1024;
  // What the bodies being run may decode to, as `loopback_decoded_cost`
  // estimates it: an invoke takes room for its body's once the body is whole,
  // before it takes a slot, and holds it until it is answered. Shared as the
  // body budget is; a cost larger than the share is run alone.
  std::size_t decoded_budget_bytes = 96 * 1024 * 1024;
  // Slots: invokes whose whole body came, being run and answered.
  unsigned max_invokes = 64;
  // Open event streams. One more makes room: the stream whose client has
  // left a write waiting longest, else the oldest, is let go (the page's
  // event source opens a new one).
  unsigned max_streams = 16;
  // Authorised invokes waiting, in arrival order, for room for their body or
  // for a slot; one more is answered "503 trop de connexions".
  unsigned max_waiting = 256;
  // Connections still sending their first head; past it the oldest is closed.
  unsigned max_pending_heads = 512;
  // From the connection (or the first byte of a later request), the whole
  // head must have come within this time.
  std::chrono::milliseconds head_timeout{5000};
  // From the end of its head, an invoke's whole body must have come within
  // this time, or it is answered 408.
  std::chrono::milliseconds body_timeout{10000};
  // How long an invoke waits for room for its body, then for room for what
  // it decodes to, then for a slot, before it is answered 503.
  std::chrono::milliseconds queue_timeout{1000};
  // How long a connection may wait between two requests.
  std::chrono::milliseconds idle_timeout{30000};
  // Each answer or event sent must pass within this time.
  std::chrono::milliseconds transfer_timeout{30000};
  // An event stream that had nothing to send for this long sends a comment.
  std::chrono::milliseconds stream_probe_interval{15000};
  // Where invokes go; the process-wide registry and run time when null.
  const CommandRegistry* registry = nullptr;
  AsyncRuntime* runtime = nullptr;
};

// The memory an invoke body may take once decoded and run, read from its
// structure: each value it may hold (a comma, a bracket or a brace outside
// its texts begins one) and each of its bytes count, the values up to the
// most an invoke text may build.
std::size_t loopback_decoded_cost(std::string_view body);

class LoopbackServer {
 public:
  // Binds 127.0.0.1 and starts accepting. The page comes from context.assets.
  static Result<std::unique_ptr<LoopbackServer>> start(const AppContext& context, LoopbackOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/<token>/
  std::string address() const;
  // Sends one page event to every connected event stream.
  void publish(std::string_view event, const Json& payload);
  // Stops accepting, closes every connection and waits for the commands
  // that were running on its threads.
  void stop();

  struct State;

 private:
  explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// `corvane serve`: prepares the state home, starts the server, prints the
// address to open and serves until SIGINT or SIGTERM. Returns the status.
int run_serve(const AppContext& context, const LoopbackOptions& options);

}  // namespace corvane
