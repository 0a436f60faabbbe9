#pragma once
// One page invoke through the desktop's command dispatcher, waited for, for
// the benchmarks that measure a command as the page reaches it.
#include <future>
#include <string>

#include "lib/dispatch.hpp"

namespace corvane::bench {

inline InvokeAnswer dispatch_once(const std::string& command, Json args = Json::object()) {
  std::promise<InvokeAnswer> promise;
  auto answer = promise.get_future();
  Invoke invoke{command, std::move(args), false,
                Responder(command, [&promise](InvokeAnswer a) { promise.set_value(std::move(a)); })};
  if (!invoke_dispatch(std::move(invoke))) return {false, "\"inconnue\""};
  return answer.get();
}

}  // namespace corvane::bench
