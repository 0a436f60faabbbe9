/*
 * Chooses a relief for a profile whose quota is scarce or whose effort is under the task's floor.
 * When neither holds the planner returns Keep at once. Otherwise it gathers candidates from
 * observed profiles, policy preferences and at most one adapter step, drops the disallowed and
 * exhausted ones and sorts the rest by priority. It then tries the reliefs in a fixed order, first
 * on live candidates and then on all that remain, and the first fit wins. No state survives a
 * call.
 */
#include "execution_profile/transitions.hpp"

#include <algorithm>

#include "execution_profile/profile.hpp"

namespace corvane {
namespace {

bool known(EffortLevel e) { return e != EffortLevel::Unknown; }
// Relies on EffortLevel being declared from least to most effort; reordering it would change the
// comparisons here and the one-step decrement in adapter_candidate.
int rank(EffortLevel e) { return static_cast<int>(e); }

// Unknown is not scarce, so a quota that could not be read never starts a transition by itself.
bool scarce(QuotaState q) {
  return q == QuotaState::Low || q == QuotaState::Critical || q == QuotaState::Exhausted;
}

// A known effort at least the floor, or no floor at all.
bool meets_floor(EffortLevel effort, EffortLevel floor) {
  // An Unknown effort fails any known floor.
  return !known(floor) || (known(effort) && rank(effort) >= rank(floor));
}

// The two flags are opposites here, which is why WaitForReset, where both are false, is built
// separately.
ProfileTransition make(ProfileTransitionAction action, std::optional<ExecutionProfile> target,
                       bool live) {
  return ProfileTransition{action, std::move(target), std::string(profile_transition_reason(action)),
                           !live, live};
}

// Derives a profile one effort step below the current one, with the same agent, client and model:
// Ultra gives High if the floor permits it. Nothing has been observed running at that level, so
// the candidate is not live.
std::optional<ProfileCandidate> adapter_candidate(const ExecutionProfile& current,
                                                  const ContinuationPolicy& policy,
                                                  const std::set<std::string>& allowed,
                                                  EffortLevel floor) {
  if (policy.mode_change != kModeAdapterConfirmed) return std::nullopt;
  const std::string& agent = current.agent_id;
  if (agent != "fable" && agent != "codex" && agent != "grok") return std::nullopt;
  if (allowed.empty() || !allowed.contains(agent)) return std::nullopt;
  if (!current.model_id || !known(current.effort) || current.effort == EffortLevel::Minimal) {
    return std::nullopt;
  }
  // Unknown and Minimal were turned away above, so the subtraction lands on a usable level.
  const auto lower = static_cast<EffortLevel>(rank(current.effort) - 1);
  if (known(floor) && rank(lower) < rank(floor)) return std::nullopt;
  if (lower == EffortLevel::Minimal && agent != "codex") return std::nullopt;
  // 65535 is the largest uint16_t, and this candidate is also added last, so it loses ties in the
  // stable sort too.
  ProfileCandidate c{current, 65535, true, false};
  c.profile.mode_id = std::string(effort_level_name(lower));
  c.profile.effort = lower;
  // The copied quota may be Exhausted, which would remove the candidate at the eligibility filter.
  c.profile.quota_state = QuotaState::Unknown;
  c.profile.source = std::string(kSourceDeclared);
  return c;
}

}  // namespace

// Without a default label, compilers that warn about unhandled enumerators can point out a new
// action.
std::string_view profile_transition_action_name(ProfileTransitionAction action) {
  switch (action) {
    case ProfileTransitionAction::Keep: return "keep";
    case ProfileTransitionAction::LowerEffort: return "lower_effort";
    case ProfileTransitionAction::SwitchModel: return "switch_model";
    case ProfileTransitionAction::SwitchAgent: return "switch_agent";
    case ProfileTransitionAction::SwitchLocal: return "switch_local";
    case ProfileTransitionAction::WaitForReset: break;
  }
  return "wait_for_reset";
}

std::string_view profile_transition_reason(ProfileTransitionAction action) {
  switch (action) {
    case ProfileTransitionAction::Keep:
      return "profil courant compatible et quota non signalé comme rare";
    case ProfileTransitionAction::LowerEffort:
      return "même client et même modèle, effort réduit pour préserver le forfait";
    case ProfileTransitionAction::SwitchModel: return "modèle plus disponible dans le même client autorisé";
    case ProfileTransitionAction::SwitchAgent: return "autre forfait explicitement autorisé et disponible";
    case ProfileTransitionAction::SwitchLocal: return "repli local autorisé, sans consommation de forfait";
    case ProfileTransitionAction::WaitForReset: break;
  }
  return "aucun profil autorisé ne satisfait encore le contrat";
}

EffortLevel profile_effort_floor(const ContinuationPolicy& policy, std::string_view task_class,
                                 std::string_view role) {
  // The role is tested first, so a reviewer of a simple task still gets the review floor.
  if (role == "reviewer" || role == "validator") return policy.review_minimum_effort;
  if (task_class == "simple") return policy.simple_minimum_effort;
  return policy.hard_minimum_effort;
}

ProfileTransition plan_profile_transition(const ExecutionProfile& current,
                                          const std::vector<ExecutionProfile>& observed_profiles,
                                          const ContinuationPolicy& policy,
                                          const std::set<std::string>& allowed_agents,
                                          std::string_view task_class, std::string_view role) {
  const EffortLevel floor = profile_effort_floor(policy, task_class, role);
  if (!scarce(current.quota_state) && meets_floor(current.effort, floor)) {
    return make(ProfileTransitionAction::Keep, current, true);
  }

  const std::string label = execution_profile_label(current);
  std::vector<ProfileCandidate> candidates;
  for (const auto& p : observed_profiles) {
    // The label decides what counts as the current profile; an entry with the same label is
    // skipped even if its effort or quota differs.
    if (execution_profile_label(p) == label) continue;
    candidates.push_back({p, 0, allowed_agents.contains(p.agent_id), true});
  }
  std::vector<const ProfilePreference*> preferences;
  for (const auto& pref : policy.profiles) {
    if (profile_preference_key(pref) != label) preferences.push_back(&pref);
  }
  // Stability keeps the policy's own order among equal priorities.
  std::stable_sort(preferences.begin(), preferences.end(),
                   [](const auto* a, const auto* b) { return a->priority < b->priority; });
  for (const auto* pref : preferences) {
    ExecutionProfile p;
    p.agent_id = pref->agent_id;
    p.provider_id = pref->provider_id;
    p.client_id = pref->client_id;
    p.model_id = pref->model_id;
    p.mode_id = pref->mode_id;
    p.effort = pref->effort;
    p.quota_state = QuotaState::Unknown;
    p.source = std::string(kSourceDeclared);
    candidates.push_back({std::move(p), pref->priority, allowed_agents.contains(pref->agent_id), false});
  }
  if (auto adapter = adapter_candidate(current, policy, allowed_agents, floor)) {
    candidates.push_back(std::move(*adapter));
  }

  // These pointers refer to elements of candidates, so nothing may be added to that vector from
  // here on: a reallocation would leave them dangling.
  std::vector<const ProfileCandidate*> eligible;
  for (const auto& c : candidates) {
    if (c.agent_allowed && c.profile.quota_state != QuotaState::Exhausted) eligible.push_back(&c);
  }
  std::stable_sort(eligible.begin(), eligible.end(),
                   [](const auto* a, const auto* b) { return a->priority < b->priority; });

  // Optionals are compared, so two absent models count as the same, and an absent one differs from
  // any named model.
  const auto same_model = [&](const ExecutionProfile& p) { return p.model_id == current.model_id; };
  const auto same_client = [&](const ExecutionProfile& p) {
    return p.agent_id == current.agent_id && p.client_id == current.client_id;
  };
  // Because the whole ladder runs on live candidates first, a live agent switch beats a declared
  // lower effort.
  for (const bool live_only : {true, false}) {
    const auto first = [&](auto&& fits) -> const ProfileCandidate* {
      for (const auto* c : eligible) {
        if ((!live_only || c->live) && fits(c->profile)) return c;
      }
      return nullptr;
    };
    if (policy.allow_lower_effort && known(current.effort)) {
      if (const auto* c = first([&](const ExecutionProfile& p) {
            return same_client(p) && same_model(p) && known(p.effort) &&
                   rank(p.effort) < rank(current.effort) && meets_floor(p.effort, floor);
          })) {
        return make(ProfileTransitionAction::LowerEffort, c->profile, c->live);
      }
    }
    if (policy.allow_model_switch) {
      if (const auto* c = first([&](const ExecutionProfile& p) {
            return same_client(p) && !same_model(p) && meets_floor(p.effort, floor);
          })) {
        return make(ProfileTransitionAction::SwitchModel, c->profile, c->live);
      }
    }
    if (policy.allow_agent_switch) {
      if (const auto* c = first([&](const ExecutionProfile& p) {
            // Local profiles are left to the next branch, which has its own permission.
            return p.provider_id != "local" && p.agent_id != current.agent_id &&
                   meets_floor(p.effort, floor);
          })) {
        return make(ProfileTransitionAction::SwitchAgent, c->profile, c->live);
      }
    }
    if (policy.allow_local) {
      // No floor applies here, so a local model of Unknown effort is accepted even for a reviewer.
      if (const auto* c = first([](const ExecutionProfile& p) { return p.provider_id == "local"; })) {
        return make(ProfileTransitionAction::SwitchLocal, c->profile, c->live);
      }
    }
  }
  return ProfileTransition{ProfileTransitionAction::WaitForReset, std::nullopt,
                           std::string(profile_transition_reason(ProfileTransitionAction::WaitForReset)),
                           false, false};
}

}  // namespace corvane
