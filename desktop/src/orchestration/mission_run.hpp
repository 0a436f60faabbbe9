#pragma once
// The Ruvezidoz mission run behind `run_orch`: the checks made before
// anything is reserved, then the reservation, the consultation on a blocking
// worker, the after-run boundary check, the Hermes review of a bound mission
// and the seal. Every way out after the reservation frees the engine before
// the answer leaves.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_lane/operator_lane.hpp"
#include "orchestration/seal.hpp"
#include "orchestration/team.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/error.hpp"
#include "projects/project.hpp"
#include "runner/core/consultation_options.hpp"

namespace corvane {

// The arguments of `run_orch` as the page sent them.
struct OrchMissionArgs {
  std::string task;
  std::string project_id;
  std::vector<std::string> agents;
  std::vector<TeamBinding> targets;
  std::optional<std::string> operator_request_id;
  std::optional<std::string> operator_request_sha256;
  std::optional<std::string> trace_id;
};

// What the checks hand to the run.
struct MissionPreflight {
  std::filesystem::path home;
  std::string project_id;  // trimmed
  std::string run_id;      // the trace id
  std::string team_sha256;
  bool official_cli_team = false;
  std::optional<ActiveOperatorConsultation> operator_binding;
  ProjectProfile project;
  std::filesystem::path project_dir;  // canonical
  ConsultationOptions runner_context;
  std::optional<WorktreeBaseline> boundary;
};

// The request id when given (the trace must then be that id), else the
// trace, else "o" and the nanosecond counter. Both trimmed; a value is 1 to
// 120 ASCII letters, digits, "_" or "-".
Result<std::string> orch_resolve_trace_id(const std::optional<std::string>& trace_id,
                                          const std::optional<std::string>& operator_request_id);

// The lane's answer against the page's request id and fingerprint: the exact
// active request, or none when neither the lane nor the page names one.
Result<std::optional<ActiveOperatorConsultation>> orch_bind_operator_request(
    const Result<std::optional<ActiveOperatorConsultation>>& lane, const std::optional<std::string>& request_id,
    const std::optional<std::string>& request_sha256);

// Whether the runner drives the agent through its official client.
bool runner_resolve_agent_target(const ConsultationOptions& context, std::string_view agent);

// One session target of a normalised agent: an official client target must
// be the agent's own, any other a valid tmux target that is a live, ready
// pane of that agent inside the project (unless the runner uses the client).
Result<void> orch_check_session_target(const ConsultationOptions& context, std::string_view agent,
                                       std::string_view target, const std::filesystem::path& project_dir,
                                       std::string_view project_id);

// The checks in their order, each refusal journalled; nothing is reserved.
Result<MissionPreflight> orch_mission_preflight(const OrchMissionArgs& args,
                                                const LaneClock& clock = lane_system_clock());

// The whole mission: the sealed consultation, or one error text.
Result<ConsultationSeal> orch_run_mission(const OrchMissionArgs& args, const LaneClock& clock = lane_system_clock());

}  // namespace corvane
