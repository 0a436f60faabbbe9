#pragma once
// The Plans view's commands: a Work Plan's preview, its run against one
// project with agent panes bound to it, and the history of plan runs. The
// start checks everything before it takes the plan slot, runs the plan to
// its end, and never reports a failed run as an error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/plan_outcome.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

inline constexpr std::size_t kPlanWorktreeChangesMax = 200;
inline constexpr std::size_t kPlanHistoryRows = 12;

struct PlanTargetRequest {
  std::string agent;
  std::string target;
};

struct PlanStartRequest {
  std::string plan_path;
  std::string project;
  std::vector<PlanTargetRequest> targets;
  std::optional<std::string> resume_run_id;
  std::optional<std::string> reserved_run_id;
  std::optional<std::string> expected_policy_sha256;
  std::uint32_t max_turns = 0;
  std::uint64_t total_timeout_secs = 0;
  std::uint64_t turn_timeout_secs = 0;
  std::uint64_t gate_timeout_secs = 0;
  std::uint64_t settle_secs = 0;
};

// Object or eleven-value array; the first missing required key by name.
Result<PlanStartRequest> plan_start_request_from_json(const Json& value);

// The approvals missing from `require_human_approval`, write_files first.
std::vector<std::string> workplan_missing_approvals(const WorkPlan& plan);

// Who clears the plan slot once the run has ended.
enum class PlanSlotRelease : std::uint8_t {
  AtEnd,          // the page's own start
  ByCallerSettle  // a build: plan_build_outcome clears it after its writes
};

// Who takes the plan slot for the run.
enum class PlanSlotTake : std::uint8_t {
  AtStart,  // the start's own guard, after its checks
  ByCaller  // a resume took it for the run before touching its records
};

// The whole start, the run on this thread included. `release` ByCallerSettle
// leaves the slot held on every path after it was taken; `take` ByCaller
// runs the resumed run in the slot its caller holds for it.
Result<PlanRunResult> orchestrator_start(const PlanStartRequest& request,
                                         PlanSlotRelease release = PlanSlotRelease::AtEnd,
                                         PlanSlotTake take = PlanSlotTake::AtStart);

Result<Json> orchestrator_preview(std::string_view plan_path);
Json orchestrator_history(const std::filesystem::path& home);

}  // namespace corvane
