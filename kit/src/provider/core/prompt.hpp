#pragma once
// The team-contribution prompt sent to an agent's client, and the end marker
// that only the agent can write: the prompt asks for it in two halves, so
// the echo of the prompt on the screen never contains it whole.
#include <optional>
#include <string>
#include <string_view>

#include "runner/core/work_lots.hpp"

namespace corvane {

inline constexpr std::string_view kTeamPromptHeader = "[CORVANE · CONTRIBUTION D'ÉQUIPE]";
inline constexpr std::string_view kArtifactAcknowledgement = "CORVANE_ARTEFACT_DEPOSE";

// "[CORVANE_REPONSE_FIN_" + nonce + "]".
std::string provider_end_marker(std::string_view run_nonce);

// The paragraph that sends a file deliverable through the spool file; it
// begins with its own line feed.
std::string provider_spool_transport_paragraph(std::string_view linux_path, bool whole_mission);

// Lines joined by "\\n", no final line feed. `spool_path` adds the transport
// paragraph; the assignment's `solo` flag marks the whole mission.
std::string build_team_contribution_prompt(std::string_view team, std::string_view task, bool artifact,
                                           std::string_view run_nonce,
                                           const std::optional<std::string>& spool_path,
                                           const WorkAssignment& assignment);

}  // namespace corvane
