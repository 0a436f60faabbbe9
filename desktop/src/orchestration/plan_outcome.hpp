#pragma once
// How a build's plan run ended, read from the run's answer and its persisted
// plan progress, and written into the build's journey and continuity record:
// succeeded, cancelled by a human, waiting for a resume, or blocked.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::size_t kPlanStateScan = 200;

// The answer of a Work Plan run as the page receives it.
struct PlanRunResult {
  std::string run_id;
  bool success = false;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::optional<std::string> failed_task;
  std::optional<std::string> reason;
  std::string state_file;
  std::vector<std::string> worktree_changes;
  std::optional<std::string> journey_id;
  std::optional<std::string> journey_status;
  bool recoverable = false;
  std::string continuity_status;
};

// camelCase keys in field order, absent values as null.
Json plan_run_result_json(const PlanRunResult& result);

// A run's progress from its persisted plan state.
struct PlanRunProgress {
  std::optional<std::string> failed_task;    // first task not succeeded
  std::optional<std::string> failed_reason;  // that task's reason, trimmed, none when empty
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::uint32_t gate_runs = 0;  // saturating sum
};

struct PlanState;
PlanRunProgress plan_state_progress(const PlanState& state);
// The first of the (at most 200) listed plan states with exactly this run id.
std::optional<PlanRunProgress> plan_run_progress(const std::filesystem::path& home, std::string_view run_id);
// The same answer for every listed run id at once, from one listing.
std::map<std::string, PlanRunProgress, std::less<>> plan_run_progress_index(const std::filesystem::path& home);

// The waiting reason a failed run's texts point to, or none (blocked).
// `progress_reason` is the failed task's own reason, `reason` the merged one.
std::optional<std::string> plan_waiting_reason(const std::optional<std::string>& progress_reason,
                                               std::string_view reason);
// "human_cancelled", "cancelled" or a stop asked for, in any case.
bool plan_reason_is_cancel(std::string_view reason);

// Merges the progress into the answer, then records the ending in the
// journey and the continuity record, in that order, and clears the run's
// plan slot whatever happened. A failed journey or continuity write answers
// its text.
Result<PlanRunResult> plan_build_outcome(const std::filesystem::path& home, const std::filesystem::path& project_dir,
                                         std::string_view journey_id, std::string_view run_id,
                                         std::uint64_t expected_tasks, const Result<PlanRunResult>& answer);

}  // namespace corvane
