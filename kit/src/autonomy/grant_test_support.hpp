#pragma once
// What the autonomy tests share: a grant request as autonomy_enable makes it.
#include <cstdint>
#include <string>

#include "autonomy/operations.hpp"

namespace corvane::autonomy_test {

inline const std::string kPolicy(64, 'd');
inline constexpr std::uint64_t kNow = 1'700'000'000;

// One hour for two agents, every switch on, 8 retries, 16 transitions.
inline AutonomyGrantRequest enable_request(std::string project = "proj") {
  AutonomyGrantRequest r;
  r.project_id = std::move(project);
  r.policy_sha256 = kPolicy;
  r.allowed_agents = {"codex", "fable"};
  r.now = kNow;
  r.duration_secs = 3600;
  r.max_retries = 8;
  r.max_transitions = 16;
  r.permissions = {true, true, true, true, true, true};
  return r;
}

}  // namespace corvane::autonomy_test
