#include "lib/invoke.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "lib/command_table.hpp"
#include "platform/json.hpp"
#include "platform/json_kept.hpp"

namespace corvane {

namespace {

bool reads(const CommandRow* row, const std::string& key) {
  return row && std::any_of(row->args.begin(), row->args.end(), [&](const ArgSpec& a) { return a.key == key; });
}

// Builds the members of the arguments that the command's row reads, and
// nothing else. The arguments sit `level` objects down: 1 in the page's
// form (under "args"), 0 when the text is the arguments object itself.
Result<InvokeText> read_arguments(std::string_view text, std::string command, std::size_t level) {
  const CommandRow* row = command_row(command);
  const JsonKeep keep = [row, level](std::span<const std::string> path, const std::string* key) {
    if (path.size() < level) return key != nullptr && *key == "args";
    if (path.size() == level) return key != nullptr && reads(row, *key);
    return true;  // inside an argument the command reads: all of it
  };
  InvokeText out{std::move(command), Json::object(), {}};
  std::optional<std::string> outside;  // a key repeated outside the arguments
  const JsonRepeat repeat = [&](std::span<const std::string> path, const std::string& key) {
    if (path.size() < level) {
      if (!outside) outside = key;
      return;
    }
    // Directly in the arguments: the argument itself came twice.
    const std::string& argument = path.size() == level ? key : path[level];
    const bool known = std::any_of(out.repeated.begin(), out.repeated.end(),
                                   [&](const auto& r) { return r.first == argument; });
    if (!known) out.repeated.emplace_back(argument, key);
  };
  auto parsed = json_parse_kept(text, keep, kMaxInvokeValues, repeat);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (outside) return std::unexpected("JSON invalide : clé répétée « " + *outside + " »");
  Json* args = &*parsed;
  if (level > 0) {
    auto member = parsed->find("args");
    args = member == parsed->end() ? nullptr : &*member;
  }
  // Arguments that are no object hold nothing a command reads.
  if (args && args->is_object()) out.args = std::move(*args);
  return out;
}

}  // namespace

Result<InvokeText> parse_invoke_text(std::string_view text) {
  // The command's name first, since it says which arguments to build: this
  // pass builds nothing else.
  const JsonKeep name_only = [](std::span<const std::string> path, const std::string* key) {
    return path.empty() && key != nullptr && *key == "command";
  };
  bool repeated = false;
  const JsonRepeat repeat = [&repeated](std::span<const std::string>, const std::string&) { repeated = true; };
  auto head = json_parse_kept(text, name_only, kMaxInvokeValues, repeat);
  if (!head) return std::unexpected(std::move(head.error()));
  if (repeated) return std::unexpected(std::string("JSON invalide : clé répétée « command »"));
  const Json* command = json_find(*head, "command");
  if (!command || !command->is_string()) return std::unexpected(std::string("objet {\"command\", \"args\"} attendu"));
  return read_arguments(text, command->get<std::string>(), 1);
}

Result<InvokeText> parse_invoke_args(std::string_view command, std::string_view text) {
  return read_arguments(text, std::string(command), 0);
}

Responder::Responder(std::string command, Deliver deliver)
    : command_(std::move(command)), deliver_(std::move(deliver)) {}

Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), deliver_(std::exchange(other.deliver_, {})) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (deliver_) fail("commande sans réponse : " + command_);
    command_ = std::move(other.command_);
    deliver_ = std::exchange(other.deliver_, {});
  }
  return *this;
}

Responder::~Responder() {
  if (deliver_) fail("commande sans réponse : " + command_);
}

void Responder::succeed(const Json& value) {
  if (!deliver_) return;
  std::string text;
  try {
    text = json_dump(value);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  }
  answer({true, std::move(text)});
}

void Responder::fail(std::string_view text) {
  if (!deliver_) return;
  answer({false, Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace)});
}

void Responder::answer(InvokeAnswer a) {
  // Taken before the call: a second answer finds nothing to call.
  Deliver deliver = std::exchange(deliver_, {});
  if (!deliver) return;
  try {
    deliver(std::move(a));
  } catch (...) {
    // The front end lost its page; nothing left to tell.
  }
}

}  // namespace corvane
