/*
 * Decides which agents may take a plan task and turns one chosen agent into a request the pilot
 * can start. orch_route_task gathers the names, filters them by catalog and policy, takes the
 * authors of the checked work away from a reviewer or validator, then orders the rest by past
 * trials and, under budget routing, by quota. orch_build_task_dispatch takes one candidate, checks
 * gates, time and request, and only then settles between a worker launch and an existing pane.
 * Reviewer independence reads the recorded vendor text back through orch_vendor_fields, so its
 * five fields must stay in the order orch_agent_vendor writes.
 */
#include "workplan/route.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "budget/budget.hpp"
#include "execution_profile/profile.hpp"
#include "models/models.hpp"
#include "agent_catalog/catalog.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/run/prompts.hpp"
#include "pilot/run/start.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "runner/selection/selection.hpp"

namespace corvane {
namespace {

// Agent names compare trimmed and in ASCII lower case.
std::string agent_key(std::string_view name) { return ascii_lower(text_trim_ws(name)); }

// Every kind but Cloud counts as local, so a kind added to the enum later would fall under
// allow_local, not under the agent switch rule.
bool is_local(const CatalogAgent& entry) { return entry.kind != AgentKind::Cloud; }

bool kept_run_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Each character outside ASCII letters, digits, "-" and "_" becomes one "-".
std::string run_token(std::string_view text) {
  // The result is never longer than the input. For example "café 1" gives "caf--1": the two bytes
  // of "é" make one dash and the space another. Kept characters pass unchanged, so a second pass
  // over a token changes nothing.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i++]);
    if (kept_run_char(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // A continuation byte with no lead byte before it (0x80 to 0xBF) gets a dash of its own, since
    // the skip below runs only after a byte of 0xC0 or more.
    out.push_back('-');
    if (c >= 0xC0) {  // the lead byte of a longer character: its continuation bytes go with it
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool has_target(const PlanRunConfig& config, std::string_view name) {
  return config.targets.contains(std::string(name));
}

// Under budget routing: the agent the declared budgets favour among the
// task's agent and those of its fallbacks that have a pane.
std::string budget_primary(const PlanRunConfig& config, const WorkPlanTask& task) {
  // A declared agent that is already local keeps its place whatever the budgets say; the
  // comparison below serves tasks declared on a cloud agent or on a name the catalog does not
  // find.
  if (auto own = agent_catalog_find(task.agent); own && is_local(*own)) return task.agent;

  std::vector<CatalogAgent> pool;
  auto consider = [&](const std::string& name) {
    // The task's own agent needs no pane to enter the pool. A fallback needs a target under its
    // name as written or in lower case.
    if (name != task.agent && !has_target(config, name) && !has_target(config, ascii_lower(name))) return;
    if (auto entry = agent_catalog_find(name)) pool.push_back(std::move(*entry));
  };
  consider(task.agent);
  for (const auto& name : task.fallback_agents) consider(name);
  if (pool.empty()) return task.agent;

  const auto rows = budget_load(config.home);
  // A plan threshold of 0 means that none was declared, so zero itself cannot be asked for.
  const std::uint64_t threshold =
      config.plan.budget_threshold != 0 ? config.plan.budget_threshold : kPlanDefaultBudgetThreshold;
  auto pick = runner_pick_agent_by_budget(task.task_class == "simple", pool, rows, threshold);
  return pick ? pick->id : task.agent;
}

// Two identities are one author when equal, or when either names no model
// and both name the same agent.
bool identities_conflict(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto slash_a = a.find('/');
  const auto slash_b = b.find('/');
  // Two full identities that differ are two authors: "fable/m1" and "fable/m2" do not conflict.
  // "fable" and "fable/m1" do, because an unnamed model might be the same one; the comparison
  // below then looks only at the part before the slash.
  if (slash_a != std::string_view::npos && slash_b != std::string_view::npos) return false;
  return a.substr(0, slash_a) == b.substr(0, slash_b);
}

// A reviewer or validator must not check its own work: drop the candidates
// that are the same author (agent, or agent and model) as a task it depends
// on, directly or not; then prefer those that never worked on that work.
void keep_independent_reviewers(const WorkPlanTask& task, const WorkPlan& plan, const PlanState& state,
                                std::vector<std::string>& candidates, std::optional<std::string>& note) {
  // The keys of both maps are views into state.tasks and plan.tasks, which must not change during
  // the call. If an id occurs twice, emplace keeps its first entry.
  std::map<std::string_view, const PlanTaskStatus*> recorded_tasks;
  for (const auto& entry : state.tasks) recorded_tasks.emplace(entry.task_id, &entry);
  std::map<std::string_view, const WorkPlanTask*> plan_tasks;
  for (const auto& entry : plan.tasks) plan_tasks.emplace(entry.id, &entry);

  // `recorded` holds the agent on record for each upstream task, `worked` adds the agents tried
  // there, and `identities` holds what excludes a candidate. An agent that was only tried is
  // therefore avoided when possible, but not forbidden.
  std::set<std::string> recorded;
  std::set<std::string> worked;
  std::set<std::string> identities;
  std::set<std::string> visited;
  std::vector<std::string> stack(task.depends_on.begin(), task.depends_on.end());
  while (!stack.empty()) {
    const std::string id = std::move(stack.back());
    stack.pop_back();
    // This check ends the walk on a dependency cycle and handles a shared ancestor once: when two
    // dependencies both lead to the same task, its id is pushed twice and the second pop is
    // skipped.
    if (!visited.insert(id).second) continue;
    // Plan and state are looked up separately. A task with no recorded status still passes its own
    // dependencies on, and a recorded task that the plan lacks still counts its author.
    const auto planned = plan_tasks.find(id);
    const WorkPlanTask* planned_task = planned == plan_tasks.end() ? nullptr : planned->second;
    if (auto found = recorded_tasks.find(id); found != recorded_tasks.end()) {
      const PlanTaskStatus& status = *found->second;
      // A task never routed has no author.
      if (std::string author = agent_key(status.agent); !author.empty()) {
        recorded.insert(author);
        worked.insert(author);
        for (const auto& tried : status.agents_tried) {
          if (std::string name = agent_key(tried); !name.empty()) worked.insert(std::move(name));
        }
        std::string identity = author;
        // The author is narrowed to agent and model only when the plan asked for a model and the
        // vendor text names a real one for this same agent: "anthropic:claude:fable:m1:high" gives
        // "fable/m1". Any other vendor text leaves the bare agent name, which conflicts with every
        // model of that agent, so doubt excludes rather than admits.
        if (planned_task && !planned_task->modele.empty()) {
          const auto parts = orch_vendor_fields(status.vendor);
          if (parts.size() == 5 && parts[2] == author && parts[3] != "default" && parts[3] != "unknown") {
            identity = author + "/" + std::string(parts[3]);
          }
        }
        identities.insert(std::move(identity));
      }
    }
    if (planned_task) stack.insert(stack.end(), planned_task->depends_on.begin(), planned_task->depends_on.end());
  }

  // Identities are resolved per candidate with this task's model settings, so the same agent may
  // stay when it would check the work with a different model. An empty result is explained in
  // `note` by agent names only, without models.
  if (!recorded.empty() && !candidates.empty()) {
    std::erase_if(candidates, [&](const std::string& candidate) {
      const std::string identity = orch_model_identity(task, candidate);
      return std::any_of(identities.begin(), identities.end(),
                         [&](const std::string& author) { return identities_conflict(identity, author); });
    });
    if (candidates.empty()) {
      note = fmt::format("{}", fmt::join(recorded, ","));  // a std::set is already in byte order
      return;
    }
  }
  if (!candidates.empty()) {
    // Agents that touched the work are dropped only if at least one other candidate remains;
    // otherwise the list stays whole, so this preference never empties it.
    const bool fresh = worked.empty() || std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
                         return !worked.contains(c);
                       });
    if (fresh) std::erase_if(candidates, [&](const std::string& c) { return worked.contains(c); });
  }
}

// The rank is a sort key, and 4 is also the value orch_route_task drops, so Exhausted must remain
// the only state that maps to it.
std::uint8_t quota_rank(QuotaState state) {
  switch (state) {
    case QuotaState::Healthy:
    case QuotaState::Unlimited:
      return 0;
    case QuotaState::Unknown:
      return 1;
    case QuotaState::Low:
      return 2;
    case QuotaState::Critical:
      return 3;
    case QuotaState::Exhausted:
      return 4;
  }
  // Only a value outside the listed states gets here; it ranks as Unknown.
  return 1;
}

// The pane of a candidate without worker launch.
std::string pane_target(const PlanRunConfig& config, const WorkPlanTask& task, std::string_view candidate) {
  // Without a declared pane, the candidate's own name serves as the target.
  return orch_declared_pane(config, task, candidate).value_or(std::string(candidate));
}

std::string task_objective(const WorkPlan& plan, const WorkPlanTask& task) {
  // An objective written in the plan is used alone; mission, role, input and output enter the text
  // only when it is missing.
  if (task.objective) return *task.objective;
  std::string text = fmt::format("{} — sous-tâche {} ({})", plan.mission, task.id, task.role);
  if (task.input) text += " ; entrée : " + *task.input;
  if (task.output) text += " ; sortie attendue : " + *task.output;
  return text;
}

WorkerLaunch launch_of(TaskModelChoice choice) {
  // The values are matched to WorkerLaunch by position. Model and effort are both optional strings
  // there, so swapping them would still compile.
  return WorkerLaunch{std::move(choice.agent), std::move(choice.model), std::move(choice.effort),
                      std::move(choice.client)};
}

// The client a task's model or effort asks for: for the task's own agent a
// failed choice refuses the route; a substitute agent only follows "auto",
// and runs on its own pane when that choice fails.
Result<std::optional<WorkerLaunch>> worker_launch(const WorkPlanTask& task, std::string_view candidate) {
  // An empty optional is a success that means "use the pane", distinct from the error returned
  // when the own agent's choice fails.
  if (task.modele.empty() && task.effort.empty()) return std::optional<WorkerLaunch>{};
  if (ascii_lower(candidate) == ascii_lower(task.agent)) {
    auto choice = models_choose_auto(candidate, task.modele, task.domaine, task.effort);
    if (!choice) return std::unexpected(choice.error());
    return std::optional<WorkerLaunch>{launch_of(std::move(*choice))};
  }
  if (task.modele == "auto") {
    // The substitute is given an empty effort: the task's effort is applied only to its own agent.
    // A task naming a fixed model, or only an effort, also leaves a substitute on its pane.
    if (auto choice = models_choose_auto(candidate, "auto", task.domaine, "")) {
      return std::optional<WorkerLaunch>{launch_of(std::move(*choice))};
    }
  }
  return std::optional<WorkerLaunch>{};
}

}  // namespace

std::string orch_worker_session_name(std::string_view run_id) { return "cv-" + run_token(run_id); }

std::string orch_attempt_run_id(std::string_view run_id, std::string_view task_id, std::uint32_t attempt) {
  // The whole joined text is converted, not only the task id: run "r1", task "build.api" and
  // attempt 2 give "r1-build-api-a2".
  return run_token(fmt::format("{}-{}-a{}", run_id, task_id, attempt));
}

RoutePlan orch_route_task(const PlanRunConfig& config, const WorkPlanTask& task, const PlanState& state) {
  const bool budget = task.routing == "budget";

  std::vector<std::string> names;
  // The favoured agent goes first and usually appears again among the declared names; the
  // duplicate check below keeps the first place, which is how budget routing changes the order.
  if (budget) names.push_back(budget_primary(config, task));
  names.push_back(task.agent);
  names.insert(names.end(), task.fallback_agents.begin(), task.fallback_agents.end());

  const std::string declared = agent_key(task.agent);
  RoutePlan route;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string key = agent_key(name);
    if (!seen.insert(key).second) continue;
    const auto entry = agent_catalog_find(key);
    if (!entry) continue;
    // A local agent needs allow_local even when the task declares it. A cloud agent passes freely
    // as the declared one; as a substitute it needs both the switch permission and a target of its
    // own.
    if (is_local(*entry)) {
      if (!config.policy.allow_local) continue;
    } else if (key != declared && !(config.policy.allow_agent_switch && has_target(config, key))) {
      continue;
    }
    route.candidates.push_back(std::move(key));
  }

  // This runs before quotas are looked at, so `note` reports a lack of independence and never an
  // exhausted quota.
  const std::string role = agent_key(task.role);
  if (role == "reviewer" || role == "validator") {
    keep_independent_reviewers(task, config.plan, state, route.candidates, route.note);
  }

  // Tried agents are not removed, only moved behind the untried ones, so a task whose agents have
  // all been tried still has candidates.
  std::set<std::string> tried;
  for (const auto& entry : state.tasks) {
    if (entry.task_id != task.id) continue;
    for (const auto& name : entry.agents_tried) tried.insert(agent_key(name));
  }
  auto& candidates = route.candidates;
  if (budget) {
    // This must be read before the erase below removes the very candidates it tests. One candidate
    // without a profile makes it false, since its quota was never observed.
    route.all_exhausted = !candidates.empty() && !config.profiles.empty() &&
                          std::all_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
                            const auto it = config.profiles.find(c);
                            return it != config.profiles.end() && it->second.quota_state == QuotaState::Exhausted;
                          });
    std::erase_if(candidates, [&](const std::string& c) { return orch_quota_rank(config, c) == 4; });
    std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
      // Being tried weighs more than quota. With a untried and low, b tried and healthy, c untried
      // and healthy, the keys are (0,2), (1,0) and (0,0), which gives c, a, b. Equal keys keep the
      // order built above because the sort is stable.
      return std::pair(tried.contains(a), orch_quota_rank(config, a)) <
             std::pair(tried.contains(b), orch_quota_rank(config, b));
    });
  } else {
    std::stable_sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
      return !tried.contains(a) && tried.contains(b);
    });
  }
  return route;
}

Result<TaskDispatch> orch_build_task_dispatch(const PlanRunConfig& config, const WorkPlanTask& task,
                                              std::string_view candidate, std::uint32_t attempt,
                                              const std::filesystem::path& stop_path,
                                              std::chrono::nanoseconds time_left) {
  const auto& allowed_paths = workplan_task_allowed_paths(config.plan, task);
  const auto& gates = workplan_task_gates(config.plan, task);
  // One refused gate stops the build before any other work, so a dispatch never carries a partly
  // accepted list.
  for (const auto& gate : gates) {
    if (auto ok = pilot_validate_gate_command(gate); !ok) return std::unexpected(ok.error());
  }
  // With no more time left than one settle the turn limit could not exceed
  // it: say that the plan ran out of time rather than refuse the settle.
  if (time_left <= config.settle_for) return std::unexpected(std::string("durée totale du plan dépassée"));

  PilotRequest request;
  request.run_id = orch_attempt_run_id(config.run_id, task.id, attempt);
  request.project = config.project_path;
  // The turn and gate limits are cut by the already shortened total. With 30 minutes configured,
  // 10 left and turns of 15, both total and turn become 10 minutes.
  request.total_timeout = std::min(config.total_timeout, time_left);
  request.turn_timeout = std::min(request.total_timeout, config.turn_timeout);
  request.gate_timeout = std::min(request.total_timeout, config.gate_timeout);
  request.settle_for = config.settle_for;
  request.poll_interval = config.poll_interval;

  request.contract.objective = task_objective(config.plan, task);
  request.contract.agents = {std::string(candidate)};
  request.contract.allowed_paths = allowed_paths;
  request.contract.criterion = fmt::format("{}", fmt::join(gates, kPilotCriterionSeparator));
  // The cast drops fractions of a second, so 900 ms would become 0; the lower bound of 1 keeps the
  // contract's duration from being zero.
  const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(request.total_timeout).count();
  request.contract.max_duration_secs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(whole_secs));

  request.passport.agent = std::string(candidate);
  request.passport.project = pilot_project_short_name(config.project_path);
  request.passport.role = task.role;
  request.passport.permissions = {"read", "write"};
  request.passport.expires_at = pilot_passport_expires_at(unix_now_secs(), request.total_timeout);

  request.cancel_marker = stop_path;
  request.max_turns = task.max_turns != 0 ? task.max_turns : config.default_max_turns;
  request.require_agent_run = task.require_agent_run;
  request.boundary_check = config.worktree_boundary;
  if (auto ok = pilot_validate_request(request); !ok) return std::unexpected(ok.error());

  // The launch is chosen after the request has been validated, so a refused request costs no model
  // choice.
  auto launch = worker_launch(task, candidate);
  if (!launch) return std::unexpected(launch.error());

  TaskDispatch dispatch;
  dispatch.task_id = task.id;
  dispatch.gates = gates;
  // With a launch, the agent shown may differ from the candidate, while the request's contract and
  // passport keep the candidate's name.
  if (*launch) {
    dispatch.agent = (*launch)->agent_id;
    dispatch.target = orch_worker_session_name(request.run_id);
  } else {
    dispatch.agent = std::string(candidate);
    dispatch.target = pane_target(config, task, candidate);
  }
  // `request` and `launch` are moved out here, so everything read from them, such as the run id in
  // the session name, has to come earlier.
  dispatch.request = std::move(request);
  dispatch.launch = std::move(*launch);
  return dispatch;
}

std::optional<std::string> orch_declared_pane(const PlanRunConfig& config, const WorkPlanTask& task,
                                              std::string_view agent) {
  // The task's own target wins over a plan target of the same name, and only for the exact
  // spelling of its agent.
  if (agent == task.agent && task.target) return *task.target;
  if (auto it = config.targets.find(std::string(agent)); it != config.targets.end()) return it->second;
  if (auto it = config.targets.find(ascii_lower(agent)); it != config.targets.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> orch_agent_vendor(const TaskDispatch& dispatch) {
  if (!dispatch.launch) return std::nullopt;
  const WorkerLaunch& launch = *dispatch.launch;
  // A program not listed below serves as its own vendor. A launch of "claude" for "fable" with no
  // model and effort "high" reads "anthropic:claude:fable:default:high".
  std::string_view vendor = launch.program;
  if (launch.program == "claude") vendor = "anthropic";
  else if (launch.program == "codex") vendor = "openai";
  else if (launch.program == "grok") vendor = "xai";
  return fmt::format("{}:{}:{}:{}:{}", vendor, launch.program, launch.agent_id, launch.model.value_or("default"),
                     launch.effort.value_or("default"));
}

std::vector<std::string_view> orch_vendor_fields(std::string_view vendor) {
  // The fields are views into the argument, so the caller must keep that text alive. "a::b" gives
  // three fields with the middle one empty, and empty text gives one empty field.
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto at = vendor.find(':', from);
    parts.push_back(vendor.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

std::string orch_route_explanation(const PlanRunConfig& config, const WorkPlanTask& task, std::string_view agent) {
  if (agent == task.agent) return "agent principal conservé par le routage budget";
  // The reasons go from the most concrete to the most general: a strained quota observed for the
  // task's agent, then its declared token budget, then the task class. A healthy or unknown quota
  // falls through to the budget rows.
  if (auto it = config.profiles.find(task.agent); it != config.profiles.end()) {
    const QuotaState quota = it->second.quota_state;
    if (quota == QuotaState::Low || quota == QuotaState::Critical || quota == QuotaState::Exhausted) {
      return fmt::format("repli autorisé : quota {} observé pour {} · profil {}", quota_state_name(quota), task.agent,
                         orch_observed_profile_key(config, agent));
    }
  }
  const auto rows = budget_load(config.home);
  if (const BudgetEntry* row = runner_budget_row(rows, task.agent); row && row->total) {
    return fmt::format("repli autorisé : {} conserve {} tokens déclarés", task.agent,
                       runner_budget_remainder(*row).value_or(0));
  }
  if (task.task_class == "simple") return "tâche simple routée vers un agent local autorisé";
  return "repli autorisé selon les budgets déclarés";
}

std::string orch_observed_profile_key(const PlanRunConfig& config, std::string_view agent) {
  if (auto it = config.profiles.find(std::string(agent)); it != config.profiles.end()) {
    return execution_profile_label(it->second);
  }
  // Without an observed profile, a catalog entry that names a model still gives a usable key.
  if (auto entry = agent_catalog_find(agent); entry && entry->model) {
    return execution_profile_label(execution_profile_for_local_model(agent, *entry->model));
  }
  return fmt::format("unknown:unknown:{}:unknown:default", agent);
}

std::uint8_t orch_quota_rank(const PlanRunConfig& config, std::string_view agent) {
  const auto it = config.profiles.find(std::string(agent));
  // An agent never observed ranks with Unknown: behind healthy ones, ahead of low ones, and never
  // dropped as exhausted.
  return it == config.profiles.end() ? 1 : quota_rank(it->second.quota_state);
}

std::string orch_model_identity(const WorkPlanTask& task, std::string_view agent) {
  std::string name = agent_key(agent);
  if (task.modele.empty()) return name;
  auto choice = models_choose_auto(name, task.modele, task.domaine, task.effort);
  // A failed choice is no error here. The bare name it returns conflicts with every model of that
  // agent, so a reviewer is then judged by agent alone.
  if (!choice || !choice->model) return name;
  return choice->agent + "/" + *choice->model;
}

}  // namespace corvane
