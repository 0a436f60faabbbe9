/*
 * Chooses, checks and binds the agents of an Operator request, reading the catalog and one
 * inventory snapshot. Selection proposes agents that are usable now, while normalising cleans up a
 * requested list and ends with the same validation that can be called alone. Both of those go
 * through check_member, so their identifier, repeat and unknown-agent refusals share one wording.
 * Binding comes after a team is settled and gives each cloud member its single target.
 */
#include "operator/teams.hpp"

#include <algorithm>

#include "agent_catalog/catalog.hpp"
#include "operator/eligibility.hpp"
#include "operator/identifiers.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr const char* kTwiceText = "un agent Operator ne peut apparaitre qu'une fois";
constexpr const char* kUnknownText = "agent Operator inconnu: ";

bool contains_ignoring_ascii_case(const std::vector<std::string>& list, std::string_view id) {
  const std::string wanted = ascii_lower(id);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return ascii_lower(item) == wanted; });
}

// The list followed by the defaults it does not already hold.
std::vector<std::string> with_defaults(std::vector<std::string> list, std::initializer_list<std::string_view> defaults) {
  // The list keeps its own order and spelling. A preferred "Qwen" stays as written and stops
  // "qwen" from being appended.
  for (auto id : defaults) {
    if (!contains_ignoring_ascii_case(list, id)) list.emplace_back(id);
  }
  return list;
}

// The checks of one member shared by normalising and checking: the
// identifier rule, no repeat among `taken`, a catalog agent.
Result<CatalogAgent> check_member(std::string_view entry, const std::vector<std::string>& taken) {
  auto id = operator_validate_identifier(entry, "agent");
  if (!id) return std::unexpected(id.error());
  // This comparison is case-sensitive, so normalising lower-cases an entry before it gets here.
  if (std::find(taken.begin(), taken.end(), *id) != taken.end()) return std::unexpected(std::string(kTwiceText));
  auto agent = agent_catalog_find(*id);
  if (!agent) return std::unexpected(kUnknownText + *id);
  return std::move(*agent);
}

}  // namespace

std::vector<std::string> operator_select_team(const ProjectProfile& project, std::string_view intent,
                                              const OperatorAgentInventory& inventory) {
  // Preferred agents come first, and the loops below stop at a fixed size, so the defaults just
  // fill the places left over.
  const auto candidates =
      with_defaults(project.preferred_agents, {"fable", "grok", "codex", "kimi", "qwen", "phi", "mistral"});
  std::vector<std::string> team;
  if (intent == kOperatorConsultThenBuild) {
    for (const auto& candidate : candidates) {
      if (team.size() == 3) break;
      const auto agent = agent_catalog_find(candidate);
      // Exactly one ready worker is required: none leaves nothing to bind, and two would be
      // refused as ambiguous by operator_bind_agent_sessions.
      if (agent && agent->kind == AgentKind::Cloud &&
          operator_ready_managed_workers(inventory.rows, project.id, agent->id).size() == 1) {
        team.push_back(agent->id);
      }
    }
    // A local model joins a build just once two cloud agents are found, and the loop stops at the
    // first that is ready, so a build team has at most four members. With fewer than two cloud
    // agents the short team is returned as it is.
    if (team.size() >= 2) {
      for (const auto& candidate : candidates) {
        const auto agent = agent_catalog_find(candidate);
        if (agent && agent->kind == AgentKind::Local &&
            operator_agent_eligibility(inventory, project.id, *agent, intent).consultation_ready) {
          team.push_back(agent->id);
          break;
        }
      }
    }
  } else {
    for (const auto& candidate : candidates) {
      if (team.size() == 3) break;
      const auto agent = agent_catalog_find(candidate);
      if (!agent) continue;
      // Cloud agents need exactly one consultation candidate, local models need to be ready, and
      // any other kind fails both branches.
      const bool usable =
          (agent->kind == AgentKind::Cloud &&
           operator_consult_candidates(inventory.rows, project.id, agent->id).size() == 1) ||
          (agent->kind == AgentKind::Local &&
           operator_agent_eligibility(inventory, project.id, *agent, intent).consultation_ready);
      if (usable) team.push_back(agent->id);
    }
  }
  if (team.size() >= 2) {
    // std::unique removes neighbouring repeats alone, so the sort has to come first. Repeats can
    // arise because with_defaults does not check the project's own list for them.
    std::sort(team.begin(), team.end());
    team.erase(std::unique(team.begin(), team.end()), team.end());
  }
  return team;
}

Result<std::vector<std::string>> operator_normalize_team(const std::vector<std::string>& preferred_agents,
                                                         const std::vector<std::string>& requested,
                                                         std::string_view intent) {
  // An empty request is not an error: it falls back to the preferred agents plus the defaults.
  const auto list = requested.empty() ? with_defaults(preferred_agents, {"qwen", "fable", "codex"}) : requested;
  std::vector<std::string> taken;
  for (const auto& entry : list) {
    if (taken.size() == kOperatorMaxTeam) break;  // the rest is never looked at
    // Lower-casing first makes "Fable" and "fable" the same entry, so giving both is refused as a
    // repeat.
    auto agent = check_member(ascii_lower(entry), taken);
    if (!agent) return std::unexpected(agent.error());
    if (agent->kind == AgentKind::GpuWorker) {
      return std::unexpected(std::string("un worker GPU n'est pas un participant de consultation"));
    }
    taken.push_back(std::move(agent->id));
  }
  // Validation runs again on the finished list because the loop does not know the intent; this is
  // where a build with fewer than two cloud agents is refused.
  if (auto valid = operator_validate_team(taken, intent); !valid) return std::unexpected(valid.error());
  std::sort(taken.begin(), taken.end());
  return taken;
}

Result<void> operator_validate_team(const std::vector<std::string>& team, std::string_view intent) {
  if (team.empty() || team.size() > kOperatorMaxTeam) {
    return std::unexpected(std::string("la demande exige entre 1 et 6 agents"));
  }
  std::vector<std::string> seen;
  std::size_t cloud = 0;
  for (const auto& member : team) {
    // The member is passed as given, without the lower-casing done by normalising.
    auto agent = check_member(member, seen);
    if (!agent) return std::unexpected(agent.error());
    if (agent->kind == AgentKind::GpuWorker) {
      return std::unexpected(std::string("worker GPU interdit dans la consultation"));
    }
    if (agent->kind == AgentKind::Cloud) ++cloud;
    seen.push_back(std::move(agent->id));
  }
  // Local models pass the checks but do not count here: a build with one cloud agent and two local
  // models is refused.
  if (intent == kOperatorConsultThenBuild && cloud < 2) {
    return std::unexpected(std::string("consult_then_build exige deux agents cloud pour implementation et revue"));
  }
  return {};
}

Result<std::vector<OperatorSessionBinding>> operator_bind_agent_sessions(std::string_view project_id,
                                                                         const std::vector<std::string>& team,
                                                                         std::string_view intent,
                                                                         const OperatorAgentInventory& inventory) {
  const bool build = intent == kOperatorConsultThenBuild;
  std::vector<OperatorSessionBinding> bindings;
  for (const auto& member : team) {
    const auto agent = agent_catalog_find(member);
    if (!agent) return std::unexpected("agent inconnu: " + member);
    if (agent->kind == AgentKind::GpuWorker) return std::unexpected("worker non disponible dans Operator: " + agent->id);
    // Local models get no binding, so the result can be shorter than the team, and is empty for a
    // team made up of them alone.
    if (agent->kind == AgentKind::Local) continue;
    std::vector<const OperatorInventoryRow*> candidates;
    // An intent that is neither of the two leaves the candidates empty and ends in the "aucune
    // session" refusal below.
    if (intent == kOperatorConsultOnly) {
      candidates = operator_consult_candidates(inventory.rows, project_id, agent->id);
    } else if (build) {
      candidates = operator_ready_managed_workers(inventory.rows, project_id, agent->id);
    }
    // Several matches are refused rather than settled by taking the first, so the user decides
    // which session is used.
    if (candidates.size() > 1) {
      return std::unexpected(std::string("plusieurs ") + (build ? "workers Corvane" : "sessions manuelles") +
                             " eligibles pour " + agent->id + "; conserve une session unique");
    }
    if (candidates.empty()) return std::unexpected("aucune session exacte eligible pour " + agent->id);
    // The dereference relies on both candidate functions returning only rows that carry a target.
    // The reference stays valid because the pointers lead into the caller's inventory.
    const std::string& target = *candidates.front()->target;
    // Two agents may each have a single candidate and still share it, which the per-agent checks
    // above cannot see.
    if (std::any_of(bindings.begin(), bindings.end(), [&](const auto& b) { return b.target == target; })) {
      return std::unexpected(std::string("une session tmux ne peut pas etre liee a deux agents"));
    }
    bindings.push_back({agent->id, target});
  }
  // Callers get the order of agent ids whatever the order of the team, so a binding has to be
  // looked up by agent and not by position.
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const OperatorSessionBinding& a, const OperatorSessionBinding& b) { return a.agent < b.agent; });
  return bindings;
}

}  // namespace corvane
