#pragma once
// Routing of plan tasks: which agents may run a task (the declared agent, its
// fallbacks and, under budget routing, the agent the declared budgets favour;
// only catalog agents the execution policy allows; reviewers independent of
// the authors of the work they check; exhausted quotas dropped; untried
// agents first), and the route of one attempt: the agent, its pane, the
// effective gates, the complete pilot request and the optional worker launch
// with the model and effort chosen for the task.
//
//   RoutePlan plan = orch_route_task(config, task, state);
//   for (const auto& candidate : plan.candidates) {
//     auto route = orch_build_task_dispatch(config, task, candidate, attempt, stop, left);
//     if (!route) return stop_on_task(route.error());
//     PilotOutcome outcome = orch_run_task_pilot(context, *route, sink);  // drive.hpp
//   }
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/run/request.hpp"
#include "platform/error.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

// The agents that may run one task, in the order of trial.
struct RoutePlan {
  std::vector<std::string> candidates;  // trimmed, ASCII lower case
  bool all_exhausted = false;           // budget routing: every candidate's quota was exhausted
  // The recorded authors a reviewer had to avoid, sorted and joined by ","
  // when no independent candidate was left.
  std::optional<std::string> note;

  bool operator==(const RoutePlan&) const = default;
};

// The official client a task's model or effort runs in, from the automatic
// model choice.
struct WorkerLaunch {
  std::string agent_id;  // "fable", "codex" or "grok"
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string program;  // client command inside WSL: "claude", "codex" or "grok"

  bool operator==(const WorkerLaunch&) const = default;
};

// One attempt of one task, ready for the pilot.
struct TaskDispatch {
  std::string task_id;
  std::string agent;   // the candidate, or the launch's agent
  std::string target;  // the agent's pane, or the worker session name with a launch
  std::vector<std::string> gates;  // effective gates, each accepted by the gate filter
  PilotRequest request;
  std::optional<WorkerLaunch> launch;
};

// The budget threshold of a plan that declares none.
inline constexpr std::uint64_t kPlanDefaultBudgetThreshold = 5000;

// "cv-" and the run id with every character outside ASCII letters, digits,
// "-" and "_" replaced by one "-" (a character of several bytes included).
std::string orch_worker_session_name(std::string_view run_id);

// The pilot run id of one attempt: "{run_id}-{task id}-a{attempt}" under the
// same character rule as worker sessions, so that a task id the Work Plan
// accepts (a dotted one) still names a valid pilot run. The plan state and
// the events keep the task id as written.
std::string orch_attempt_run_id(std::string_view run_id, std::string_view task_id, std::uint32_t attempt);

// The ordered candidates of a task. Never fails: no candidate, with
// `all_exhausted` or `note` when they apply, says that no agent may run it.
RoutePlan orch_route_task(const PlanRunConfig& config, const WorkPlanTask& task, const PlanState& state);

// The route of one candidate: refused gate commands, a refused pilot request,
// a failed model choice for the task's own agent, and a time left that no
// longer exceeds `settle_for` ("durée totale du plan dépassée") stop the task
// with their French text; nothing is started.
Result<TaskDispatch> orch_build_task_dispatch(const PlanRunConfig& config, const WorkPlanTask& task,
                                              std::string_view candidate, std::uint32_t attempt,
                                              const std::filesystem::path& stop_path,
                                              std::chrono::nanoseconds time_left);

// The pane declared for an agent of the task: the task's own target for its
// agent, else the plan's target of that name as written or in lower case.
std::optional<std::string> orch_declared_pane(const PlanRunConfig& config, const WorkPlanTask& task,
                                              std::string_view agent);

// "{vendor}:{program}:{agent}:{model}:{effort}" of the worker launch (vendor
// "anthropic", "openai", "xai" or the program; "default" for a missing
// part); none without a launch.
std::optional<std::string> orch_agent_vendor(const TaskDispatch& dispatch);

// The colon-separated fields of a vendor column as written above (an empty
// field kept; no colon: the text alone).
std::vector<std::string_view> orch_vendor_fields(std::string_view vendor);

// Why this agent was taken, for the route event.
std::string orch_route_explanation(const PlanRunConfig& config, const WorkPlanTask& task,
                                   std::string_view agent);

// The profile key of the agent's observed profile, of its local model, or
// "unknown:unknown:{agent}:unknown:default".
std::string orch_observed_profile_key(const PlanRunConfig& config, std::string_view agent);

// 0 healthy or unlimited, 1 unknown or not observed, 2 low, 3 critical,
// 4 exhausted.
std::uint8_t orch_quota_rank(const PlanRunConfig& config, std::string_view agent);

// "{agent}/{model}" when the task's model resolves for that agent, else the
// agent's trimmed lower-case name.
std::string orch_model_identity(const WorkPlanTask& task, std::string_view agent);

}  // namespace corvane
