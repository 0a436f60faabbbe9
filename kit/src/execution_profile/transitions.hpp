#pragma once
// The relief proposed when an agent's client runs short of quota or works
// below the effort a task requires: keep, lower the effort, another model,
// another agent, a local model, or wait for the quota's reset. It only
// proposes; nothing is started, stopped or written.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "execution_profile/policy.hpp"
#include "execution_profile/types.hpp"

namespace corvane {

enum class ProfileTransitionAction : std::uint8_t {
  Keep,
  LowerEffort,
  SwitchModel,
  SwitchAgent,
  SwitchLocal,
  WaitForReset,
};

// "keep", "lower_effort", "switch_model", "switch_agent", "switch_local",
// "wait_for_reset".
std::string_view profile_transition_action_name(ProfileTransitionAction action);
// The fixed French reason of each action.
std::string_view profile_transition_reason(ProfileTransitionAction action);

struct ProfileTransition {
  ProfileTransitionAction action = ProfileTransitionAction::WaitForReset;
  std::optional<ExecutionProfile> target;  // absent only for wait_for_reset
  std::string reason;
  bool requires_confirmation = false;  // the target comes only from the policy
  bool executable_now = false;         // keep, or a target seen on a running client

  bool operator==(const ProfileTransition&) const = default;
};

// The planner's working record.
struct ProfileCandidate {
  ExecutionProfile profile;
  std::uint16_t priority = 0;
  bool agent_allowed = false;
  bool live = false;
};

// The effort floor of a task: reviewer and validator take the review floor,
// the class "simple" the simple floor, everything else the hard floor
// (exact comparisons). Unknown means no floor.
EffortLevel profile_effort_floor(const ContinuationPolicy& policy, std::string_view task_class,
                                 std::string_view role);

ProfileTransition plan_profile_transition(const ExecutionProfile& current,
                                          const std::vector<ExecutionProfile>& observed_profiles,
                                          const ContinuationPolicy& policy,
                                          const std::set<std::string>& allowed_agents,
                                          std::string_view task_class, std::string_view role);

}  // namespace corvane
