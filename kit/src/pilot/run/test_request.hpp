#pragma once
// The request of an end-to-end pilot run in tests: agent "fable" in the
// "demo" project, limits short enough for the client doubles. Callers
// change what their run needs.
#include <chrono>
#include <filesystem>
#include <string>

#include "pilot/run/prompts.hpp"
#include "pilot/run/request.hpp"
#include "platform/clock.hpp"

namespace corvane::testing {

inline PilotRequest pilot_test_request(std::string run_id, std::filesystem::path project) {
  using namespace std::chrono_literals;
  PilotRequest r;
  r.run_id = std::move(run_id);
  r.project = std::move(project);
  r.contract.objective = "mettre 42 dans src/value.txt";
  r.contract.agents = {"fable"};
  r.contract.allowed_paths = {"src"};
  r.contract.criterion = "./gate.sh";
  r.contract.max_duration_secs = 60;
  r.passport.agent = "fable";
  r.passport.project = "demo";
  r.passport.role = "pilot";
  r.passport.permissions = {"read", "write"};
  r.passport.expires_at = pilot_passport_expires_at(unix_now_secs(), 60s);
  r.total_timeout = 60s;
  r.turn_timeout = 15s;
  r.gate_timeout = 20s;
  r.settle_for = 500ms;
  r.poll_interval = 100ms;
  r.max_turns = 3;
  r.boundary_check = true;
  return r;
}

}  // namespace corvane::testing
