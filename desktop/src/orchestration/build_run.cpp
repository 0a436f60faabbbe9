/*
 * Carries one build from request to recorded outcome. The request, project, sessions and plan text
 * are checked first, and a failure there is simply returned. Once build_reserve_run succeeds, each
 * failure before the start must go through undo, which removes the written files and gives the
 * reservation back. After the GO is consumed, the answer of orchestrator_start, good or bad, is
 * handed to plan_build_outcome instead of being returned as an error. The registered command wraps
 * this path for JSON callers.
 */
#include "orchestration/build_lease.hpp"
#include "orchestration/build_run.hpp"

#include <system_error>

#include <fmt/format.h>

#include "continuity/operations.hpp"
#include "execution_profile/policy.hpp"
#include "lib/command_registry.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/build_plan.hpp"
#include "orchestration/sessions.hpp"
#include "orchestration/workbench.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

Result<PlanRunResult> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The error code is ignored so that one failed removal does not stop the rest of the clean-up; a
// file that is already gone is no error.
void remove_run_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Blank sides skipped; a later binding of an agent replaces the earlier one.
BoundSessions bind_sessions(const std::vector<TeamBinding>& targets) {
  BoundSessions bound;
  for (const auto& t : targets) {
    std::string agent = ascii_lower(text_trim_ws(t.agent));
    std::string target = text_trim_ws(t.target);
    if (agent.empty() || target.empty()) continue;
    // "Grok " and "grok" end up under one key, so the map comes out smaller than the request. The
    // caller relies on that difference to detect blanks and duplicates.
    bound[std::move(agent)] = std::move(target);
  }
  return bound;
}

// The plan text, read back as a plan run will read it.
Result<WorkPlan> checked_plan(const std::string& text, const ProjectProfile& project, const BuildRoles& roles,
                              const BuildHandoffNames& names) {
  // The lists are compared before validation, because a plan whose gate was split by the reader
  // could still be valid while running other commands than the project's.
  WorkPlan plan = workplan_parse(text);
  if (!build_plan_lists_survive(plan, project.allowed_paths, project.gates, roles, names))
    return std::unexpected(std::string(kBuildPlanNotTranscribable));
  if (auto faults = workplan_validate(plan); !faults.empty()) {
    std::string joined = "plan de construction invalide : ";
    for (std::size_t i = 0; i < faults.size(); ++i) joined += (i ? " ; " : "") + faults[i];
    return std::unexpected(std::move(joined));
  }
  return plan;
}

// Purely textual, with no disk access, and written with forward slashes: a file in the plans
// folder gives "generated-plans/build-5.toml".
std::string relative_to_home(const fs::path& home, const fs::path& file) {
  return utf8_lossy(file.lexically_relative(home).generic_string());
}

}  // namespace

PlanStartRequest build_plan_start_request(std::string plan_path, std::string project_local_path,
                                          std::vector<PlanTargetRequest> targets, std::string policy_sha256) {
  PlanStartRequest r;
  r.plan_path = std::move(plan_path);
  r.project = std::move(project_local_path);
  r.targets = std::move(targets);
  r.max_turns = 5;
  // Equal to the 60 minutes that build_plan_text writes as max_duration_min; change both together.
  r.total_timeout_secs = 3600;
  r.turn_timeout_secs = 420;
  r.gate_timeout_secs = 180;
  r.settle_secs = 8;
  r.expected_policy_sha256 = std::move(policy_sha256);
  return r;
}

std::string build_spec_file_text(std::string_view mission, std::string_view spec) {
  return fmt::format("# Synthèse de consultation Corvane\n\nMission : {}\n\n{}\n", text_trim_ws(mission),
                     text_trim_ws(spec));
}

Result<PlanRunResult> orch_build_run(const OrchBuildRequest& request) {
  // 1-3: the request alone, before anything is touched.
  if (text_trim_ws(request.task).empty()) return refuse("mission vide");
  if (text_trim_ws(request.spec).empty())
    return refuse("construction refusée : la consultation n'a produit aucune synthèse");
  if (text_char_count(request.spec) > kBuildSpecMaxChars)
    return refuse("construction refusée : la synthèse dépasse 60 000 caractères");

  // 4-8: the state home, the workbench and the project.
  const fs::path home = state_home_dir();
  if (auto layout = home_ensure_layout(home); !layout) return refuse(layout.error().display());
  if (auto workbench = workbench_ensure(home); !workbench) return refuse(workbench.error());
  const auto project = projects_find(home, text_trim_ws(request.project_id));
  if (!project) return refuse("projet privé introuvable");
  // Resolved once: the guard checks the folder the build writes in, and the
  // plan gets that same folder. One that does not resolve fails below, at
  // its Git check.
  std::string project_dir = wsl_path_to_windows(project->local_path);
  if (auto resolved = user_project_folder(project->local_path)) project_dir = resolved->string();
  if (auto own = orch_check_delivery_copy(home, project_dir, build_go_operator_mission(request.consultation_id)); !own)
    return refuse(own.error());
  auto git = wsl_command_in_dir("git", project_dir);
  if (!git) return refuse(git.error());
  if (!run_command_20s(std::move(*git), {"rev-parse", "--is-inside-work-tree"}))
    return refuse("construction refusée : ce projet n'est pas un worktree Git local ; utilise Consultation");
  // Without project gates, the tasks would be proven only by the check that their hand-off file is
  // not empty.
  if (project->gates.empty()) return refuse("construction refusée : aucun gate n'est défini pour ce projet");

  // 9-11: the bound sessions, each a ready pane of this project.
  const BoundSessions bound = bind_sessions(request.targets);
  // Two targets for the same agent, or one blank side, leave fewer entries than requested. An
  // empty request passes here with 0 on both sides, skips the loop and is refused just after it.
  if (bound.size() != request.targets.size()) return refuse("cible forfait vide ou dupliquée");
  for (const auto& [agent, target] : bound) {
    if (auto ready = resolve_project_sessions(agent, target, true, project_dir, project->id); !ready)
      return refuse(ready.error());
  }
  if (bound.empty()) return refuse("raccorde au moins une session forfait pour construire");

  // 12-13: roles, names and the plan, read back before anything is reserved.
  auto roles = build_pick_roles(bound);
  // This is where a single session is refused: it is enough to build, but leaves nobody to review.
  if (!roles) return refuse(roles.error());
  const BuildHandoffNames names = build_handoff_names(unique_timestamp_nanos());
  const std::string plan_text =
      build_plan_text(request.task, project->allowed_paths, project->gates, *roles, names, bound);
  // Only the text is written to disk later; the parsed plan is kept for its task count, needed for
  // the outcome.
  auto plan = checked_plan(plan_text, *project, *roles, names);
  if (!plan) return refuse(plan.error());

  // 14-15: the run id and the plan slot.
  const std::string run_id = fmt::format("m{}", unique_timestamp_nanos());
  auto stop_file = plan_stop_path(home, run_id);
  if (!stop_file) return refuse(stop_file.error());
  const fs::path plan_file = home / "generated-plans" / fmt::format("build-{}.toml", unique_timestamp_nanos());
  // The last step that may fail with a plain refusal; past this point a direct return would leave
  // the reservation behind.
  if (auto reserved = build_reserve_run(home, request, run_id, *stop_file, unix_now_secs()); !reserved)
    return refuse(reserved.error());

  // 16-23: from here on every failure undoes what is written and gives the slot back.
  const std::string consultation_id = text_trim_ws(request.consultation_id);
  const fs::path spec_file = fs::path(project_dir) / names.spec;
  // Callers list just the files written so far. The reservation is released in every case, after
  // the files are gone.
  auto undo = [&](std::initializer_list<const fs::path*> files, std::string text) -> Result<PlanRunResult> {
    for (const fs::path* file : files) remove_run_file(*file);
    build_release_reservation(home, run_id, consultation_id);
    return std::unexpected(std::move(text));
  };
  // The spec file is left out of the undo list: write_new_file also fails when something already
  // exists at that path, and that file is not this run's to delete. The plan file is left out
  // below for the same reason.
  if (auto written = write_new_file(spec_file, build_spec_file_text(request.task, request.spec)); !written)
    return undo({}, "impossible de sceller la synthèse : " + written.error());
  if (auto made = ensure_dirs_below(home, plan_file.parent_path()); !made) {
    return undo({&spec_file}, made.error().display());
  }
  if (auto written = write_new_file(plan_file, plan_text); !written) return undo({&spec_file}, written.error());
  const std::string plan_relative = relative_to_home(home, plan_file);

  auto policy = execution_policy_load(home);
  if (!policy) return undo({&plan_file, &spec_file}, policy.error());
  // One digest goes into both the continuity record and the start request, so the two refer to the
  // same policy.
  auto policy_sha = execution_policy_sha256(*policy);
  if (!policy_sha) return undo({&plan_file, &spec_file}, policy_sha.error());

  std::vector<std::string> agents;
  for (const auto& [agent, target] : bound) agents.push_back(agent);
  // Held until the outcome is written: other processes on this home leave
  // the run alone meanwhile.
  auto lease = build_lease_take(home, run_id);
  // The guard is a local of the whole function, so it lives past plan_build_outcome on the last
  // line. Moving it into a narrower scope would end it while the build still runs.
  if (!lease) return undo({&plan_file, &spec_file}, lease.error());
  auto state = continuity_new_state(run_id, consultation_id, project->id, plan_relative, agents, *policy_sha,
                                    unix_now_secs());
  if (!state) return undo({&plan_file, &spec_file}, "registre de continuite invalide : " + state.error());
  if (auto created = continuity_create(home, *state); !created)
    return undo({&plan_file, &spec_file}, "registre de continuite indisponible : " + created.error());

  // Comes after the record exists, so a failure has to cancel that record as well as undo the
  // files. The result of the cancel is dropped because the error worth reporting is the one from
  // the GO.
  if (auto consumed = build_consume_go(home, run_id, request, unix_now_secs()); !consumed) {
    (void)continuity_cancel(home, run_id, unix_now_secs());
    return undo({&plan_file, &spec_file}, "commit durable du GO impossible : " + consumed.error());
  }

  // 24-25: the plan itself; its failures are outcomes now, not errors.
  std::vector<PlanTargetRequest> targets;
  for (const auto& t : request.targets) targets.push_back({t.agent, t.target});
  PlanStartRequest start = build_plan_start_request(plan_file.string(), project_dir, std::move(targets), *policy_sha);
  // Passes on the id that the reservation, the stop file, the lease and the record already use, so
  // the started run matches them.
  start.reserved_run_id = run_id;
  const Result<PlanRunResult> answer = orchestrator_start(start, PlanSlotRelease::ByCallerSettle);
  // The task count is 2, or 3 when a validator was found. A failed start is not undone here: the
  // files stay, and the answer is passed on as it is.
  return plan_build_outcome(home, project_dir, consultation_id, run_id, plan->tasks.size(), answer);
}

void register_build_run_commands(CommandRegistry& registry) {
  // A refusal keeps its text unchanged on the way out, so the messages above are what the
  // command's caller receives.
  registry.set_body("orch_build", [](const CommandArgs& args) -> Result<Json> {
    auto result = orch_build_run(orch_build_request_from_json(args.record("request")));
    if (!result) return std::unexpected(result.error());
    return plan_run_result_json(*result);
  });
}

}  // namespace corvane
