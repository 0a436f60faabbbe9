#pragma once
// Operator teams: proposing one when the user names none, normalising and
// checking a requested one, and binding each cloud member to exactly one
// target. All pure: they read one inventory snapshot and the catalog.
#include <string>
#include <string_view>
#include <vector>

#include "operator/inventory.hpp"
#include "platform/error.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::size_t kOperatorMaxTeam = 6;

struct OperatorSessionBinding {
  std::string agent;   // catalog id
  std::string target;  // a tmux pane id, or "official-cli:<agent>"

  bool operator==(const OperatorSessionBinding&) const = default;
};

// Up to three usable agents (plus one local model for a build), preferred
// agents first, then the catalog's defaults; sorted when two or more.
std::vector<std::string> operator_select_team(const ProjectProfile& project, std::string_view intent,
                                              const OperatorAgentInventory& inventory);

// The requested team (or the preferred agents then qwen, fable and codex),
// lower-cased, checked, at most six, sorted.
Result<std::vector<std::string>> operator_normalize_team(const std::vector<std::string>& preferred_agents,
                                                         const std::vector<std::string>& requested,
                                                         std::string_view intent);

Result<void> operator_validate_team(const std::vector<std::string>& team, std::string_view intent);

// One target per cloud member (local models need none), sorted by agent.
Result<std::vector<OperatorSessionBinding>> operator_bind_agent_sessions(std::string_view project_id,
                                                                         const std::vector<std::string>& team,
                                                                         std::string_view intent,
                                                                         const OperatorAgentInventory& inventory);

}  // namespace corvane
