/*
 * Takes a consultation from the page's arguments to a sealed result or a single error text. The
 * preflight settles the run id first, because the journal events carry it, then checks the
 * arguments, the Operator binding, the project, the sessions and the Git boundary, and leaves its
 * findings in one struct that the run reads up to the seal. The run reserves the engine, gives
 * copies of its inputs to a worker and gets the synthesis through a slot shared with the runner
 * callback. A bound mission has its request reloaded before the seal, and a Hermes review, when
 * asked for, replaces the synthesis. One stop file path, named after the run id, is handed to the
 * reservation, the runner, the review and the seal.
 */
#include "orchestration/mission_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>

#include "bus/bus.hpp"
#include "diagnostics/journal.hpp"
#include "hermes_operator/consolidate.hpp"
#include "lib/async_frame.hpp"
#include "lib/page_events.hpp"
#include "local_work_commands/local_work_commands.hpp"
#include "official_cli/core/target.hpp"
#include "orchestration/copy_guard.hpp"
#include "orchestration/mission_reserve.hpp"
#include "orchestration/mission_review.hpp"
#include "orchestration/sessions.hpp"
#include "orchestration/sinks.hpp"
#include "orchestration/trace.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "runner/consult/run.hpp"
#include "runner/core/work_plan.hpp"
#include "runner/selection/selection.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// In seconds; given to the consultation request and again to the Hermes consolidation.
constexpr std::uint64_t kAgentLimitSecs = 180;
constexpr std::string_view kSynthesizer = "qwen";

// Gives the form in which agents are compared and used as map keys: " Qwen " becomes "qwen".
std::string normalized_agent(std::string_view agent) { return ascii_lower(text_trim_ws_view(agent)); }

// An absent value and a blank one both come out empty, so a caller that must tell them apart has
// to test the optional itself.
std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(text_trim_ws_view(*value)) : std::string();
}

// The journal of one mission: its events under component "mission".
struct MissionJournal {
  fs::path home;
  std::string run_id;
  std::string project_id;

  // The result matters: the callers here end the mission when an info event is refused, so a run
  // does not go on without its journal.
  Result<void> info(std::string_view code, std::string_view message,
                    std::optional<std::uint64_t> deadline = std::nullopt) const {
    return orch_diag_record(home, run_id, project_id, "info", code, "running", message, false, false, deadline);
  }
  // A refused error event is ignored: the step's own error is answered.
  void failed(std::string_view code, std::string_view message) const {
    (void)orch_diag_record(home, run_id, project_id, "error", code, "failed", message, true, true, std::nullopt);
  }
  // Used where the detailed cause goes to the journal while the page gets a different, fixed text.
  // As with `failed`, a refused event is ignored.
  void error_text(std::string_view code, std::string_view message, bool retryable) const {
    (void)diag_record_error(home, "mission", code, run_id, project_id, message, retryable);
  }
};

using SessionPair = std::pair<std::string, std::string>;

// Sorting makes the comparison independent of the order in which the page sent the sessions.
// Duplicates are kept, so a repeated pair does not equal a single one.
std::vector<SessionPair> sorted_pairs(const std::vector<TeamBinding>& targets) {
  std::vector<SessionPair> out;
  for (const auto& b : targets) out.emplace_back(normalized_agent(b.agent), std::string(text_trim_ws_view(b.target)));
  std::ranges::sort(out);
  return out;
}

// The mission must be the one the user authorised: project, task, team and
// sessions.
bool matches_binding(const ActiveOperatorConsultation& binding, const MissionPreflight& pre,
                     const OrchMissionArgs& args) {
  if (binding.project_id != pre.project_id) return false;
  // The fingerprint covers the trimmed task: spaces around it change nothing, any change inside it
  // is a drift.
  if (binding.task_sha256 != orch_sha256_hex(text_trim_ws_view(args.task))) return false;
  std::vector<std::string> agents;
  for (const auto& a : args.agents) agents.push_back(normalized_agent(a));
  std::vector<std::string> selected = binding.selected_agents;
  std::ranges::sort(agents);
  std::ranges::sort(selected);
  // Compared as sorted lists, not as sets: the order is free, but "qwen" sent twice does not match
  // "qwen" authorised once. Only the page's side is normalised; the binding's names are taken as
  // stored.
  if (agents != selected) return false;
  std::vector<SessionPair> bound;
  for (const auto& b : binding.target_bindings) bound.emplace_back(b.agent, b.target);
  std::ranges::sort(bound);
  return sorted_pairs(args.targets) == bound;
}

}  // namespace

// The trace is checked even when a request id is given. With request "r1", an absent trace or "r1"
// gives "r1", while "t1" is refused; with no request, " t1 " gives "t1".
Result<std::string> orch_resolve_trace_id(const std::optional<std::string>& trace_id,
                                          const std::optional<std::string>& operator_request_id) {
  const std::string trace = trimmed(trace_id);
  const std::string request = trimmed(operator_request_id);
  const std::string invalid = "identifiant de trace invalide";
  if (!trace.empty() && !orch_trace_id_well_formed(trace)) return std::unexpected(invalid);
  // A blank request id counts as absent here, but `orch_bind_operator_request` refuses it later,
  // since there the id is present.
  if (request.empty()) return trace.empty() ? fmt::format("o{}", unique_timestamp_nanos()) : trace;
  if (!orch_trace_id_well_formed(request)) return std::unexpected(invalid);
  if (!trace.empty() && trace != request)
    return std::unexpected(std::string("la trace ne correspond pas à la demande Operator"));
  return request;
}

Result<std::optional<ActiveOperatorConsultation>> orch_bind_operator_request(
    const Result<std::optional<ActiveOperatorConsultation>>& lane, const std::optional<std::string>& request_id,
    const std::optional<std::string>& request_sha256) {
  // A lane error is passed on as it is; it must not be read as "no active request", which would
  // let the mission run unbound.
  if (!lane) return std::unexpected(lane.error());
  const auto& active = *lane;
  // An id present on the page demands a full match: an active request, a fingerprint, neither of
  // them blank after trimming, and both equal to the lane's. Without an id, an active lane or a
  // lone fingerprint is refused too, so a half-named request never becomes an unbound mission.
  if (request_id) {
    const std::string id = trimmed(request_id);
    const std::string sha = trimmed(request_sha256);
    if (active && request_sha256 && !id.empty() && !sha.empty() && id == active->request_id &&
        sha == active->request_sha256)
      return active;
  } else if (!active && !request_sha256) {
    return std::optional<ActiveOperatorConsultation>{};
  }
  return std::unexpected(orch_error::kOperatorBindingLost.text());
}

bool runner_resolve_agent_target(const ConsultationOptions& context, std::string_view agent) {
  return runner_agent_uses_official_cli(context, agent);
}

Result<void> orch_check_session_target(const ConsultationOptions& context, std::string_view agent,
                                       std::string_view target, const fs::path& project_dir,
                                       std::string_view project_id) {
  // The prefix picks the format check, and that check runs whichever way the agent is driven.
  if (target.starts_with(kOfficialCliTargetPrefix)) {
    if (auto checked = team_target_check(agent, target); !checked) return checked;
  } else if (auto valid = tmux_validate_target(target); !valid) {
    return valid;
  }
  // An agent driven through its official client needs no live session, so the lookup stops here.
  // The answer comes from the context, which must already hold the collected targets.
  if (runner_resolve_agent_target(context, agent)) return {};
  return resolve_project_sessions(agent, target, false, project_dir.string(), std::string(project_id));
}

// Nothing is reserved in here, so a refusal has nothing to release. The order matters: the journal
// needs the layout and the run id, the session checks need the project directory and the runner
// context.
Result<MissionPreflight> orch_mission_preflight(const OrchMissionArgs& args, const LaneClock& clock) {
  MissionPreflight pre;
  pre.home = state_home_dir();
  if (auto layout = home_ensure_layout(pre.home); !layout) return std::unexpected(layout.error().display());
  pre.project_id = std::string(text_trim_ws_view(args.project_id));
  // An invalid id is answered without an event, because there is no run id yet to record it under.
  auto run_id = orch_resolve_trace_id(args.trace_id, args.operator_request_id);
  if (!run_id) return std::unexpected(run_id.error());
  pre.run_id = std::move(*run_id);
  const MissionJournal journal{pre.home, pre.run_id, pre.project_id};

  if (auto r = journal.info("orch_backend_received", "Mission reçue par le moteur Ruvezidoz ; contenu non journalisé",
                            orch_trace_deadline());
      !r)
    return std::unexpected(r.error());
  if (text_trim_ws_view(args.task).empty()) {
    journal.failed("orch_task_empty", "La mission reçue ne contient aucune tâche");
    return std::unexpected(std::string("tâche vide"));
  }
  if (args.agents.empty()) {
    journal.failed("orch_team_empty", "La mission reçue ne contient aucun agent sélectionné");
    return std::unexpected(std::string("aucune IA sélectionnée"));
  }
  // On success the validation yields the team's fingerprint, which is kept for the seal.
  auto team = consultation_team_validate(args.agents, args.targets);
  if (!team) {
    journal.failed("orch_team_invalid", "L'équipe ou ses liaisons de session sont invalides");
    return std::unexpected(team.error());
  }
  pre.team_sha256 = std::move(*team);
  pre.official_cli_team = team_has_official_cli_target(args.targets);

  // The lane's result goes in whole, error included, so a lane failure and a mismatch with the
  // page share one journal event.
  auto binding = orch_bind_operator_request(oplane_verify_consultation_request(pre.home, clock),
                                            args.operator_request_id, args.operator_request_sha256);
  if (!binding) {
    journal.failed("operator_binding_rejected", "La capacité Operator active ne correspond pas à la demande exacte");
    return std::unexpected(binding.error());
  }
  pre.operator_binding = std::move(*binding);
  // The binding above only compared id and fingerprint; what the page wants to run is compared
  // here. An unbound mission has nothing to drift from.
  if (pre.operator_binding && !matches_binding(*pre.operator_binding, pre, args)) {
    journal.failed("operator_request_drift", "La mission visible, l'équipe ou une session a changé après autorisation");
    return std::unexpected(orch_error::kOperatorDrift.text());
  }

  auto project = projects_find(pre.home, pre.project_id);
  if (!project) {
    journal.failed("consultation_project_missing", "Le profil du projet de consultation est absent");
    return std::unexpected(std::string("projet de consultation introuvable"));
  }
  pre.project = std::move(*project);
  std::error_code ec;
  // Canonicalising fails when the directory does not exist, so this is also the existence check.
  // The later checks and the runner use the resolved path.
  pre.project_dir = fs::canonical(wsl_path_to_windows(pre.project.local_path), ec);
  if (ec) {
    journal.error_text("consultation_project_unavailable", system_error_text(ec), true);
    return std::unexpected(orch_error::kProject.text());
  }
  std::optional<WorkMission> mission;
  // Stays empty for an unbound mission; a bound one names itself, so that the check can tell its
  // own delivery copy from another's.
  if (pre.operator_binding) mission = WorkMission{pre.operator_binding->request_id, pre.operator_binding->request_sha256};
  if (auto own = orch_check_delivery_copy(pre.home, pre.project_dir, mission); !own) {
    journal.failed("consultation_delivery_copy", "Copie de livraison hors de sa propre mission");
    return std::unexpected(own.error());
  }
  if (auto r = journal.info("orch_project_ready", "Projet de consultation résolu ; chemin exclu du journal"); !r)
    return std::unexpected(r.error());

  // Keyed by the normalised agent; were an agent to appear twice, its last target would win.
  std::map<std::string, std::string> bindings;
  for (const auto& b : args.targets) bindings[normalized_agent(b.agent)] = std::string(text_trim_ws_view(b.target));
  // Has to come before the loop: `orch_check_session_target` asks this context whether an agent
  // uses its official client.
  pre.runner_context = runner_collect_official_targets(pre.project_dir, args.agents, std::move(bindings), std::nullopt);

  for (const auto& b : args.targets) {
    const std::string agent = normalized_agent(b.agent);
    if (std::ranges::find(args.agents, agent) == args.agents.end()) {
      journal.failed("consultation_target_not_selected", "Une liaison de session vise un agent absent de l'équipe");
      return std::unexpected("cible fournie pour un agent non sélectionné : " + agent);
    }
    auto checked = orch_check_session_target(pre.runner_context, agent, text_trim_ws_view(b.target), pre.project_dir,
                                             pre.project.id);
    if (!checked) {
      journal.error_text("consultation_session_rejected", checked.error(), true);
      // The text follows the way the agent is driven, so the user is pointed at the client or at
      // the session. The exact cause is only in the journal.
      return std::unexpected(runner_resolve_agent_target(pre.runner_context, agent) ? orch_cli_target_error(agent)
                                                                                    : orch_session_error(agent));
    }
  }
  if (auto r = journal.info("orch_sessions_validated",
                            "Toutes les cibles de consultation sont validées pour le projet exact");
      !r)
    return std::unexpected(r.error());

  // The baseline taken here is what the after-run step receives, so it must be taken before the
  // runner starts.
  auto boundary = runner_require_local_git_project(pre.project_dir, args.agents);
  if (!boundary) {
    journal.error_text("consultation_git_preflight_failed", boundary.error(), true);
    return std::unexpected(orch_error::kReadonlyBoundary.text());
  }
  pre.boundary = std::move(*boundary);
  if (auto r = journal.info("orch_boundary_ready", "Frontière de consultation lecture seule prête"); !r)
    return std::unexpected(r.error());
  return pre;
}

namespace {

OrchWorkPlanPayload work_plan_payload(const WorkPlanBinding& binding) {
  OrchWorkPlanPayload p;
  p.identity = binding.identity;
  p.sha256 = binding.sha256;
  p.task_sha256 = binding.task_sha256;
  p.assignment_count = binding.assignment_count;
  p.assignment_contracts_distinct = binding.assignment_contracts_distinct;
  p.assignments = binding.assignments;
  return p;
}

// The Hermes review of a bound mission whose request asks for it: the
// consolidated synthesis, never the unreviewed one.
Result<std::string> hermes_review(const MissionPreflight& pre, const MissionJournal& journal,
                                  const OperatorRequest& request, const HermesOperatorConsultant& consultant,
                                  std::string_view task_trimmed, std::string synthesis, const fs::path& stop_path) {
  emit_orch_phase("Hermes Agent relit la synthèse · aucun accès au projet");
  // The deadline is now plus the consultant's timeout; the saturating sum caps a huge timeout
  // instead of wrapping round to a time in the past.
  if (auto r = orch_diag_record(pre.home, pre.run_id, pre.project_id, "info", "operator_hermes_consultation_started",
                                "running",
                                "Consultant Hermes ACP démarré ; provider externe possible et contenu exclu du journal",
                                false, false, saturating_add_u64(unix_now_secs(), consultant.timeout_seconds));
      !r)
    return std::unexpected(r.error());
  HermesOperatorMission mission{pre.home,         pre.run_id, request.request_sha256, request.task_sha256,
                                std::string(task_trimmed), std::move(synthesis), stop_path};
  // The mission and the consultant are captured by value, so the worker relies on nothing in this
  // frame.
  auto reviewed = run_worker<HermesOperatorOutcome>("worker Hermes Operator interrompu : ", [mission, consultant] {
    return hermes_operator_consolidate_with_advice(mission, consultant, kSynthesizer,
                                                   std::chrono::seconds(kAgentLimitSecs));
  });
  const OrchMissionEvents at{journal.home, journal.run_id, journal.project_id};
  if (!reviewed) return std::unexpected(orch_hermes_failure(at, reviewed.error(), stop_path));
  // A refused event turns even a finished review into an error, and the reviewed synthesis is
  // dropped with it.
  if (auto r = orch_hermes_reviewed(at, reviewed->reused); !r) return std::unexpected(r.error());
  return std::move(reviewed->synthesis);
}

}  // namespace

Result<ConsultationSeal> orch_run_mission(const OrchMissionArgs& args, const LaneClock& clock) {
  auto checked = orch_mission_preflight(args, clock);
  if (!checked) return std::unexpected(checked.error());
  // A reference into `checked`, which must therefore live until the seal.
  MissionPreflight& pre = *checked;
  const MissionJournal journal{pre.home, pre.run_id, pre.project_id};
  const std::string task_trimmed(text_trim_ws_view(args.task));
  // Null means an unbound mission, and the steps below test just that. It points into `pre`, so
  // `pre.operator_binding` must not be reset or moved from before the seal.
  const ActiveOperatorConsultation* binding = pre.operator_binding ? &*pre.operator_binding : nullptr;

  // A stale stop file of this run id goes only once the reservation is won:
  // removing it earlier would erase the stop of a running mission of that id.
  const fs::path stop_path = pre.home / "orchestra" / (pre.run_id + ".stop");
  if (auto made = ensure_dirs_below(pre.home, stop_path.parent_path()); !made) {
    return std::unexpected(made.error().display());
  }
  // Set before the context is copied for the worker below; a later change would not reach the
  // runner.
  pre.runner_context.cancel_marker = stop_path;
  // The runner gets the task as it was sent, while the binding check, the review and the seal use
  // the trimmed text.
  const ConsultationRequest request{args.task, args.agents, std::string(kSynthesizer), "", kAgentLimitSecs};

  OrchMissionStart start{pre.home, pre.run_id, pre.project_id, stop_path, args.agents.size(), std::nullopt};
  if (binding) start.operator_request = {{binding->request_id, binding->request_sha256}};
  // A refused reservation ends the mission before any work plan is announced or any thread
  // started.
  auto reservation = orch_mission_reserve_run(start, clock);
  if (!reservation) return std::unexpected(reservation.error());
  // From here every way out frees the engine, before the answer leaves.
  MissionReservation guard = std::move(*reservation);

  emit_orch_work_plan(work_plan_payload(runner_build_work_plan_v2(request.task, request.team, false)));
  // This deadline grows out of the team's size, unlike the one given with the first event of the
  // preflight.
  if (auto r = journal.info("orch_run_reserved", "Run Ruvezidoz réservé ; contributions attendues sous deadline",
                            orch_mission_deadline(unix_now_secs(), args.agents.size()));
      !r)
    return std::unexpected(r.error());
  // Detached, so it may outlive this call; `std::thread` copies its arguments, which is why
  // nothing here is passed by reference. An unbound mission has no expiry to watch.
  if (binding) std::thread(orch_deadline_watchdog, pre.run_id, stop_path, binding->expires_at).detach();

  // Shared by the callback's sink and this function: the copy inside `sink` refers to the same
  // slot that is read after the worker.
  auto slot = make_final_synthesis_slot();
  OrchRunnerSink sink{pre.home, pre.run_id, pre.project_id, slot, binding && binding->hermes_consultant_requested};
  const fs::path home = pre.home;
  const ConsultationOptions context = pre.runner_context;
  // The captures are copies, and the bus is opened and closed inside the worker, so no handle
  // crosses between threads. The layout is ensured again before the bus is opened.
  Result<void> worker = run_worker<void>("worker Ruvezidoz interrompu : ", [home, request, context, sink]() -> Result<void> {
    if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
    auto bus = home_open(home);
    if (!bus) return std::unexpected(bus.error().display());
    auto ran = runner_run_consultation(home, *bus, request, context, orch_runner_callback(sink));
    if (!ran) return std::unexpected(ran.error());
    return {};
  });

  // A null baseline tells the after-run step that the preflight recorded none.
  const OrchRunnerEnd end{pre.home, pre.run_id, pre.project_id, stop_path,
                          pre.boundary ? &*pre.boundary : nullptr};
  // The worker's result is not tested first: it is passed on even when it is an error, so the
  // after-run step also takes place for a failed consultation.
  auto synthesis = orch_after_runner(end, worker, *slot);
  if (!synthesis) return std::unexpected(synthesis.error());

  if (binding) {
    // The consultation may have taken minutes, during which the request can expire, be released or
    // change. It is judged at the present time, not at the time of the preflight.
    auto reloaded = orch_reload_bound_request(pre.home, binding->request_id, binding->request_sha256, unix_now_secs());
    if (!reloaded) return std::unexpected(reloaded.error());
    // The reloaded request decides whether a review takes place, and supplies the consultant,
    // rather than the flag given to the sink earlier.
    if (reloaded->hermes_consultant) {
      // The synthesis is moved into the review, so it must not be read again until the reviewed
      // text replaces it. A failed review returns before that, and the unreviewed text is never
      // sealed.
      auto reviewed = hermes_review(pre, journal, *reloaded, *reloaded->hermes_consultant, task_trimmed,
                                    std::move(*synthesis), stop_path);
      if (!reviewed) return std::unexpected(reviewed.error());
      synthesis = std::move(*reviewed);
    }
  }

  // Reached with the reviewed synthesis, or with the runner's own when no review was asked for.
  // The stop path goes along, and the reservation is still held while the seal is made.
  return orch_seal_mission(pre.home, MissionSealInput{pre.run_id, pre.project_id, task_trimmed, *synthesis,
                                                      pre.team_sha256, binding, pre.official_cli_team, stop_path});
}

}  // namespace corvane
