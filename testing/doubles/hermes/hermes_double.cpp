// Test double of the local hermes agent: the one-shot commands (--version,
// config get, acp --check) and the protocol agent (acp). See README.md.
// Compiled rather than interpreted: Corvane's time limits of a few seconds
// count the agent's start, and an interpreter's start-up on a loaded machine
// ate into them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

// Insertion order, as the test wrote its script.
using Json = nlohmann::ordered_json;

// Each call record holds the value of these variables, with null for an unset one, so that a test
// can tell unset from empty.
constexpr const char* kWatchedEnv[] = {
    "HERMES_YOLO_MODE", "HERMES_ACCEPT_HOOKS", "OPENAI_API_KEY",     "ANTHROPIC_API_KEY",
    "XAI_API_KEY",      "OPENROUTER_API_KEY",  "DEEPSEEK_API_KEY",   "HERMES_ACP_SKIP_CONFIGURED_MCP",
};

// The keys are whole dotted names looked up in one step, not paths through nested objects. They
// serve when the script has no entry for the key.
const Json& default_config() {
  static const Json config = {
      {"model.provider", "custom"},
      {"model.default", "qwen2.5-coder"},
      {"model.base_url", "http://127.0.0.1:11434/v1"},
  };
  return config;
}

// Has the same form as a scripted "prompt", so answer_prompt() treats both alike.
const Json& default_prompt() {
  static const Json prompt = {
      {"updates", Json::array({{{"chunk", "Avis du double : "}},
                               {{"chunk", "vérifier les risques et les critères."}}})},
      {"usage", {{"inputTokens", 1200}, {"outputTokens", 80}}},
  };
  return prompt;
}

// The answers of an unscripted agent.
Json default_answer(const std::string& method) {
  if (method == "initialize") {
    return {{"result",
             {{"protocolVersion", 1},
              {"agentInfo", {{"name", "hermes-agent"}, {"version", "0.20.0"}}},
              {"agentCapabilities", {{"loadSession", false}}}}}};
  }
  if (method == "session/new") {
    return {{"result",
             {{"sessionId", "sess-double-1"},
              {"models",
               {{"currentModelId", "qwen2.5-coder"},
                {"availableModels", Json::array({{{"modelId", "qwen2.5-coder"}, {"name", "Qwen"}},
                                                 {{"modelId", "llama3.1"}, {"name", "Llama"}}})}}}}}};
  }
  // agent() reads this null back and still writes a "result" member, so the client gets a success
  // reply.
  if (method == "session/set_model") return {{"result", nullptr}};
  return {{"error", {{"code", -32601}, {"message", "Method not found"}}}};
}

// Invalid UTF-8 becomes the replacement character; the library's default handling would throw, for
// instance on a stray byte in a logged argument.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The scripting folder, or null when none is set.
const char* folder() {
  const char* dir = std::getenv("HERMES_DOUBLE_DIR");
  // A variable set to an empty text counts as unset.
  return dir && *dir ? dir : nullptr;
}

// Call it only when folder() is not null: a std::string cannot be built from a null pointer.
std::string in_folder(std::string_view name) { return std::string(folder()) + "/" + std::string(name); }

// One write may take only part of the data, so the loop moves on by what was taken. As main()
// ignores SIGPIPE, a closed reader shows up here as an error and gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void append_to(const std::string& path, std::string_view data) {
  // Append mode puts each write at the end of the file, whichever process makes it. The file is
  // created even when the data is empty, which is how the marker files come about. If it cannot be
  // opened, the record is dropped.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, data);
  ::close(fd);
}

void append(std::string_view name, std::string_view data) {
  if (folder()) append_to(in_folder(name), data);
}

// With no folder or no script file the object is empty and the commands use their defaults.
// Malformed JSON throws, and main() reports it and exits with 1.
Json load_script() {
  if (!folder()) return Json::object();
  std::ifstream in(in_folder("script.json"));
  if (!in) return Json::object();
  return Json::parse(in);
}

// A member of an object, or null.
Json get(const Json& object, std::string_view key, Json fallback = nullptr) {
  // A value that is not an object also gives the fallback, so calls can be nested: the session id
  // of a message without "params" is simply null.
  if (!object.is_object()) return fallback;
  const auto at = object.find(std::string(key));
  // A member that is present but null comes back as null, not as the fallback.
  return at == object.end() ? fallback : *at;
}

bool has(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(std::string(key));
}

// Numbers given as numbers or as texts, as a script writer would expect.
double seconds_of(const Json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}
long long integer_of(const Json& value) {
  if (value.is_string()) return std::stoll(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (value.is_number_float()) return static_cast<long long>(std::trunc(value.get<double>()));
  return value.get<long long>();
}
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  // Texts count by being non-empty, so "false" and "0" are both true.
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

void sleep_seconds(const Json& value) {
  // Blocks the calling thread. In the protocol loop a delay on one answer therefore also holds
  // back the messages behind it.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds_of(value)));
}

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  // The first digit of a pair, or -1 between pairs. "4a 0A" gives the bytes 0x4a and 0x0a; blanks
  // are skipped even inside a pair.
  int high = -1;
  for (const char c : hex) {
    if (c == ' ' || c == '\t' || c == '\n') continue;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  // A digit left without its partner is an error rather than half a byte.
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

// `count` bytes of `byte`; a closed reader ends it quietly.
void flood(int fd, long long count, char byte) {
  const std::string chunk(65536, byte);
  for (long long left = count; left > 0;) {
    // A count of 100000 goes out as 65536 and then 34464 bytes; zero or less writes nothing.
    const auto piece = static_cast<std::size_t>(std::min<long long>(left, 65536));
    if (!write_all(fd, std::string_view(chunk).substr(0, piece))) return;
    left -= static_cast<long long>(piece);
  }
}

// A sleep of our process group that inherits our output streams.
void grandchild(const Json& seconds) {
  // A number becomes its JSON text, so 30 is passed as "30"; a text is passed on unchanged.
  const std::string arg = seconds.is_string() ? seconds.get<std::string>() : dump(seconds);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error stay open in the sleep, so a reader of those pipes sees no end of
  // file until the sleep is gone, even if the double has exited. Descriptors from 3 up are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // An ignored signal stays ignored across exec, and main() ignores SIGPIPE; this gives the child
  // the default action back.
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string program = "sleep";
  std::vector<char*> argv = {program.data(), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  // Not waited for, so the sleep can outlive the double.
  posix_spawnp(&pid, "sleep", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

int one_shot(const Json& spec) {
  // The steps run in this fixed order, whatever the order in the script: a grandchild is already
  // running during a hang, and a hang delays the output. Each key is tested first because reading
  // a missing one from a const object is not allowed.
  if (has(spec, "grandchild")) grandchild(spec["grandchild"]);
  if (has(spec, "hang")) sleep_seconds(spec["hang"]);
  if (has(spec, "flood_stdout")) flood(STDOUT_FILENO, integer_of(spec["flood_stdout"]), 'x');
  if (has(spec, "stdout")) write_all(STDOUT_FILENO, spec["stdout"].get<std::string>());
  if (has(spec, "flood_stderr")) flood(STDERR_FILENO, integer_of(spec["flood_stderr"]), 'e');
  if (has(spec, "stderr")) write_all(STDERR_FILENO, spec["stderr"].get<std::string>());
  if (has(spec, "stdout_hex")) write_all(STDOUT_FILENO, bytes_of_hex(spec["stdout_hex"].get<std::string>()));
  return has(spec, "exit") ? static_cast<int>(integer_of(spec["exit"])) : 0;
}

// A text is written as it stands (bad lines, blank lines); anything else as
// one compact JSON line.
void emit(const Json& frame) {
  std::string data;
  if (frame.is_string()) {
    data = frame.get<std::string>();
  } else if (has(frame, "pad_line")) {
    // No line feed is added here or for "raw_hex", so the line stays open until a later frame ends
    // it, such as the text "\n".
    data.assign(static_cast<std::size_t>(integer_of(frame["pad_line"])), 'x');
  } else if (has(frame, "raw_hex")) {
    data = bytes_of_hex(frame["raw_hex"].get<std::string>());
  } else {
    data = dump(frame) + "\n";
  }
  write_all(STDOUT_FILENO, data);
}

// Called before the command acts, so one that hangs or is killed has still left its record. The
// arguments are the full ones, including a --profile pair.
void log_call(std::string_view mode, const std::vector<std::string>& args) {
  Json env = Json::object();
  for (const char* name : kWatchedEnv) {
    const char* value = std::getenv(name);
    env[name] = value ? Json(value) : Json(nullptr);
  }
  const Json entry = {{"mode", std::string(mode)},
                      {"argv", args},
                      {"cwd", std::filesystem::current_path().string()},
                      {"pid", ::getpid()},
                      {"env", env}};
  append("calls.jsonl", dump(entry) + "\n");
}

// Reads standard input until its end in a session of its own, so that what
// Corvane wrote is logged even when the agent's group is killed before
// reading it; hands every byte on to the agent through `sink`.
[[noreturn]] void input_logger(int sink, const std::string& log, const std::string& closed) {
  std::string pending;  // the start of a line not yet ended
  // Turns false once the agent has stopped reading; logging goes on to the end of the input.
  bool forwarding = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // Whole lines reach the log before the agent can act on them.
    const auto last = chunk.rfind('\n');
    // With "ab\ncd" the log gets "ab\n" and "cd" waits; a following "ef\n" then logs "cdef\n".
    if (last == std::string_view::npos) {
      pending.append(chunk);
    } else {
      pending.append(chunk.substr(0, last + 1));
      append_to(log, pending);
      pending.assign(chunk.substr(last + 1));
    }
    if (forwarding) forwarding = write_all(sink, chunk);
  }
  if (!pending.empty()) append_to(log, pending);
  // Writing nothing creates the marker file. It must come after the last log write, because the
  // harness takes and deletes the log once it sees the marker.
  append_to(closed, "");
  ::_exit(0);
}

// The agent's input: through the logger when a folder is set.
int agent_input() {
  // Without a folder there is nowhere to log, so the agent reads its input directly and no second
  // process starts.
  if (!folder()) return STDIN_FILENO;
  const std::string log = in_folder("input.log");
  const std::string closed = in_folder("input.closed");
  int feed[2];
  if (::pipe2(feed, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setsid();
    ::dup2(feed[1], STDOUT_FILENO);
    // The logger may outlive the agent, so it must not keep the agent's error stream open.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    // Nothing of the agent's but its input: its output ends with the agent.
    ::close_range(3, ~0U, 0);
    // Standard output is the pipe to the agent by now, so it serves as the sink.
    input_logger(STDOUT_FILENO, log, closed);
  }
  ::close(feed[1]);
  // The write end was closed just above; had the agent kept it, it would never see the end of its
  // own input.
  return feed[0];
}

// The lines of a stream, each with its line feed (a last one may lack it).
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Serves lines from the buffer and reads again only when no whole line is left. A last piece
  // without a line feed is returned once, then the result is false. A read error counts as the
  // end.
  bool next(std::string& line) {
    for (;;) {
      const auto end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        line.assign(buffer_, start_, end + 1 - start_);
        start_ = end + 1;
        return true;
      }
      // Lines already handed out are dropped here, once per read, rather than one by one.
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (buffer_.empty()) return false;
        line.swap(buffer_);
        buffer_.clear();
        return true;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  // Offset of the first byte not yet handed out.
  std::size_t start_ = 0;
};

// One scripted update of a prompt turn, as the frame the agent writes.
Json update_frame(const Json& session, const Json& item) {
  // Sent as it stands, so a script can produce a frame with the wrong shape.
  if (has(item, "raw")) return item["raw"];
  // A request from the agent to the client. The client's reply has no method, so agent() skips it
  // and it has no effect on the turn.
  if (has(item, "request")) {
    return {{"jsonrpc", "2.0"},
            {"id", get(item, "id", 900)},
            {"method", item["request"]},
            {"params", get(item, "params", Json{{"sessionId", session}})}};
  }
  Json update;
  if (has(item, "chunk") || has(item, "chunk_bytes")) {
    const std::string text = has(item, "chunk")
                                 ? item["chunk"].get<std::string>()
                                 : std::string(static_cast<std::size_t>(integer_of(item["chunk_bytes"])), 'x');
    update = {{"sessionUpdate", "agent_message_chunk"},
              {"content", {{"type", get(item, "content_type", "text")}, {"text", text}}}};
  } else {
    update = {{"sessionUpdate", get(item, "kind", "tool_call")},
              {"toolCallId", "call-1"},
              {"title", "lecture"},
              {"status", "pending"}};
  }
  // A script can name another session here to send an update that does not belong to this prompt.
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params", {{"sessionId", get(item, "session", session)}, {"update", update}}}};
}

// Streams the scripted updates, then answers unless told to stay silent.
void answer_prompt(const Json& message, const Json& prompt) {
  const Json session = get(get(message, "params"), "sessionId");
  for (const Json& item : get(prompt, "updates", Json::array())) {
    // "repeat" 3 sends the same frame three times, and 0 leaves it out.
    for (long long i = 0, n = integer_of(get(item, "repeat", 1)); i < n; ++i) {
      emit(update_frame(session, item));
    }
  }
  if (has(prompt, "delay")) sleep_seconds(prompt["delay"]);
  // Tested after the updates and the delay, so a silent turn still streams its text and lacks only
  // the final answer.
  if (truthy(get(prompt, "silent"))) return;
  Json result;
  if (has(prompt, "result")) {
    // Replaces the whole result, in which case "stop_reason" and "usage" are not looked at.
    result = prompt["result"];
  } else {
    result = {{"stopReason", get(prompt, "stop_reason", "end_turn")}};
    if (!get(prompt, "usage").is_null()) result["usage"] = prompt["usage"];
  }
  emit({{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}});
}

// Background work and the "start" frames come before input is read; then messages are answered one
// at a time, in order, until the input ends.
int agent(const Json& spec) {
  if (has(spec, "grandchild")) grandchild(spec["grandchild"]);
  if (has(spec, "stderr_flood")) {
    // On a thread of its own: the flood must not hold back the answers.
    const long long count = integer_of(spec["stderr_flood"]);
    std::thread([count] {
      flood(STDERR_FILENO, count, 'e');
      // Also written when the flood stopped early because its reader had gone.
      if (folder()) append("stderr_flood.done", "");
    }).detach();
  }
  for (const Json& frame : get(spec, "start", Json::array())) emit(frame);
  // Leaves before agent_input(), so no logger runs and what the client sends is not recorded.
  if (has(spec, "exit_at_start")) ::_exit(static_cast<int>(integer_of(spec["exit_at_start"])));
  const Json methods = get(spec, "methods", Json::object());
  Lines source(agent_input());
  for (std::string raw; source.next(raw);) {
    // Parsing without exceptions: a bad line gives a value that is not an object and is skipped
    // below.
    const Json message = Json::parse(raw, nullptr, false);
    // Notifications have no id and replies have no method; neither is answered.
    if (!message.is_object() || !message.contains("method") || !message.contains("id")) continue;
    const Json& method = message["method"];
    Json answer = method.is_string() ? get(methods, method.get<std::string>()) : Json();
    // A scripted entry for this method under "methods" takes precedence, and no updates are
    // streamed then unless it lists them as frames.
    if (answer.is_null() && method == "session/prompt") {
      answer_prompt(message, has(spec, "prompt") ? spec["prompt"] : default_prompt());
      continue;
    }
    if (answer.is_null()) answer = default_answer(method.is_string() ? method.get<std::string>() : "");
    for (const Json& frame : get(answer, "frames", Json::array())) emit(frame);
    if (has(answer, "delay")) sleep_seconds(answer["delay"]);
    // Frames and delay have already happened, so this is an agent dying just before its reply.
    if (!get(answer, "exit").is_null()) ::_exit(static_cast<int>(integer_of(answer["exit"])));
    if (truthy(get(answer, "none"))) continue;
    Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (has(answer, "error")) {
      reply["error"] = answer["error"];
    } else {
      // An entry with neither member gives a null result.
      reply["result"] = get(answer, "result");
    }
    emit(reply);
  }
  if (has(spec, "linger")) sleep_seconds(spec["linger"]);
  return 0;
}

int run(const std::vector<std::string>& args) {
  // The copy is stripped for matching while the full arguments go to the log: "--profile p
  // --version" runs as "--version".
  std::vector<std::string> rest = args;
  if (rest.size() >= 2 && rest[0] == "--profile") rest.erase(rest.begin(), rest.begin() + 2);
  // Loaded before any call is logged, so an unreadable script leaves no call record.
  const Json script = load_script();
  using Args = std::vector<std::string>;
  if (rest == Args{"--version"}) {
    log_call("version", args);
    return one_shot(get(script, "version", Json{{"stdout", "Hermes Agent v0.20.0\n"}}));
  }
  if (rest.size() == 3 && rest[0] == "config" && rest[1] == "get") {
    log_call("config", args);
    Json spec = get(get(script, "config", Json::object()), rest[2]);
    if (spec.is_null()) {
      const Json value = get(default_config(), rest[2]);
      // A key known to neither the script nor the defaults prints nothing and exits with 1.
      spec = value.is_null() ? Json{{"exit", 1}} : Json{{"stdout", value.get<std::string>() + "\n"}};
    }
    return one_shot(spec);
  }
  // The flags must match exactly and in this order; anything else ends in the usage message with
  // status 2.
  if (rest == Args{"--safe-mode", "--ignore-rules", "acp", "--check"}) {
    log_call("check", args);
    return one_shot(get(script, "check", Json{{"stdout", "Hermes ACP check OK\n"}}));
  }
  if (rest == Args{"--safe-mode", "--ignore-rules", "acp"}) {
    log_call("agent", args);
    return agent(get(script, "agent", Json::object()));
  }
  log_call("other", args);
  write_all(STDERR_FILENO, "usage: hermes [--profile P] {--version,config,acp}\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader is a failed write, as for any well-behaved agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Stays 1 when run() throws.
  int status = 1;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    write_all(STDERR_FILENO, std::string("hermes double: ") + e.what() + "\n");
  }
  // Nothing is buffered; a detached flood ends with the process.
  std::_Exit(status);
}
