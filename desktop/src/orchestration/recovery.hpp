#pragma once
// The page's view of a construction left waiting for resources: where it
// stands, which required agents have a ready worker, whether it may resume
// now (by itself or by hand) and the relief the execution policy proposes
// for a worker under quota pressure. A pure reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "continuity/record.hpp"
#include "execution_profile/types.hpp"
#include "pilot/panes/discovery.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

struct ReadySession {
  std::string agent;
  std::string target;
  // As the pane's probe read it when the session was found ready.
  ExecutionProfile profile;
};

struct RecoveryContinuation {
  std::string action;
  std::string current_agent;
  std::string current_profile;
  std::optional<std::string> target_agent;
  std::optional<std::string> target_profile;
  std::string reason;
  bool requires_confirmation = false;
  bool executable_now = false;
};

struct RecoveryStatus {
  bool available = false;
  std::optional<std::string> run_id;
  std::optional<std::string> journey_id;
  std::optional<std::string> project_id;
  std::string status = "idle";
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t next_retry_at = 0;
  std::string last_reason;
  std::uint64_t completed_tasks = 0;
  std::uint64_t total_tasks = 0;
  std::optional<std::string> failed_task;
  std::vector<std::string> ready_agents;
  std::vector<std::string> ready_profiles;
  std::vector<std::string> waiting_agents;
  bool can_auto_resume = false;
  bool can_manual_resume = false;
  std::optional<RecoveryContinuation> continuation;
  std::string message;
};

Json recovery_status_json(const RecoveryStatus& status);

// "agent · model · mode m · quota q".
std::string profile_display_label(const ExecutionProfile& profile);
// Lower is better: healthy and unlimited 0, unknown 1, low 2, critical 3,
// exhausted 4.
unsigned quota_rank(QuotaState state);

// The profile under the most severe quota pressure (low, critical,
// exhausted), the last of equals; null when none is constrained.
const ExecutionProfile* recovery_constrained_profile(const std::vector<ExecutionProfile>& profiles);

// The run may take the engine: no other plan, no pilot loop, no mission. A
// poisoned record counts as busy.
bool engine_free_for_run(std::string_view run_id);
// Every write-ready managed worker pane of a required agent inside the
// run's project, in listing order, with the profile its probe read.
struct ReadyWorkerPane {
  std::string agent;
  std::string target;
  ExecutionProfile profile;
};
struct ReadyWorkerLook {
  std::optional<ProjectProfile> project;       // nothing: the run's project is not configured
  Result<std::vector<ReadyWorkerPane>> panes;  // empty without a project; the listing's failure
};
// The project is read while tmux lists the panes. The agent panes the last
// look found in the same project are captured by that same tmux run, and
// those captures are kept only when the listing shows exactly those panes.
ReadyWorkerLook ready_worker_look(const std::filesystem::path& home, const ContinuityState& state);
// One write-ready managed worker per required agent inside the project,
// the best quota then the preferred profile first, sorted by agent.
Result<std::vector<ReadySession>> resume_ready_sessions(const std::filesystem::path& home,
                                                        const ContinuityState& state);
// The tasks of the run's Work Plan file; 0 when it cannot be read.
std::uint64_t continuity_plan_task_count(const std::filesystem::path& home, const ContinuityState& state);

Result<RecoveryStatus> orch_recovery_snapshot(const std::filesystem::path& home,
                                              const std::optional<ContinuityState>& candidate, std::uint64_t now);

}  // namespace corvane
