#pragma once
// The run of a plan in tests: run "r1" of a plan of version "0.2" in
// `project`, bound to "src" and gated by ./gate.sh, with the default policy
// and limits short enough for the client doubles. Callers set the mission and
// the tasks, and change what their run needs.
#include <chrono>
#include <filesystem>
#include <string>

#include "execution_profile/policy.hpp"
#include "workplan/workplan.hpp"

namespace corvane::testing {

inline PlanRunConfig plan_test_config(std::filesystem::path project, std::filesystem::path home,
                                      std::string mission) {
  using namespace std::chrono_literals;
  return PlanRunConfig{
      .run_id = "r1", .project_path = std::move(project), .home = std::move(home),
      .plan = {.version = "0.2", .mission = std::move(mission), .allowed_paths = {"src"}, .gate = {"./gate.sh"}},
      .policy = execution_policy_default(), .total_timeout = 60s, .turn_timeout = 15s, .gate_timeout = 20s,
      .settle_for = 500ms, .poll_interval = 100ms, .default_max_turns = 3, .worktree_boundary = true};
}

}  // namespace corvane::testing
