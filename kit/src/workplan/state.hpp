#pragma once
// The persisted progress of a plan run, `<home>/pilot/plans/<run id>.state`:
// nine key=value header lines, then one tab-separated `task=` line per task.
// Also the plan digest that binds a state to the Work Plan it started from,
// and the paths of the state and stop-request files. Readers of other
// subsystems link this without the run loop.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

inline constexpr std::string_view kPlanStateSchema = "corvane-plan-state-v4";
inline constexpr std::string_view kPlanStateSchemaV3 = "corvane-plan-state-v3";

// Codes 0 to 3 in this order.
enum class PlanTaskState : std::uint8_t { Pending = 0, Running = 1, Succeeded = 2, Failed = 3 };

// "pending", "running", "succeeded", "failed".
std::string_view plan_task_state_name(PlanTaskState state);
std::optional<PlanTaskState> plan_task_state_from_name(std::string_view name);

// One task's progress; fields in the column order of its `task=` line.
struct PlanTaskStatus {
  std::string task_id;
  std::string agent;  // routed to the last attempt; empty until routed
  PlanTaskState status = PlanTaskState::Pending;
  std::string reason;  // stop reason name or "interrupted"; empty until then
  std::uint32_t attempts = 0;
  std::uint32_t turns = 0;
  std::uint32_t gate_runs = 0;
  std::vector<std::string> agents_tried;
  std::string vendor;  // profile key of the last route
  bool writer_quiesced = false;
  std::string phase = "pending";
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::uint64_t> deadline_at;
  std::optional<std::uint64_t> finished_at;

  friend bool operator==(const PlanTaskStatus&, const PlanTaskStatus&) = default;
};

struct PlanState {
  std::string run_id;
  std::string plan_digest;
  std::string project;
  std::string project_digest;
  std::string execution_policy_sha256;  // may be empty in older files
  std::vector<PlanTaskStatus> tasks;    // the plan's task order
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;  // set by the caller before a save
  bool completed = false;

  friend bool operator==(const PlanState&, const PlanState&) = default;
};

// A pending task as a new state holds it.
PlanTaskStatus plan_task_status_new(std::string task_id);

// 64-bit FNV-1a over the plan's run-relevant fields: "fnv1a64:" and 16
// lowercase hexadecimal digits. Model, effort, domain and the approval list
// are left out, so changing them keeps a run resumable.
std::string workplan_digest(const WorkPlan& plan);

// The same hash over the UTF-8 text of a canonical project folder, with no
// separator byte; bytes that are not UTF-8 count as U+FFFD.
std::string plan_project_digest(std::string_view canonical_path);

// Only ASCII letters, digits, '-', '_', '.' and ':' kept, at most 120 of them.
std::string sanitize_state_token(std::string_view text);

// `<home>/pilot/plans/<id>.state` and `.stop`, or "identifiant de plan invalide".
Result<std::filesystem::path> plan_state_path(const std::filesystem::path& home, std::string_view run_id);
Result<std::filesystem::path> plan_stop_path(const std::filesystem::path& home, std::string_view run_id);

// The file text of a state, and its reading back (French error texts).
std::string plan_state_to_text(const PlanState& state);
Result<PlanState> plan_state_from_text(std::string_view text);

// Writes the state whole through a flushed temporary file renamed over the
// target, so a reader finds the old file or the new one, never nothing.
// Leaves `updated_at` as given. Returns the path written.
Result<std::filesystem::path> plan_state_save(const std::filesystem::path& home, const PlanState& state);
Result<PlanState> plan_state_load(const std::filesystem::path& path);

// `<home>/pilot/plans`: the plans' state and stop files.
std::filesystem::path plan_states_dir(const std::filesystem::path& home);

// Every readable `*.state` of `<home>/pilot/plans`, most recently updated
// first, at most `limit`. Never fails: damaged files are skipped.
std::vector<PlanState> plan_state_list_files(const std::filesystem::path& home, std::size_t limit);
// The first state of plan_state_list_files(home, limit) whose run id is
// `run_id`, without copying the others.
std::optional<PlanState> plan_state_find_listed(const std::filesystem::path& home, std::string_view run_id,
                                                std::size_t limit);

// The state a plan run starts from. A new run gets a fresh state, saved at
// once, and is refused when anything exists at its state path. A resumed run
// gets the stored state back only on the same plan digest, run id, canonical
// project folder, execution policy and task list; its running tasks become
// interrupted failures (not saved here). French refusal texts.
Result<PlanState> plan_state_prepare(const PlanRunConfig& config, std::string_view plan_digest);

}  // namespace corvane
