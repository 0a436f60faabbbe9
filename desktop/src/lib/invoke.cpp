#include "lib/invoke.hpp"

#include <utility>

namespace corvane {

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
