#include "lib/invoke.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

Result<InvokeText> parse_invoke_text(std::string_view text, std::string_view args_key) {
  std::vector<JsonRepeatedKey> repeats;
  auto parsed = json_parse_reporting_repeats(text, repeats);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  InvokeText out{std::move(*parsed), {}};
  const std::size_t skip = args_key.empty() ? 0 : 1;
  for (auto& repeat : repeats) {
    const bool in_args = args_key.empty() || (!repeat.path.empty() && repeat.path.front() == args_key);
    if (!in_args) {
      return std::unexpected("JSON invalide : clé répétée « " + repeat.key + " »");
    }
    // Directly in the arguments: the argument itself came twice.
    std::string argument = repeat.path.size() == skip ? repeat.key : repeat.path[skip];
    const bool known = std::any_of(out.repeated.begin(), out.repeated.end(),
                                   [&](const auto& r) { return r.first == argument; });
    if (!known) out.repeated.emplace_back(std::move(argument), std::move(repeat.key));
  }
  return out;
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
    text = value.dump();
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
