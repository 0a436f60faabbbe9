#pragma once
// One page invoke as a front end hands it to the command surface: a command
// name, its JSON arguments and the responder that takes exactly one answer.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane {

// One answer to the page, already written as JSON text: the result on
// success, one JSON string on failure.
struct InvokeAnswer {
  bool ok = false;
  std::string json;
};

// Takes exactly one answer. A responder dropped without an answer answers a
// failure itself, so a page promise never stays open because of a fault here.
class Responder {
 public:
  using Deliver = std::function<void(InvokeAnswer)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Writes the value as JSON; a value that cannot be written (invalid UTF-8
  // in a text) answers the writer's error text as the failure instead.
  void succeed(const Json& value);
  void fail(std::string_view text);
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  void answer(InvokeAnswer answer);
  std::string command_;
  Deliver deliver_;
};

struct Invoke {
  std::string command;
  // The arguments object. A front end that received raw bytes instead of a
  // JSON value sets bytes_payload; every argument read then fails.
  Json args = Json::object();
  bool bytes_payload = false;
  Responder responder;
  // Keys the page's text repeated inside the arguments: the argument's key
  // and the first field repeated in it (the key itself when the argument
  // came twice). Its reader refuses that argument when it reaches it.
  std::vector<std::pair<std::string, std::string>> repeated = {};
};

// The most values an invoke text may build: far beyond what the arguments of
// any command hold, and a few megabytes at most once built.
inline constexpr std::size_t kMaxInvokeValues = 100'000;

// A page's invoke text as a front end reads it: the command's name and, of
// its arguments, only the members that the command's row reads. Nothing else
// in the text is built, and what is built is bounded in depth and in number
// of values, so reading costs a small multiple of the text at most.
struct InvokeText {
  std::string command;
  Json args = Json::object();
  std::vector<std::pair<std::string, std::string>> repeated;  // as Invoke::repeated
};
// Strict JSON, except that keys repeated inside the arguments are kept for
// the command's own reader instead of refusing the whole text.
// The page's form: {"command": <name>, "args": <object or null>}; a key
// repeated outside the arguments refuses the text.
Result<InvokeText> parse_invoke_text(std::string_view text);
// The arguments object alone, for a command named apart (the command line).
Result<InvokeText> parse_invoke_args(std::string_view command, std::string_view text);

}  // namespace corvane
