/*
 * Checks a consultation team and reduces it to one SHA-256 fingerprint. Agents and bindings are
 * normalised and sorted, checked against each other, then against the agent catalogue; the first
 * refusal returns its message and no hash is computed. The order of the input lists and the letter
 * case of agent ids therefore do not change the fingerprint.
 */
#include "orchestration/team.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "official_cli/core/target.hpp"
#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string orch_sha256_hex(std::string_view text) { return sha256_hex(text); }

Result<void> team_target_check(std::string_view agent, std::string_view target) {
  // Targets without the prefix pass at once. With it, the agent needs an official command and the
  // remainder must equal its id exactly: for "alpha", "official-cli:beta" is refused.
  if (!target.starts_with(kOfficialCliTargetPrefix)) return {};
  if (!official_cli_command_for_agent(agent) || target != fmt::format("{}{}", kOfficialCliTargetPrefix, agent))
    return std::unexpected(fmt::format("cible CLI officielle invalide pour {}", agent));
  return {};
}

Result<std::string> consultation_team_validate(const std::vector<std::string>& agents,
                                               const std::vector<TeamBinding>& bindings) {
  std::vector<std::string> ids;
  for (const auto& agent : agents) ids.push_back(ascii_lower(text_trim_ws(agent)));
  if (ids.empty() || std::ranges::any_of(ids, [](const auto& id) { return id.empty(); }))
    return std::unexpected(std::string("équipe de consultation invalide"));
  // Sorting puts equal ids side by side for the duplicate test, so "Alpha" and " alpha " are
  // refused together. The binary search below also depends on this order.
  std::ranges::sort(ids);
  if (std::ranges::adjacent_find(ids) != ids.end())
    return std::unexpected(std::string("un agent ne peut apparaître qu'une fois dans l'équipe"));

  std::vector<TeamBinding> bound;
  for (const auto& b : bindings) bound.push_back({ascii_lower(text_trim_ws(b.agent)), text_trim_ws(b.target)});
  if (std::ranges::any_of(bound, [](const auto& b) { return b.agent.empty() || b.target.empty(); }))
    return std::unexpected(std::string("cible forfait vide"));
  for (const auto& b : bound) {
    if (auto checked = team_target_check(b.agent, b.target); !checked) return std::unexpected(checked.error());
  }
  std::ranges::sort(bound, [](const auto& a, const auto& b) { return std::tie(a.agent, a.target) < std::tie(b.agent, b.target); });
  if (std::ranges::adjacent_find(bound, [](const auto& a, const auto& b) {
        return a.agent == b.agent || a.target == b.target;
      }) != bound.end())
    return std::unexpected(std::string("une session tmux ne peut représenter qu'un seul agent"));
  auto is_bound = [&](const std::string& id) {
    return std::ranges::any_of(bound, [&](const auto& b) { return b.agent == id; });
  };
  if (std::ranges::any_of(bound, [&](const auto& b) { return !std::ranges::binary_search(ids, b.agent); }))
    return std::unexpected(std::string("cible fournie pour un agent absent de l'équipe"));

  for (const auto& id : ids) {
    const auto agent = agent_catalog_find(id);
    if (!agent) return std::unexpected(fmt::format("agent inconnu dans l'équipe : {}", id));
    // Once this loop ends, the bindings name exactly the team's cloud agents, since strangers to
    // the team were refused above.
    switch (agent->kind) {
      case AgentKind::Cloud:
        if (!is_bound(id)) return std::unexpected(fmt::format("session forfait manquante pour {}", id));
        break;
      case AgentKind::Local:
        if (is_bound(id)) return std::unexpected(fmt::format("une IA locale ne doit pas recevoir de cible tmux : {}", id));
        break;
      default:
        return std::unexpected(fmt::format("worker non disponible dans Ruvezidoz : {}", id));
    }
  }

  // Agents "beta" and "alpha" with alpha bound to "work" give the lines "agent:alpha",
  // "agent:beta", "target:alpha=work", each ending in a newline. Any change to this text changes
  // the fingerprints, and recorded ones would no longer match.
  std::string canonical;
  for (const auto& id : ids) canonical += fmt::format("agent:{}\n", id);
  for (const auto& b : bound) canonical += fmt::format("target:{}={}\n", b.agent, b.target);
  return orch_sha256_hex(canonical);
}

}  // namespace corvane
