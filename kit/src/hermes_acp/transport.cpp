/*
 * Runs the agent as a child process and exchanges one JSON message per line with it.
 * acp_agent_start spawns the child and two detached threads; the frame reader turns the child's
 * output into channel items, which the owner takes with acp_next_message, and acp_wait_response
 * repeats that until its id comes. Writes go straight from the caller to the child's input through
 * acp_send. Owner and reader share the AcpOutputEnd, whose mutex keeps a poll by one from
 * overlapping a close by the other. Release the agent before its workspace, since that folder is
 * the child's working directory.
 */
#include "hermes_acp/transport.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "agent/io_threads.hpp"
#include "hermes/run.hpp"
#include "official_cli_wsl/wsl_run.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentRemovedVars[] = {
    "HERMES_YOLO_MODE", "HERMES_ACCEPT_HOOKS", "OPENAI_API_KEY",    "ANTHROPIC_API_KEY",
    "XAI_API_KEY",      "OPENROUTER_API_KEY",  "DEEPSEEK_API_KEY",
};

// A pipe may accept fewer bytes than asked, so the rest is offered again until nothing is left. On
// false, part of the line may already have gone out.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void AcpOutputEnd::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Polls with a zero timeout, so it never waits for data. The lock is held across the poll so that
// the reader cannot close the descriptor meanwhile and let its number be reused.
bool AcpOutputEnd::left_for_reader() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLHUP without POLLIN is an empty pipe with no writer left: the reader still has that end of
  // stream to meet, so it counts as something left.
  return ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void acp_frame_reader(std::shared_ptr<AcpOutputEnd> output, Sender<AcpFrame> frames) {
  // Read once and kept: while this thread runs it is the one that closes the descriptor, so the
  // number stays valid for the whole loop.
  const int fd = output->fd();
  char buffer[8192];
  std::string line;
  std::size_t line_size = 0;  // bytes of the current line, even those not kept
  // False once the line cannot be a message any more, or the receiver left.
  auto finish_line = [&](std::size_t size_with_end) -> bool {
    // The newline counts towards the limit: 1,048,575 bytes plus the newline pass, one byte more
    // does not.
    if (size_with_end > kAcpMessageMax) {
      frames.send(std::unexpected(std::string("trame ACP trop volumineuse")));
      return false;
    }
    // An empty line is not JSON either, so a stray blank line ends the channel too.
    auto parsed = json_parse_strict(line);
    if (!parsed) {
      frames.send(std::unexpected(std::string("trame ACP invalide")));
      return false;
    }
    line.clear();
    line_size = 0;
    return frames.send(std::move(*parsed));
  };
  for (bool going = true; going;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      frames.send(std::unexpected(std::string("lecture ACP interrompue")));
      break;
    }
    if (n == 0) {
      // A last line without its newline is still handed over or reported. The answer is ignored
      // because the loop ends here anyway.
      if (line_size > 0) finish_line(line_size);
      break;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (going && !chunk.empty()) {
      const auto end = chunk.find('\n');
      // Without a newline, end is npos and the piece is the whole chunk; the line then goes on in
      // the next read.
      const auto piece = chunk.substr(0, end);
      line_size += piece.size();
      // Past the limit the bytes are only counted.
      if (line_size <= kAcpMessageMax) line.append(piece);
      if (end == std::string_view::npos) {
        // Reported without waiting for the newline, so an endless line neither grows the buffer
        // past the limit nor keeps the reader going.
        if (line_size > kAcpMessageMax) {
          frames.send(std::unexpected(std::string("trame ACP trop volumineuse")));
          going = false;
        }
        break;
      }
      chunk.remove_prefix(end + 1);
      going = finish_line(line_size + 1);
    }
  }
  // Comes before the sender is released at return, so an owner that finds the channel closed also
  // finds the output closed.
  output->close();
}

AcpAgent::AcpAgent(Child child, int stdin_fd, std::shared_ptr<AcpOutputEnd> output,
                   Receiver<AcpFrame> frames, std::shared_ptr<std::atomic<bool>> stderr_seen)
    : child_(std::move(child)),
      stdin_fd_(stdin_fd),
      output_(std::move(output)),
      frames_(std::move(frames)),
      stderr_seen_(std::move(stderr_seen)) {}

// The source keeps -1 as its input, so its destructor does not close the descriptor that now
// belongs to the new agent.
AcpAgent::AcpAgent(AcpAgent&& other) noexcept
    : child_(std::move(other.child_)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      output_(std::move(other.output_)),
      frames_(std::move(other.frames_)),
      stderr_seen_(std::move(other.stderr_seen_)) {}

AcpAgent::~AcpAgent() { close_stdin(); }  // the child ends with its group

// May be called again: acp_agent_stop closes the input first and the destructor then finds -1.
void AcpAgent::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

HermesResult<std::filesystem::path> acp_temp_workspace(std::string_view label) {
  auto fail = [] { return hermes_fail("impossible de créer l'espace temporaire ACP"); };
  // A slash would lead into another folder and a NUL would cut the path short at mkdir. An empty
  // label passes and just leaves two dashes in a row.
  if (label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos ||
      label == "." || label == "..") {
    return fail();
  }
  auto base = user_private_temp_dir();
  if (!base) return fail();
  const auto folder = *base / fmt::format("corvane-hermes-acp-{}-{}-{}", ::getpid(), label,
                                          unique_timestamp_nanos());
  // mkdir fails on a name that already exists, so a folder returned from here was created by this
  // call, with access for its owner alone.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail();
  return folder;
}

AcpWorkspace::~AcpWorkspace() { remove_dir_tree_quietly(path_); }

HermesResult<AcpWorkspace> acp_scoped_workspace(std::string_view label) {
  auto folder = acp_temp_workspace(label);
  if (!folder) return std::unexpected(folder.error());
  return AcpWorkspace(std::move(*folder));
}

void acp_scrub_agent_environment(Command& command) {
  command.set_env("HERMES_ACP_SKIP_CONFIGURED_MCP", "1");
  for (auto name : kAgentRemovedVars) command.remove_env(std::string(name));
}

HermesResult<AcpAgent> acp_agent_start(const std::string& program,
                                       const std::optional<std::string>& profile,
                                       const std::filesystem::path& folder) {
  Command command(program);
  if (profile) command.arg("--profile").arg(*profile);
  command.arg("--safe-mode").arg("--ignore-rules").arg("acp");
  command.cwd = folder;
  acp_scrub_agent_environment(command);
  auto spawned = Child::spawn(command, SpawnOptions{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  if (!spawned) {
    if (spawned.error().kind() == ErrorKind::NotFound) {
      return hermes_fail(std::string(kHermesNotDetected));
    }
    return hermes_fail("impossible de démarrer Hermes ACP");
  }
  Child child = std::move(*spawned);
  // The three descriptors now belong to this function: until a thread or the AcpAgent takes one
  // over, each failure path below has to close it.
  const int in = child.take_stdin();
  auto out = std::make_shared<AcpOutputEnd>(child.take_stdout());
  const int err = child.take_stderr();
  auto [sender, receiver] = make_channel<AcpFrame>();
  auto seen = std::make_shared<std::atomic<bool>>(false);
  // The std::thread constructor throws std::system_error when no thread can be started; the child
  // is already running then and must be ended here.
  try {
    std::thread(acp_frame_reader, out, std::move(sender)).detach();
  } catch (const std::system_error&) {
    out->close();
    ::close(err);
    ::close(in);
    hermes_kill_and_reap(child);
    return hermes_fail("impossible de démarrer Hermes ACP");
  }
  try {
    std::thread(hermes_stderr_drain, err, seen).detach();
  } catch (const std::system_error&) {
    ::close(err);
    ::close(in);
    hermes_kill_and_reap(child);  // the frame reader ends with the pipe
    return hermes_fail("impossible de démarrer Hermes ACP");
  }
  return AcpAgent(std::move(child), in, std::move(out), std::move(receiver), std::move(seen));
}

HermesResult<void> acp_send(AcpAgent& agent, const Json& message) {
  std::string text;
  try {
    // Encoding comes first because the limit applies to the encoded bytes, and an exception from
    // it becomes an ordinary failure.
    text = json_canonical(message);
  } catch (const std::exception&) {
    return hermes_fail("encodage ACP impossible");
  }
  // Measured before the newline is added, unlike in the frame reader: a text of exactly 1,048,576
  // bytes is sent, as 1,048,577 bytes with its newline.
  if (text.size() > kAcpMessageMax) return hermes_fail("requête ACP trop volumineuse");
  if (agent.stdin_fd_ < 0) return hermes_fail("Hermes ACP est déjà fermé");
  text.push_back('\n');
  if (!write_all(agent.stdin_fd_, text)) return hermes_fail("écriture ACP interrompue");
  return {};
}

HermesResult<std::optional<Json>> acp_next_message(AcpAgent& agent, Clock::time_point deadline) {
  const auto now = Clock::now();
  // Checked before the channel, so a message already queued is not handed over once the deadline
  // has passed.
  if (deadline <= now) return hermes_fail("délai ACP dépassé", HermesState::timeout);
  // With 10 s left this waits 250 ms, with 80 ms left only 80 ms. The short slices let the end of
  // the child be noticed long before a distant deadline.
  const auto wait =
      std::min<Clock::duration>(deadline - now, std::chrono::duration_cast<Clock::duration>(kAcpWaitSlice));
  std::optional<AcpFrame> item;
  auto status = agent.frames_.recv_for(wait, item);
  if (status == RecvStatus::Timeout) {
    auto state = agent.child_.try_wait();
    if (!state) return hermes_fail("état Hermes ACP illisible");
    if (!*state) return std::optional<Json>();
    // Its last words and the end of its output come before its end, however
    // late the reader gets to them; only an output kept open by what the
    // agent left behind makes the end the answer.
    if (agent.output_ && agent.output_->left_for_reader()) return std::optional<Json>();
    // The reader may have queued an item between the first timeout and the poll, so the channel is
    // asked once more, without waiting.
    status = agent.frames_.recv_for(std::chrono::nanoseconds(0), item);
    if (status == RecvStatus::Timeout) return hermes_fail("Hermes ACP s'est arrêté avant sa réponse");
  }
  // The reader has released its sender and the items it queued have been taken.
  if (status == RecvStatus::Closed) return hermes_fail("canal ACP fermé avant la réponse");
  if (*item) return std::optional<Json>(std::move(**item));
  return hermes_fail(std::move(item->error()));
}

HermesResult<Json> acp_wait_response(AcpAgent& agent, std::uint64_t id,
                                     Clock::time_point deadline) {
  for (;;) {
    auto next = acp_next_message(agent, deadline);
    if (!next) return std::unexpected(next.error());
    // An empty slice is not a failure; acp_next_message itself ends the loop once the deadline has
    // passed.
    if (!*next) continue;
    Json& message = **next;
    const Json* got = json_find(message, "id");
    // The id must be an integer: a response with the string "1" does not answer request 1.
    if (got && got->is_number_integer() && json_u64(*got) == id) {
      return acp_response_result(std::move(message));
    }
    // An id together with a method marks a request from the agent, which could stay blocked
    // without a reply. If the reply cannot be written, the wait ends with that failure.
    if (got && json_find(message, "method")) {
      if (auto answered = acp_answer_agent_request(agent, message); !answered) {
        return std::unexpected(answered.error());
      }
    }
  }
}

HermesResult<void> acp_answer_agent_request(AcpAgent& agent, const Json& request) {
  const Json* id = json_find(request, "id");
  if (!id) return {};
  const Json* method = json_find(request, "method");
  Json reply = Json::object();
  // Copied with its type, so a request with id "x-8" gets the string back and not a number.
  reply["id"] = *id;
  reply["jsonrpc"] = "2.0";
  // A permission request gets a regular result whose outcome is "cancelled"; other methods get a
  // JSON-RPC error. Neither grants the agent anything.
  if (method && method->is_string() && *method == "session/request_permission") {
    reply["result"] = {{"outcome", {{"outcome", "cancelled"}}}};
  } else {
    reply["error"] = {{"code", -32601},
                      {"message", "Method not supported by Corvane strict consultation"}};
  }
  return acp_send(agent, reply);
}

void acp_send_cancel(AcpAgent& agent, std::string_view session_id) {
  // Has no id, so no response is due, and a failed write is ignored.
  Json cancel = {{"jsonrpc", "2.0"},
                 {"method", "session/cancel"},
                 {"params", {{"sessionId", std::string(session_id)}}}};
  (void)acp_send(agent, cancel);
}

HermesResult<Json> acp_response_result(Json response) {
  // Looked at before the result, and its mere presence counts: "error": null beside a result is
  // still a failure.
  if (const Json* error = json_find(response, "error")) {
    const Json* message = json_find(*error, "message");
    const auto text = message ? json_string(*message) : std::nullopt;
    // The agent's text serves to choose a fixed message and is not passed on. A missing or
    // non-string message becomes "erreur ACP", which matches no row and ends as unknown.
    return std::unexpected(acp_failure_from_text(text.value_or("erreur ACP")));
  }
  if (response.is_object() && response.contains("result")) {
    return std::move(response["result"]);
  }
  return hermes_fail("réponse ACP sans résultat");
}

void acp_agent_stop(AcpAgent& agent) {
  // The input is closed first, then the group is killed, and the wait comes last so that it has an
  // ended child to reap.
  agent.close_stdin();
  // Also when the agent has ended: what it left in its group would hold the
  // pipes of the never-joined reader threads.
  agent.child_.kill_group();
  (void)agent.child_.wait();
}

HermesFailure acp_failure_from_text(std::string_view text) {
  // The order of the rows matters for a text with words from several: "needs approval and auth"
  // has to come out as a permission failure, not an authentication one.
  static constexpr HermesTextClass rows[] = {
      {{"permission", "approval"}, HermesState::approval_dialog,
       "Hermes ACP attend ou refuse une permission"},
      {{"quota", "rate limit"}, HermesState::quota_dialog,
       "le provider Hermes ACP signale une limite de quota"},
      {{"auth", "login", "credential"}, HermesState::authentication,
       "Hermes ACP nécessite une authentification ou un modèle configuré"},
      {{"timeout", "timed out"}, HermesState::timeout, "Hermes ACP signale un délai dépassé"},
  };
  return hermes_classify_text(
      text, rows,
      HermesFailure{"Hermes ACP a échoué ; consultez le Doctor sans exposer ses secrets",
                    HermesState::unknown});
}

}  // namespace corvane
