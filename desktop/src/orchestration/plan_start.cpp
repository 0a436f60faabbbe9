/*
 * Reads a plan start request from JSON, checks it, runs the plan on the calling thread and turns
 * the outcome into a result for the page. In `orchestrator_start` the checks that only read come
 * first: plan, approvals, project, run id, panes, policy and limits. The plan slot is checked or
 * taken after them, so a refusal up to that point has nothing to undo. Once the slot is held, a
 * guard object removes the stop file and, unless the caller settles the run, frees the slot on
 * each way out. The preview and the history work without the slot.
 */
#include "orchestration/plan_start.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "execution_profile/policy.hpp"
#include "lib/command_args.hpp"
#include "official_cli/limits/plan_limits.hpp"
#include "orchestration/sessions.hpp"
#include "orchestration/sinks.hpp"
#include "orchestrator/run.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"
#include "run_state/plan_state.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The order matters as well as the names: a request may come as a plain array, whose values are
// matched to these fields by position.
constexpr std::array<std::string_view, 11> kStartFields = {
    "planPath",        "project",          "targets",         "resumeRunId",     "reservedRunId", "expectedPolicySha256",
    "maxTurns",        "totalTimeoutSecs", "turnTimeoutSecs", "gateTimeoutSecs", "settleSecs"};
// A pair such as `["grok", "w:0.0"]` is read in this order, agent first.
constexpr std::array<std::string_view, 2> kTargetFields = {"agent", "target"};
// These must stay in lower case, because plan entries are lowered before the comparison. Their
// order is the order in which missing approvals are listed.
constexpr std::array<std::string_view, 2> kApprovals = {"write_files", "execute_commands"};

// Both tests are needed: a value that converts to u64 is still refused when JSON does not hold it
// as an integer.
Result<std::uint64_t> read_u64(const Json& value) {
  const auto n = json_u64(value);
  if (!n || !value.is_number_integer()) return std::unexpected(json_type_mismatch(value, "u64"));
  return *n;
}

// An absent key and an explicit null both give an empty optional. A text that is present stays
// present whatever it holds, which matters to callers that test `has_value()`.
Result<std::optional<std::string>> read_optional_text(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = read_arg_text(*value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A required member of the record, read by `read` into `out`.
template <class T, class Read>
Result<void> take(const Json& record, std::string_view key, T& out, Read read) {
  // An absent key gets its own message with the field's name; a value of the wrong type gets the
  // message of `read`. In both cases `out` keeps its old value.
  const Json* field = json_find(record, key);
  if (field == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  auto value = read(*field);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// The agent is read before the target, so when both are bad the agent's fault is the one reported.
Result<PlanTargetRequest> read_target(const Json& value) {
  const auto record = json_record_exact(value, kTargetFields);
  if (!record) return std::unexpected(json_type_mismatch(value, "struct PlanTargetRequest"));
  PlanTargetRequest t;
  if (auto agent = take(*record, "agent", t.agent, read_arg_text); !agent) return std::unexpected(agent.error());
  if (auto target = take(*record, "target", t.target, read_arg_text); !target) return std::unexpected(target.error());
  return t;
}

Result<std::vector<PlanTargetRequest>> read_targets(const Json& value) {
  if (!value.is_array()) return std::unexpected(json_type_mismatch(value, "a sequence"));
  std::vector<PlanTargetRequest> targets;
  // The first unreadable item refuses the whole list. An empty array is accepted and gives no
  // targets.
  for (const auto& item : value) {
    auto target = read_target(item);
    if (!target) return std::unexpected(target.error());
    targets.push_back(std::move(*target));
  }
  return targets;
}

// Unlike `take`, a missing key is no fault here: the null pointer from `json_find` reads as an
// empty optional.
Result<void> take_optional_text(const Json& record, std::string_view key, std::optional<std::string>& out) {
  auto value = read_optional_text(json_find(record, key));
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// The plan's text, or "Work Plan illisible : " and the system's reason.
Result<WorkPlan> read_valid_plan(std::string_view plan_path) {
  // The path is trimmed, so a path pasted with blanks around it still opens.
  auto text = read_regular_file(fs::path(text_trim_ws(plan_path)));
  if (!text) return std::unexpected("Work Plan illisible : " + text.error().display());
  if (!text_is_valid_utf8(*text))
    return std::unexpected("Work Plan illisible : " + system_error_text(std::make_error_code(std::errc::illegal_byte_sequence)));
  // Parsing returns a plan and not a `Result`, so its content must not be used before
  // `workplan_validate` has found no fault.
  WorkPlan plan = workplan_parse(*text);
  if (auto faults = workplan_validate(plan); !faults.empty()) {
    std::string joined = "Work Plan invalide : ";
    // The faults are reported together: two faults A and B give "Work Plan invalide : A; B".
    for (std::size_t i = 0; i < faults.size(); ++i) joined += (i ? "; " : "") + faults[i];
    return std::unexpected(std::move(joined));
  }
  return plan;
}

// With home `/h` and file `/h/pilot/plans/m1.state` the answer is `pilot/plans/m1.state`. A file
// outside the home gives the short form `plans/m1.state`, so its absolute path is not shown.
std::string relative_state_file(const fs::path& home, const fs::path& state_file, std::string_view run_id) {
  const fs::path base = home.lexically_normal();
  const fs::path file = state_file.lexically_normal();
  // The comparison goes by path component and not by character, so `/home2` does not count as
  // lying inside `/home`.
  auto [h, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // A trailing separator of the home leaves one empty component.
  if (h != base.end() && !(std::next(h) == base.end() && h->empty()))
    return fmt::format("plans/{}.state", run_id);
  return utf8_lossy(file.lexically_relative(base).string());
}

// A git failure gives an empty list and not an error, because the run is already over and its
// result must still reach the caller.
std::vector<std::string> changed_paths(const fs::path& project) {
  auto paths = git_changed_paths(project);
  if (!paths) return {};
  // The first 200 paths are kept and the rest are dropped without a mark in the result.
  if (paths->size() > kPlanWorktreeChangesMax) paths->resize(kPlanWorktreeChangesMax);
  return std::move(*paths);
}

// Clears the slot (unless a settling caller will) and the stop file, whatever
// ends the run.
struct RunCleanup {
  std::string run_id;
  fs::path stop_file;
  PlanSlotRelease release;
  ~RunCleanup() {
    if (release == PlanSlotRelease::AtEnd) plan_run_slot_clear(run_id);
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program. A stop file that does not exist is no error.
    std::error_code ec;
    fs::remove(stop_file, ec);
  }
};

}  // namespace

Result<PlanStartRequest> plan_start_request_from_json(const Json& value) {
  const auto record = json_record_exact(value, kStartFields);
  if (!record) return std::unexpected(json_type_mismatch(value, "struct PlanStartRequest"));
  const Json& fields = *record;
  PlanStartRequest r;
  // Read in declared order: the first refusal is the answer.
  for (const Result<void>& step :
       {take(fields, "planPath", r.plan_path, read_arg_text), take(fields, "project", r.project, read_arg_text),
        take(fields, "targets", r.targets, read_targets), take_optional_text(fields, "resumeRunId", r.resume_run_id),
        take_optional_text(fields, "reservedRunId", r.reserved_run_id),
        take_optional_text(fields, "expectedPolicySha256", r.expected_policy_sha256),
        take(fields, "maxTurns", r.max_turns, read_arg_u32),
        take(fields, "totalTimeoutSecs", r.total_timeout_secs, read_u64),
        take(fields, "turnTimeoutSecs", r.turn_timeout_secs, read_u64),
        take(fields, "gateTimeoutSecs", r.gate_timeout_secs, read_u64),
        take(fields, "settleSecs", r.settle_secs, read_u64)}) {
    // The braces are evaluated in full, left to right, before the loop starts, so later fields
    // have been read even after a refusal. `r` is partly filled then, but it is dropped with the
    // return.
    if (!step) return std::unexpected(step.error());
  }
  return r;
}

std::vector<std::string> workplan_missing_approvals(const WorkPlan& plan) {
  std::vector<std::string> missing;
  for (const auto approval : kApprovals) {
    // Entries are trimmed and lowered first, so " WRITE_FILES " counts as `write_files`. An empty
    // list leaves both approvals missing.
    const bool found = std::any_of(plan.require_human_approval.begin(), plan.require_human_approval.end(),
                                   [&](const std::string& entry) { return ascii_lower(text_trim_ws(entry)) == approval; });
    if (!found) missing.emplace_back(approval);
  }
  return missing;
}

// The steps go from checks to slot to run to result. An error means that the run was refused or
// threw an exception; a plan that ran and failed comes back as a value with `success` false.
Result<PlanRunResult> orchestrator_start(const PlanStartRequest& request, PlanSlotRelease release,
                                         PlanSlotTake take) {
  auto plan = read_valid_plan(request.plan_path);
  if (!plan) return std::unexpected(plan.error());
  if (auto missing = workplan_missing_approvals(*plan); !missing.empty()) {
    return std::unexpected(
        fmt::format("Work Plan refusé : approbation humaine obligatoire manquante ({})", fmt::join(missing, ", ")));
  }

  auto resolved = user_project_folder(request.project);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path project = std::move(*resolved);
  const std::string project_text = utf8_lossy(project.string());
  std::optional<std::string> project_name;
  // A path without a last component, such as `/`, leaves the name empty. The run's configuration
  // and the event sink both take it as optional.
  if (!project.filename().empty()) project_name = utf8_lossy(project.filename().string());

  // This comes after the plan, its approvals and the project have been accepted, so a refusal of
  // one of those returns before the state home is prepared.
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path home = *prepared;

  auto choice = plan_run_choose_id(request.resume_run_id, request.reserved_run_id);
  if (!choice) return std::unexpected(choice.error());
  const std::string run_id = choice->run_id;

  std::map<std::string, std::string> targets;
  // `kept` counts the entries with both an agent and a target, while the map holds one target per
  // agent. "Codex" and "codex" give 2 kept but 1 in the map, which is how a repeated agent is
  // noticed. Entries with a blank side count in neither.
  std::size_t kept = 0;
  for (const auto& t : request.targets) {
    std::string agent = ascii_lower(text_trim_ws(t.agent));
    std::string target = text_trim_ws(t.target);
    if (agent.empty() || target.empty()) continue;
    ++kept;
    targets[std::move(agent)] = std::move(target);
  }
  if (targets.size() < kept) return std::unexpected(std::string("une session tmux ne peut représenter qu'un seul agent"));

  for (const auto& [agent, target] : targets) {
    if (auto ok = resolve_project_sessions(agent, target, true, project_text, std::nullopt); !ok)
      return std::unexpected(ok.error());
  }
  std::map<std::string, ExecutionProfile> profiles;
  for (const auto& [agent, target] : targets) {
    // A pane that cannot be probed leaves its agent without a profile.
    if (auto probe = pilot_probe_pane(target, agent)) profiles[agent] = probe->execution_profile;
  }
  // A task may name its own pane, which need not be among the request's targets, so it goes
  // through the same session check.
  for (const auto& task : plan->tasks) {
    if (!task.target) continue;
    if (auto ok = resolve_project_sessions(task.agent, *task.target, true, project_text, std::nullopt); !ok)
      return std::unexpected(ok.error());
  }

  auto stop_file = plan_stop_path(home, run_id);
  if (!stop_file) return std::unexpected(stop_file.error());

  auto policy = execution_policy_load(home);
  if (!policy) return std::unexpected(policy.error());
  auto policy_sha = execution_policy_sha256(*policy);
  if (!policy_sha) return std::unexpected(policy_sha.error());
  // An absent hash skips the comparison. The hash is taken before the policy is moved into the
  // configuration below, so the policy compared is the one the run uses.
  if (request.expected_policy_sha256 && *request.expected_policy_sha256 != *policy_sha)
    return std::unexpected(std::string("politique d'exécution modifiée depuis le GO ; reprise humaine requise"));

  using std::chrono::seconds;
  PlanRunConfig config;
  config.run_id = run_id;
  config.project_path = project;
  config.home = home;
  config.plan = *plan;
  config.policy = std::move(*policy);
  config.project_id = project_name;
  // The bound is 9,223,372,036 seconds, so a request for 10,000,000,000 is lowered to it. Taking
  // the minimum first also keeps the cast to a signed type within range.
  auto secs = [](std::uint64_t n) {
    // Past this bound a count of nanoseconds would wrap.
    constexpr std::uint64_t kMaxSecs = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    return std::chrono::nanoseconds(seconds(static_cast<std::int64_t>(std::min(n, kMaxSecs))));
  };
  config.total_timeout = secs(request.total_timeout_secs);
  config.turn_timeout = secs(request.turn_timeout_secs);
  config.gate_timeout = secs(request.gate_timeout_secs);
  config.settle_for = secs(request.settle_secs);
  config.poll_interval = seconds(1);
  config.targets = std::move(targets);
  config.profiles = std::move(profiles);
  config.default_max_turns = request.max_turns;
  // The resume id alone sets this: a reserved id marks a new run whose slot was taken earlier.
  config.resume = request.resume_run_id.has_value();
  config.worktree_boundary = true;
  config.probe_panes = true;
  // This is the last check before the slot, so values out of range are refused while nothing is
  // held.
  if (auto limits = validate_plan_run_limits(config); !limits) return std::unexpected(limits.error());

  // A slot already held for this id is only verified. Going through `plan_run_start_guard` instead
  // would find the slot busy, or drop a stop request made since the reservation.
  if (choice->pre_reserved || take == PlanSlotTake::ByCaller) {
    if (auto held = plan_run_check_reserved(run_id); !held) return std::unexpected(held.error());
  } else if (auto reserved = plan_run_start_guard(run_id, *stop_file); !reserved) {
    return std::unexpected(reserved.error());
  }

  PlanRunOutcome outcome;
  {
    // The guard object is created only now. Built before the slot check, it would let a refused
    // start clear the slot and delete the stop file of the run that holds them.
    RunCleanup cleanup{run_id, *stop_file, release};
    try {
      PlanEventSink sink{home, run_id, project_name, config.plan.tasks.size(), config.resume, 0};
      outcome = orch_run_plan(config, plan_event_callback(std::move(sink)));
    } catch (const std::exception& e) {
      // The cleanup runs on this return too, so an exception leaves neither a stop file nor, with
      // `AtEnd`, a busy slot.
      return std::unexpected(std::string("thread orchestre interrompu : ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("thread orchestre interrompu : erreur inconnue"));
    }
  }

  PlanRunResult result;
  result.run_id = outcome.run_id;
  result.success = outcome.success;
  result.completed_tasks = outcome.completed_tasks;
  result.total_tasks = outcome.total_tasks;
  result.failed_task = outcome.failed_task;
  result.reason = outcome.reason;
  result.state_file = relative_state_file(home, outcome.state_file, outcome.run_id);
  // Read after the run, so the list includes what the agents have written, along with changes that
  // were already in the project.
  result.worktree_changes = changed_paths(project);
  result.continuity_status = "not_applicable";
  return result;
}

Result<Json> orchestrator_preview(std::string_view plan_path) {
  // Relative paths are refused before the file is opened, since they would be resolved against the
  // program's own working folder.
  if (auto refusal = user_plan_file_relative_refusal(plan_path)) return std::unexpected(std::move(*refusal));
  auto plan = read_valid_plan(plan_path);
  if (!plan) return std::unexpected(plan.error());
  Json v = Json::object();
  v["mission"] = plan->mission;
  v["digest"] = workplan_digest(*plan);
  v["maxDurationMin"] = plan->max_duration_min;
  // The entries are shown as written in the plan, while `approvalContractReady` compares them
  // trimmed and lowered. " WRITE_FILES " therefore appears with its blanks and still counts.
  v["requireHumanApproval"] = plan->require_human_approval;
  v["approvalContractReady"] = workplan_missing_approvals(*plan).empty();
  Json tasks = Json::array();
  for (const auto& task : plan->tasks) {
    Json t = Json::object();
    t["id"] = task.id;
    t["agent"] = task.agent;
    t["fallbackAgents"] = task.fallback_agents;
    t["routing"] = task.routing.empty() ? std::string("fixe") : task.routing;
    t["role"] = task.role;
    t["target"] = json_optional(task.target);
    // A task's own gates replace the plan's instead of adding to them. With one plan gate and one
    // task gate the count is 1, not 2.
    t["gateCount"] = task.gate.empty() ? plan->gate.size() : task.gate.size();
    tasks.push_back(std::move(t));
  }
  v["tasks"] = std::move(tasks);
  return v;
}

// An empty or absent history gives an empty array, so the page needs no error case here.
Json orchestrator_history(const fs::path& home) {
  Json out = Json::array();
  for (const auto& state : plan_state_list_files(home, kPlanHistoryRows)) {
    Json e = Json::object();
    e["runId"] = state.run_id;
    e["project"] = state.project;
    e["completed"] = state.completed;
    e["updatedAt"] = state.updated_at;
    Json tasks = Json::array();
    for (const auto& task : state.tasks) {
      Json t = Json::object();
      t["id"] = task.task_id;
      t["selectedAgent"] = task.agent;
      t["status"] = std::string(plan_task_state_name(task.status));
      t["reason"] = task.reason;
      t["attempts"] = task.attempts;
      // The key sent to the page differs from the field it comes from: the value is the task's
      // `vendor`.
      t["executionProfileId"] = task.vendor;
      tasks.push_back(std::move(t));
    }
    e["tasks"] = std::move(tasks);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane
