#pragma once
// The continuity document: the resumable runs with their retry budget,
// whether their retry window is open now, how far their plan got, and what
// the live agent panes of their project suggest under the execution
// policy. It only describes: no profile is changed, nothing is sent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "continuity/record.hpp"
#include "execution_profile/policy.hpp"
#include "execution_profile/types.hpp"
#include "mcp/pane_view.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"
#include "workplan/state.hpp"

namespace corvane {

inline constexpr std::string_view kMcpContinuitySchema = "corvane.mcp.continuity.v1";
inline constexpr std::string_view kMcpInvalidPolicySchema = "corvane.execution-policy.invalid";

Json mcp_continuity_document(const std::filesystem::path& home, std::size_t max_runs);
// The same at a given time (whole Unix seconds).
Json mcp_continuity_document_at(const std::filesystem::path& home, std::size_t max_runs, std::uint64_t now);
// The same from sources already read: the loaded policy, the plan states and
// the continuity records in their listers' order (newest first; cut here to
// 200 and to max_runs), the profiles of `projects_list` and a snapshot's
// panes.
Json mcp_continuity_document_from(const Result<ContinuationPolicy>& policy, std::size_t max_runs, std::uint64_t now,
                                  std::span<const PlanState> plan_states, std::span<const ContinuityState> records,
                                  std::span<const ProjectProfile> projects, McpPaneView& panes);

// The pane of the run's agents inside its project under the heaviest quota
// pressure, and the transition proposed for it; nothing when the project is
// unknown, tmux cannot be listed or no such pane runs short of quota.
std::optional<Json> mcp_continuation_recommendation(const std::filesystem::path& home,
                                                    const ContinuityState& state,
                                                    const ContinuationPolicy& policy);
// The same with the profiles of `projects_list` and the panes of a
// snapshot: no pane is listed for an unknown project, and a pane already
// probed is not captured again.
std::optional<Json> mcp_continuation_recommendation_from(const ContinuityState& state,
                                                         const ContinuationPolicy& policy,
                                                         std::span<const ProjectProfile> projects,
                                                         McpPaneView& panes);
Json mcp_execution_profile_view(const ExecutionProfile& profile);

}  // namespace corvane
