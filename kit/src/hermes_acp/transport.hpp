#pragma once
// JSON-RPC 2.0 with the hermes agent over its standard streams, one compact
// JSON message per line: the throw-away workspace it runs in, its start with
// a cleaned environment, writes, the frame reader, waits, the refusals of its
// own requests, and its stop.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/channel.hpp"
#include "hermes/failure.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace corvane {

inline constexpr std::size_t kAcpMessageMax = 1024 * 1024;
inline constexpr std::chrono::milliseconds kAcpWaitSlice{250};

// One item of the frame channel: a parsed message, or the reason the frame
// reader stopped (always its last item).
using AcpFrame = std::expected<Json, std::string>;

// The read end of one agent's standard output: read by its frame reader,
// which closes it when it stops, so that the agent's later writes fail
// instead of blocking. Until then the agent's owner may ask whether the
// reader still has something to get from it.
class AcpOutputEnd {
 public:
  explicit AcpOutputEnd(int fd) : fd_(fd) {}
  AcpOutputEnd(const AcpOutputEnd&) = delete;
  AcpOutputEnd& operator=(const AcpOutputEnd&) = delete;
  ~AcpOutputEnd() { close(); }
  // For the reader; -1 once closed.
  int fd() const { return fd_; }
  void close();
  // Unread bytes or an end of stream not yet met by the reader, or the reader
  // has already stopped (its channel then holds the rest). False only when
  // the pipe is empty and something still holds its writing end.
  bool left_for_reader();

 private:
  std::mutex mutex_;
  int fd_;
};

// Reads one agent's standard output line by line through an 8 KiB buffer and
// sends every parsed message; stops at the end of the stream, at the first
// bad line ("trame ACP invalide"), oversized line ("trame ACP trop
// volumineuse") or read error ("lecture ACP interrompue"), or once the
// receiver has gone. Closes `output` when it stops.
void acp_frame_reader(std::shared_ptr<AcpOutputEnd> output, Sender<AcpFrame> frames);

// One running agent, used by one thread at a time. Dropping it closes its
// input and ends its whole process group.
class AcpAgent {
 public:
  AcpAgent(Child child, int stdin_fd, std::shared_ptr<AcpOutputEnd> output,
           Receiver<AcpFrame> frames, std::shared_ptr<std::atomic<bool>> stderr_seen);
  AcpAgent(AcpAgent&& other) noexcept;
  AcpAgent& operator=(AcpAgent&&) = delete;
  AcpAgent(const AcpAgent&) = delete;
  AcpAgent& operator=(const AcpAgent&) = delete;
  ~AcpAgent();

  pid_t pid() const { return child_.pid(); }
  // The agent wrote something on its standard error.
  bool stderr_seen() const { return stderr_seen_ && stderr_seen_->load(); }

 private:
  friend HermesResult<void> acp_send(AcpAgent& agent, const Json& message);
  friend HermesResult<std::optional<Json>> acp_next_message(
      AcpAgent& agent, std::chrono::steady_clock::time_point deadline);
  friend void acp_agent_stop(AcpAgent& agent);
  void close_stdin();

  Child child_;
  int stdin_fd_ = -1;
  std::shared_ptr<AcpOutputEnd> output_;
  Receiver<AcpFrame> frames_;
  std::shared_ptr<std::atomic<bool>> stderr_seen_;
};

// A new empty private folder "corvane-hermes-acp-<pid>-<label>-<unique>"
// under the user's private temporary folder. The label must be one plain
// name component.
HermesResult<std::filesystem::path> acp_temp_workspace(std::string_view label);

// A workspace owned by one operation: removed with everything in it, all
// errors ignored, when dropped (release the agent first).
class AcpWorkspace {
 public:
  explicit AcpWorkspace(std::filesystem::path path) : path_(std::move(path)) {}
  AcpWorkspace(AcpWorkspace&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  AcpWorkspace& operator=(AcpWorkspace&&) = delete;
  AcpWorkspace(const AcpWorkspace&) = delete;
  AcpWorkspace& operator=(const AcpWorkspace&) = delete;
  ~AcpWorkspace();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
HermesResult<AcpWorkspace> acp_scoped_workspace(std::string_view label);

// The agent's environment: HERMES_ACP_SKIP_CONFIGURED_MCP=1, and neither
// yolo mode, accepted hooks nor any vendor API key.
void acp_scrub_agent_environment(Command& command);

// Starts `program [--profile P] --safe-mode --ignore-rules acp` in `folder`
// with the scrubbed environment, its frame reader and its standard error
// drain (neither is ever joined).
HermesResult<AcpAgent> acp_agent_start(const std::string& program,
                                       const std::optional<std::string>& profile,
                                       const std::filesystem::path& folder);

// Compact JSON with sorted keys, one line; at most 1,048,576 bytes, refused
// before anything is written.
HermesResult<void> acp_send(AcpAgent& agent, const Json& message);
// One message, nothing yet (after a slice of at most 250 ms), or a failure.
// An ended agent's output is first read to its end, whatever the reader's
// pace; the end of the agent itself is the answer only while something it
// left behind keeps that output open with nothing in it.
HermesResult<std::optional<Json>> acp_next_message(AcpAgent& agent,
                                                   std::chrono::steady_clock::time_point deadline);
// The result of the response with this id; the agent's requests met on the
// way are refused, notifications and other responses dropped.
HermesResult<Json> acp_wait_response(AcpAgent& agent, std::uint64_t id,
                                     std::chrono::steady_clock::time_point deadline);
HermesResult<void> acp_answer_agent_request(AcpAgent& agent, const Json& request);
void acp_send_cancel(AcpAgent& agent, std::string_view session_id);
HermesResult<Json> acp_response_result(Json response);
// Closes the agent's input, ends its process group and reaps it; never fails.
void acp_agent_stop(AcpAgent& agent);

// The fixed failure a protocol failure text stands for.
HermesFailure acp_failure_from_text(std::string_view text);

}  // namespace corvane
