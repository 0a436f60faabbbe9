/*
 * Looks ids up in the agent catalog until one settles the answer, testing for a missing entry
 * before reading its kind.
 */
#include "runner/resolve_agents.hpp"

#include "operator/catalog.hpp"

namespace corvane {

bool runner_resolve_agents(std::span<const std::string> agent_ids) {
  for (const auto& id : agent_ids) {
    const auto agent = agent_catalog_find(id);
    if (!agent || agent->kind != AgentKind::Local) return true;
  }
  return false;
}

}  // namespace corvane
