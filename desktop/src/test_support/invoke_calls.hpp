#pragma once
// Test-only: invokes delivered as a front end delivers them, and their one
// answer read back. Included by the test program alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dispatch.hpp"

namespace corvane::testing {

// An invoke whose one answer arrives in `answer`.
struct TestInvoke {
  Invoke invoke;
  std::future<InvokeAnswer> answer;
};

inline TestInvoke test_invoke(std::string command, Json args = Json::object(), bool bytes = false) {
  auto promise = std::make_shared<std::promise<InvokeAnswer>>();
  TestInvoke out;
  out.answer = promise->get_future();
  Responder responder(command, [promise](InvokeAnswer a) { promise->set_value(std::move(a)); });
  out.invoke = Invoke{std::move(command), std::move(args), bytes, std::move(responder)};
  return out;
}

// The answer once it came within `wait`; a missing one fails the test and
// reads as a failure with no text. The default only keeps a hang from
// lasting: a loaded machine may take minutes over a long command.
inline InvokeAnswer await_answer(std::future<InvokeAnswer>& answer, std::string_view command,
                                 std::chrono::seconds wait = std::chrono::seconds(300)) {
  const bool ready = answer.wait_for(wait) == std::future_status::ready;
  EXPECT_TRUE(ready) << command;
  return ready ? answer.get() : InvokeAnswer{};
}

// One invoke through the dispatcher; an async row's answer is awaited.
inline InvokeAnswer deliver_and_await(const std::string& command, Json args = Json::object()) {
  auto sent = test_invoke(command, std::move(args));
  deliver_invoke(std::move(sent.invoke));
  return await_answer(sent.answer, command);
}

struct Answer {
  bool ok = false;
  Json value;
};

// One invoke of an inline or sync row, answered by the time delivery
// returns; the answer's JSON parsed.
inline Answer call(const std::string& command, Json args = Json::object()) {
  auto sent = test_invoke(command, std::move(args));
  deliver_invoke(std::move(sent.invoke));
  const InvokeAnswer a = await_answer(sent.answer, command, std::chrono::seconds(0));
  if (a.json.empty()) return {};
  return Answer{a.ok, Json::parse(a.json)};
}

}  // namespace corvane::testing
