#pragma once
// A Work Plan as parsed from its text file, its validation (every fault at
// once, in a fixed order), the order in which its tasks run, the plan run
// identifier check, and the configuration and outcome of one plan run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution_profile/policy.hpp"
#include "execution_profile/types.hpp"
#include "platform/error.hpp"

namespace corvane {

struct WorkPlanTask {
  std::string id;
  std::string role;
  std::string agent;
  std::vector<std::string> fallback_agents;
  std::string routing;     // "fixed", "budget" or empty
  std::string task_class;  // "simple", "hard" or empty
  std::optional<std::string> objective;
  std::optional<std::string> target;  // tmux target of the serving pane
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::vector<std::string> depends_on;
  std::vector<std::string> allowed_paths;  // empty: the plan's
  std::vector<std::string> gate;           // empty: the plan's
  std::uint32_t max_turns = 0;             // 0: the run's default
  bool require_agent_run = false;
  std::string domaine;
  std::string modele;
  std::string effort;
};

struct WorkPlan {
  std::string version;
  std::string mission;
  std::uint64_t cloud_tokens_max = 0;
  std::uint64_t max_duration_min = 0;  // 0: no limit
  std::uint64_t budget_threshold = 0;
  std::vector<std::string> allowed_paths;
  std::vector<WorkPlanTask> tasks;
  std::vector<std::string> gate;
  std::vector<std::string> require_human_approval;
};

// Reads a Work Plan text line by line: top-level `key = value` lines, then
// "[[tasks]]" tables. Never fails and sets no limit: what it cannot read is
// skipped or left at its default, and validation reports what is missing.
WorkPlan workplan_parse(std::string_view text);

// A task's effective allowed paths and gates: its own list when not empty,
// else the plan's (no merge).
const std::vector<std::string>& workplan_task_allowed_paths(const WorkPlan& plan, const WorkPlanTask& task);
const std::vector<std::string>& workplan_task_gates(const WorkPlan& plan, const WorkPlanTask& task);

// Every fault of the plan as French texts, in the order found; empty when
// the plan is valid.
std::vector<std::string> workplan_validate(const WorkPlan& plan);
// Task ids in execution order (dependencies first, ready tasks first in,
// first out), or the unknown-dependency or cycle text.
Result<std::vector<std::string>> workplan_order_tasks(const WorkPlan& plan);

// 1 to 120 bytes of ASCII letters, digits, "-" and "_"; else
// "identifiant de plan invalide".
Result<void> plan_validate_id(std::string_view run_id);

// The input of one plan run.
struct PlanRunConfig {
  std::string run_id;
  std::filesystem::path project_path;
  std::filesystem::path home;
  WorkPlan plan;
  ContinuationPolicy policy;
  std::optional<std::string> project_id;
  std::chrono::nanoseconds total_timeout{0};
  std::chrono::nanoseconds turn_timeout{0};
  std::chrono::nanoseconds gate_timeout{0};
  std::chrono::nanoseconds settle_for{0};
  std::chrono::nanoseconds poll_interval{0};
  std::map<std::string, std::string> targets;        // agent -> tmux target
  std::map<std::string, ExecutionProfile> profiles;  // agent -> profile
  std::uint32_t default_max_turns = 0;
  bool resume = false;
  bool worktree_boundary = false;
  bool probe_panes = false;
};

// The result of one plan run.
struct PlanRunOutcome {
  std::string run_id;
  std::filesystem::path state_file;
  std::optional<std::string> failed_task;  // absent on success and when the run never started
  std::optional<std::string> reason;       // absent on success
  std::uint64_t completed_tasks = 0;       // tasks `succeeded` when the run ended
  std::uint64_t total_tasks = 0;           // tasks of the state (of the plan when it never started)
  bool success = false;                    // every task green and the final state saved
};

}  // namespace corvane
