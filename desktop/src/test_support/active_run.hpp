#pragma once
// Test-only: waiting for an engine record to report its run.
#include <chrono>
#include <string>
#include <thread>

namespace corvane::testing {

// The run id that `status()` names once it reports a run active; empty when
// none did within `looks` looks, 25 ms apart.
template <class Status>
std::string await_active_run_id(Status status, int looks) {
  for (int i = 0; i < looks; ++i) {
    auto answer = status();
    if (answer && answer->at("active") == true) return answer->at("runId").template get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

}  // namespace corvane::testing
