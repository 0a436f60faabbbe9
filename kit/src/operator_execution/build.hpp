#pragma once
// The build of a "consult_then_build" execution as its plan state shows it:
// the display rows and progress of the radar, the summary of agents and
// counts, and the counters a cancelled build hands to its journey. Only
// reads, takes no lock, and a plan state that cannot be had is simply absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_execution/record.hpp"
#include "platform/json.hpp"
#include "workplan/state.hpp"

namespace corvane {

struct ExecutionTaskProgress {
  std::string task_id;
  std::string agent;
  std::string status;
  std::string phase;
  std::string reason;  // redacted
  std::uint32_t attempts = 0;
  std::uint32_t turns = 0;
  std::uint32_t gate_runs = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> deadline_at;
  std::optional<std::uint64_t> finished_at;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t idle_secs = 0;
  bool overdue = false;

  bool operator==(const ExecutionTaskProgress&) const = default;
};

struct ExecutionBuildProgress {
  std::uint8_t progress_percent = 0;
  std::uint64_t plan_elapsed_secs = 0;
  std::uint64_t last_activity_age_secs = 0;
  std::optional<std::uint64_t> deadline_remaining_secs;
  std::string deadline_state = "none";  // "none", "active" or "overdue"
  std::optional<ExecutionTaskProgress> active_task;
  std::optional<std::uint64_t> plan_started_at;
  std::optional<std::uint64_t> plan_updated_at;
  std::vector<ExecutionTaskProgress> task_progress;
  bool plan_present = false;
};

struct ExecutionBuildSummary {
  bool plan_present = false;
  bool plan_completed = false;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::uint32_t turns_total = 0;
  std::uint32_t gate_runs = 0;
  std::uint32_t retries = 0;
  std::uint32_t failovers = 0;
  std::vector<std::string> actual_agents;
  std::optional<std::string> failed_task;

  bool operator==(const ExecutionBuildSummary&) const = default;
};

// What journey_cancel_build takes from a cancelled build.
struct ExecutionBuildCounters {
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::uint32_t gate_runs = 0;  // wraps at 32 bits
  std::optional<std::string> failed_task;

  bool operator==(const ExecutionBuildCounters&) const = default;
};

// The plan state of that plan run; nothing for a refused id or a missing,
// unreadable or refused file.
std::optional<PlanState> operator_execution_plan_state(const std::filesystem::path& home, std::string_view plan_id);

ExecutionTaskProgress operator_execution_task_row(const PlanTaskStatus& task, std::uint64_t now);
ExecutionBuildProgress operator_execution_task_rows(const PlanState& state, std::uint64_t now);
ExecutionBuildSummary operator_execution_build_summary_of(const PlanState& state);
ExecutionBuildSummary operator_execution_build_summary(const std::filesystem::path& home,
                                                       const OperatorExecution& execution);
ExecutionBuildCounters operator_execution_build_counters_of(const PlanState& state);
ExecutionBuildCounters operator_execution_build_counters(const std::filesystem::path& home,
                                                         std::string_view build_run_id);

// The 15 keys in order, absent times as null.
Json execution_task_progress_to_json(const ExecutionTaskProgress& row);

}  // namespace corvane
