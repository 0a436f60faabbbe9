/*
 * Joins continuity records with plan states by run_id and with projects by project_id, and turns
 * the result into one JSON document. The entry points that take a home folder read the sources and
 * pass them to the _from variants, which do the work on what they are given. One McpPaneView
 * serves all rows of a document, so panes listed or probed for one run are reused for the next. A
 * policy that fails to load becomes an error section and leaves the recommendations null; the rows
 * are still built.
 */
#include "mcp/continuity_document.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "continuity/operations.hpp"
#include "diagnostics/redact.hpp"
#include "execution_profile/transitions.hpp"
#include "mcp/conventions.hpp"
#include "pilot/panes/discovery.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "projects/project.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

// Used both as the limit when reading from disk and as the cut on lists passed in, so both routes
// see the same plans.
constexpr std::size_t kPlanStatesRead = 200;

// 0 for the quota states that never make a pane current.
int quota_pressure(QuotaState state) {
  switch (state) {
    case QuotaState::Low: return 1;
    case QuotaState::Critical: return 2;
    case QuotaState::Exhausted: return 3;
    default: return 0;
  }
}

// The members both profile forms open with, in key order.
template <class Profile>
Json profile_head(const Profile& p) {
  return Json{{"agent_id", mcp_identifier(p.agent_id)},
              {"client_id", mcp_identifier(p.client_id)},
              {"effort", effort_level_name(p.effort)},
              {"mode_id", mcp_optional_identifier(p.mode_id)},
              {"model_id", mcp_optional_identifier(p.model_id)}};
}

// Gives one of two shapes, told apart by schema: two keys when loading failed, eleven when it
// worked. The error text is redacted before it enters the document.
Json policy_section(const Result<ContinuationPolicy>& policy) {
  Json section = Json::object();
  if (!policy) {
    section["error"] = diag_redact_text(policy.error());
    section["schema"] = kMcpInvalidPolicySchema;
    return section;
  }
  Json declared = Json::array();
  for (const auto& p : policy->profiles) {
    Json entry = profile_head(p);
    entry["priority"] = p.priority;
    entry["provider_id"] = mcp_identifier(p.provider_id);
    declared.push_back(std::move(entry));
  }
  section["allow_agent_switch"] = policy->allow_agent_switch;
  section["allow_local"] = policy->allow_local;
  section["allow_lower_effort"] = policy->allow_lower_effort;
  section["allow_model_switch"] = policy->allow_model_switch;
  section["declared_profile_count"] = policy->profiles.size();
  section["declared_profiles"] = std::move(declared);
  section["hard_minimum_effort"] = effort_level_name(policy->hard_minimum_effort);
  section["mode_change"] = policy->mode_change;
  section["review_minimum_effort"] = effort_level_name(policy->review_minimum_effort);
  section["schema"] = policy->schema;
  section["simple_minimum_effort"] = effort_level_name(policy->simple_minimum_effort);
  return section;
}

// Builds one row with the same keys whatever is known about the run. A record without a plan
// reports 0 of 0 tasks and an empty id list.
Json run_row(const ContinuityState& state, std::span<const PlanState> plans,
             const Result<ContinuationPolicy>& policy, std::uint64_t now, std::span<const ProjectProfile> projects,
             McpPaneView& panes) {
  // The first match wins; as plans arrive newest first, that is the newest plan for this run.
  const auto match = std::find_if(plans.begin(), plans.end(),
                                  [&](const PlanState& plan) { return plan.run_id == state.run_id; });
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::set<std::string> profile_ids;
  if (match != plans.end()) {
    // The total covers tasks in every state, so failed and pending ones count here but not in
    // completed.
    total = match->tasks.size();
    for (const auto& task : match->tasks) {
      if (task.status == PlanTaskState::Succeeded) ++completed;
      // The set removes duplicates and sorts. Vendors "p2", "p1", "p2", "" and " p1 " give p1 and
      // p2: the blanks are cleaned off and an empty id is skipped.
      if (std::string id = mcp_identifier(task.vendor); !id.empty()) profile_ids.insert(std::move(id));
    }
  }
  Json agents = Json::array();
  for (const auto& agent : state.required_agents) agents.push_back(mcp_identifier(agent));

  Json row = Json::object();
  row["completed_tasks"] = completed;
  // Set to null first so that the key is present even without a policy or a recommendation.
  row["continuation_recommendation"] = nullptr;
  if (policy) {
    if (auto recommendation = mcp_continuation_recommendation_from(state, *policy, projects, panes)) {
      row["continuation_recommendation"] = std::move(*recommendation);
    }
  }
  row["execution_policy_sha256"] = state.execution_policy_sha256;
  // Going through a vector makes an empty set come out as [] and not as null.
  row["execution_profile_ids"] = Json(std::vector<std::string>(profile_ids.begin(), profile_ids.end()));
  row["human_go_recorded"] = state.human_go_recorded;
  row["journey_id"] = mcp_identifier(state.journey_id);
  row["last_reason"] = diag_redact_text(state.last_reason);
  row["max_retries"] = state.max_retries;
  row["next_retry_at"] = state.next_retry_at;
  row["project_id"] = mcp_identifier(state.project_id);
  row["required_agents"] = std::move(agents);
  row["retry_count"] = state.retry_count;
  // The owner's rule: waiting (either spelling), budget left, due, and
  // stopped for a reason that allows an automatic resume.
  row["retry_window_open"] = continuity_is_retry_due(state, now);
  row["run_id"] = mcp_identifier(state.run_id);
  row["status"] = mcp_identifier(continuity_status_name(state.status));
  row["total_tasks"] = total;
  return row;
}

}  // namespace

Json mcp_execution_profile_view(const ExecutionProfile& profile) {
  Json view = profile_head(profile);
  view["provider_id"] = mcp_identifier(profile.provider_id);
  view["quota_state"] = quota_state_name(profile.quota_state);
  view["source"] = mcp_identifier(profile.source);
  return view;
}

// Each call starts with a fresh pane view, so it sees panes that were opened since the last call.
std::optional<Json> mcp_continuation_recommendation(const fs::path& home, const ContinuityState& state,
                                                    const ContinuationPolicy& policy) {
  McpPaneView panes;
  return mcp_continuation_recommendation_from(state, policy, projects_list(home), panes);
}

std::optional<Json> mcp_continuation_recommendation_from(const ContinuityState& state,
                                                         const ContinuationPolicy& policy,
                                                         std::span<const ProjectProfile> projects,
                                                         McpPaneView& panes) {
  // The first profile of that id in list order, as projects_find gives it.
  const auto project = std::find_if(projects.begin(), projects.end(),
                                    [&](const ProjectProfile& p) { return p.id == state.project_id; });
  if (project == projects.end()) return std::nullopt;
  // Used twice: to filter the panes below, and as the set of agents passed on for the transition.
  const std::set<std::string> allowed(state.required_agents.begin(), state.required_agents.end());
  const auto& listed = panes.listing();
  if (!listed) return std::nullopt;

  // Healthy panes are collected as well, because the transition is planned over all candidates.
  // The current one is kept as an index, since a pointer could dangle when the vector grows.
  std::vector<ExecutionProfile> candidates;
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    // The cheap checks first: only panes of the run's agents inside the
    // project are captured.
    const auto& agent = panes.agent(i);
    if (!agent || !allowed.contains(*agent)) continue;
    if (!panes.folders().within((*listed)[i].current_path, project->local_path)) continue;
    const auto& probe = panes.probe(i);
    // An exhausted client that is not a managed worker, or cannot be written to, is left out
    // altogether.
    if (!probe || !probe->write_ready || !probe->managed_worker) continue;
    const int pressure = quota_pressure(probe->execution_profile.quota_state);
    // With >= the later pane wins a tie. Pressures 2, 2, 1 make index 0 current, then index 1, and
    // the third changes nothing.
    if (pressure > 0 && (!current || pressure >= quota_pressure(candidates[*current].quota_state))) {
      // The size before the push_back below is the index this profile is about to get.
      current = candidates.size();
    }
    candidates.push_back(probe->execution_profile);
  }
  if (!current) return std::nullopt;

  const ExecutionProfile& chosen = candidates[*current];
  // "hard" and "implementer" are passed for every run; the run's own tasks are not consulted.
  const ProfileTransition transition =
      plan_profile_transition(chosen, candidates, policy, allowed, "hard", "implementer");
  // This object is also returned on its own, without json_sorted_keys, so its keys are assigned in
  // sorted order.
  Json object = Json::object();
  object["action"] = profile_transition_action_name(transition.action);
  object["current"] = mcp_execution_profile_view(chosen);
  object["executable_now"] = transition.executable_now;
  object["raw_terminal_content_included"] = false;
  object["reason"] = diag_redact_text(transition.reason);
  object["requires_human_or_adapter_confirmation"] = transition.requires_confirmation;
  // Json(nullptr) gives both branches the same type and keeps the key present when there is no
  // target.
  object["target"] = transition.target ? mcp_execution_profile_view(*transition.target) : Json(nullptr);
  return object;
}

// The clock is read once, so every row's retry window is judged at the same instant.
Json mcp_continuity_document(const fs::path& home, std::size_t max_runs) {
  return mcp_continuity_document_at(home, max_runs, unix_now_secs());
}

Json mcp_continuity_document_at(const fs::path& home, std::size_t max_runs, std::uint64_t now) {
  // Listed only when a row's project is known.
  McpPaneView panes;
  // The Result is passed on as it is, failure included, because the document reports a policy
  // error as data.
  const Result<ContinuationPolicy> policy = execution_policy_load(home);
  return mcp_continuity_document_from(policy, max_runs, now, plan_state_list_files(home, kPlanStatesRead),
                                      continuity_list_states(home, max_runs), projects_list(home), panes);
}

Json mcp_continuity_document_from(const Result<ContinuationPolicy>& policy, std::size_t max_runs, std::uint64_t now,
                                  std::span<const PlanState> plan_states, std::span<const ContinuityState> records,
                                  std::span<const ProjectProfile> projects, McpPaneView& panes) {
  // Taking the minimum first matters: first() with a count above the span's size is undefined
  // behaviour. 250 plans are cut to 200, and 30 stay 30.
  const auto plans = plan_states.first(std::min(plan_states.size(), kPlanStatesRead));
  // The smallest of the three limits decides, and max_runs 0 leaves no rows.
  const auto states = records.first(std::min({records.size(), max_runs, kContinuityListMax}));

  // Starts as an array so that a document without rows shows [].
  Json runs = Json::array();
  std::uint64_t pending = 0;
  for (const auto& state : states) {
    // Counts only the rows kept by the cut above. A waiting run counts even when its retries are
    // spent, while a blocked one does not.
    if (state.status == ContinuityStatus::WaitingResources || state.status == ContinuityStatus::Building) ++pending;
    runs.push_back(run_row(state, plans, policy, now, projects, panes));
  }
  Json doc = Json::object();
  // Must be read before runs is moved into the document below.
  doc["count"] = runs.size();
  doc["execution_policy"] = policy_section(policy);
  doc["pending_count"] = pending;
  // These flags are constants and are not derived from the rows. A new field carrying a path, a
  // tmux target or terminal text would make them untrue.
  doc["personal_paths_included"] = false;
  doc["plan_paths_included"] = false;
  doc["raw_content_included"] = false;
  doc["read_only"] = true;
  doc["runs"] = std::move(runs);
  doc["schema"] = kMcpContinuitySchema;
  doc["tmux_targets_included"] = false;
  return json_sorted_keys(doc);
}

}  // namespace corvane
