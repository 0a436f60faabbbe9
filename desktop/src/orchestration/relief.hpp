#pragma once
// The relief worker of a waiting construction whose ready worker runs short
// of quota: the official client of the profile the execution policy
// proposes, opened by itself in a tmux session of its own inside the
// project, within the user's autonomy consent, and confirmed in its pane.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "autonomy/grant.hpp"
#include "continuity/record.hpp"
#include "execution_profile/transitions.hpp"
#include "execution_profile/types.hpp"
#include "platform/error.hpp"

namespace corvane {

// The grant's switch behind a proposal; keep and wait_for_reset have none:
// "aucune transition de profil à préparer".
Result<AutonomyPermissionKind> permission_for_action(ProfileTransitionAction action);

// "corvane-<agent>-profile-<project id kept to [A-Za-z0-9_-], 24 at most>-"
// and the first 10 hex digits of the SHA-256 of the profile's label.
std::string relief_session_name(std::string_view project_id, const ExecutionProfile& target);

// The profile of every ready managed worker of a required agent inside the
// project, several per agent possible, in listing order.
Result<std::vector<ExecutionProfile>> relief_ready_profiles(const std::filesystem::path& home,
                                                            const ContinuityState& state);

// True once a relief worker is confirmed, false when there is nothing to
// prepare (not due, policy not in adapter mode or changed, no consent, no
// constrained worker, no confirmation needed, a local target). The
// transition is spent only after the session opened; a refused consumption
// closes the session it just opened.
Result<bool> relief_profile_prepare(const std::filesystem::path& home, const ContinuityState& state);

}  // namespace corvane
