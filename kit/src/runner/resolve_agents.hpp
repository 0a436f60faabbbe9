#pragma once
// Whether a team reaches beyond the local models: such a team works on the
// project's sources and needs its Git repository.
#include <span>
#include <string>

namespace corvane {

// True at the first id that the agent catalog does not know or that is not a
// local model; false for an empty team or a team of local models only.
bool runner_resolve_agents(std::span<const std::string> agent_ids);

}  // namespace corvane
