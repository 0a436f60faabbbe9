/*
 * Combines a construction's continuity record with the live tmux panes, the execution policy, the
 * autonomy grant and the engine's reservations into one status, which field tables then turn into
 * JSON. orch_recovery_snapshot drives the pass: ready_worker_look finds the usable panes,
 * ready_sessions reduces them to one per agent, and the profiles read on the way feed the quota
 * relief proposal. Slow lookups are started early and joined where their answer is needed. The
 * resume flags describe the moment of the call and reserve nothing.
 */
#include "orchestration/recovery.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "autonomy/operations.hpp"
#include "continuity/operations.hpp"
#include "execution_profile/policy.hpp"
#include "execution_profile/transitions.hpp"
#include "orchestration/plan_outcome.hpp"
#include "pilot/panes/discovery.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/files.hpp"
#include "platform/parallel.hpp"
#include "platform/record.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/pilot_state.hpp"
#include "run_state/plan_state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {
namespace {

// The largest 16-bit value, so a profile the policy does not list loses to one listed with any
// smaller priority.
constexpr std::uint16_t kNoPreference = 65535;

// Zero means "not constrained" and covers healthy, unlimited and unknown alike. quota_rank differs
// on purpose of use: there unknown is already worse than healthy.
unsigned severity(QuotaState state) {
  switch (state) {
    case QuotaState::Low: return 1;
    case QuotaState::Critical: return 2;
    case QuotaState::Exhausted: return 3;
    default: return 0;
  }
}

std::uint16_t preference(const ContinuationPolicy& policy, const std::string& agent, const ExecutionProfile& p) {
  std::uint16_t best = kNoPreference;
  for (const auto& pref : policy.profiles) {
    // Model and mode are optionals, so an absent mode matches only an entry without a mode.
    // Provider and client are not compared. When several entries match, the smallest priority
    // counts.
    if (pref.agent_id == agent && pref.model_id == p.model_id && pref.mode_id == p.mode_id)
      best = std::min(best, pref.priority);
  }
  return best;
}

// The order of the tests decides which obstacle is reported when several hold. With retry_count 3
// and max_retries 3, the spent budget is announced even if a worker is ready and the engine free.
std::string waiting_message(const ContinuityState& s, std::uint64_t now, bool any_ready, bool engine_free) {
  if (s.retry_count >= s.max_retries) return "Budget de reprises atteint ; intervention humaine requise, mission conservée";
  if (s.last_reason == "execution_policy_changed")
    return "Politique modèle/mode modifiée depuis le GO ; validation humaine requise";
  // The bound is exclusive: at now == next_retry_at the delay is over.
  if (now < s.next_retry_at) return "Construction conservée ; prochain contrôle planifié";
  if (!any_ready) return "Construction conservée ; attente d'un worker compatible";
  if (engine_free) return "Worker compatible retrouvé ; reprise autorisée";
  return "Construction conservée ; moteur occupé";
}

// Every gate must pass, and the first refusal ends the check. The grant is loaded only once the
// retry is due, and the engine is examined only after consent and a ready worker are established.
bool auto_resume_allowed(const std::filesystem::path& home, const ContinuityState& s, std::uint64_t now,
                         bool any_ready, bool constrained, bool executable_now) {
  if (!continuity_is_retry_due(s, now)) return false;
  const auto grant = autonomy_load_grant(home, s.project_id);
  if (!grant) return false;
  // The grant carries its own retry ceiling, separate from the max_retries of the continuity
  // record. A grant limited to 1 stops here as soon as retry_count is 1.
  if (s.retry_count >= grant->max_retries) return false;
  if (!autonomy_grant_allows(*grant, s.project_id, s.run_id, s.execution_policy_sha256, now)) return false;
  // The first attempt and later ones need different permissions: retry_count 0 asks for
  // auto_resume, 1 or more for auto_retry.
  const auto kind = s.retry_count == 0 ? AutonomyPermissionKind::auto_resume : AutonomyPermissionKind::auto_retry;
  if (!autonomy_grant_permits(*grant, kind, std::nullopt)) return false;
  if (!any_ready) return false;
  if (!engine_free_for_run(s.run_id)) return false;
  // Quota pressure on a ready worker blocks the resume unless the proposed transition can be
  // carried out now. Without pressure, executable_now is ignored.
  return !constrained || executable_now;
}

}  // namespace

// The result points into the caller's vector, so it is valid only while that vector is alive and
// not reallocated. For low, critical, critical it is the third element.
const ExecutionProfile* recovery_constrained_profile(const std::vector<ExecutionProfile>& profiles) {
  const ExecutionProfile* constrained = nullptr;
  for (const auto& p : profiles) {
    const unsigned level = severity(p.quota_state);
    // The most severe wins; among equals, the last one.
    if (level > 0 && (constrained == nullptr || level >= severity(constrained->quota_state))) constrained = &p;
  }
  return constrained;
}

std::string profile_display_label(const ExecutionProfile& p) {
  return p.agent_id + " · " + p.model_id.value_or("modèle inconnu") + " · mode " + p.mode_id.value_or("défaut") +
         " · quota " + std::string(quota_state_name(p.quota_state));
}

unsigned quota_rank(QuotaState state) {
  switch (state) {
    case QuotaState::Healthy:
    case QuotaState::Unlimited: return 0;
    case QuotaState::Unknown: return 1;
    case QuotaState::Low: return 2;
    case QuotaState::Critical: return 3;
    case QuotaState::Exhausted: return 4;
  }
  // Reached only by a value outside the enumerators, which then ranks like unknown. Leaving out a
  // default lets the compiler warn when a new state is not handled.
  return 1;
}

// The records are looked at one after another and nothing stays held, so true is a momentary
// answer and not a reservation. A plan reservation by this same run does not block it, while a
// pilot run or a mission does, whoever owns it.
bool engine_free_for_run(std::string_view run_id) {
  auto plan = plan_run_state().with(
      [&](std::optional<PlanRunReservation>& held) { return !held || held->run_id == run_id; }, kPlanRunUnavailable);
  // The first test catches a record that could not be accessed, the second a reservation by
  // another run. Dropping the first would dereference an error.
  if (!plan || !*plan) return false;
  auto pilot = pilot_run_state().with([](std::optional<PilotRun>& held) { return !held.has_value(); },
                                      kPilotRunUnavailable);
  if (!pilot || !*pilot) return false;
  auto mission = orch_mission_state().with([](std::optional<OrchMissionRun>& held) { return !held.has_value(); },
                                           kOrchMissionUnavailable);
  return mission && *mission && !engine_home_busy_elsewhere();
}

// The project lookup starts before the pane listing so that the two overlap, and is joined when
// the result is built. A missing project comes back with an empty, successful pane list, so
// callers must test project before panes.
ReadyWorkerLook ready_worker_look(const std::filesystem::path& home, const ContinuityState& state) {
  // tmux answers while the projects are read.
  auto project = started([&] { return projects_find(home, state.project_id); });
  PaneLook panes("recovery/" + state.project_id);
  ReadyWorkerLook look{project.get(), std::vector<ReadyWorkerPane>{}};
  if (!look.project) return look;
  if (!panes.listing()) {
    look.panes = std::unexpected(panes.listing().error());
    return look;
  }
  const std::set<std::string> required(state.required_agents.begin(), state.required_agents.end());
  CanonicalFolders folders;
  std::vector<ReadyWorkerPane> inside;
  for (const auto& pane : *panes.listing()) {
    const auto agent = detect_pane_agent(pane);
    // Panes without a recognised, required agent are dropped before the folder check, and none of
    // them is probed.
    if (!agent || !required.contains(*agent)) continue;
    if (!folders.within(pane.current_path, look.project->local_path)) continue;
    inside.push_back({*agent, pane.target, {}});
  }
  // The asks follow the order of inside, so that probes[i] answers for inside[i]. Filtering or
  // sorting one of them alone would attach a profile to the wrong pane.
  std::vector<PaneProbeAsk> asks;
  for (const auto& pane : inside) asks.push_back({pane.target, pane.agent});
  auto probes = panes.probes(asks);
  auto& out = *look.panes;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    auto& probe = probes[i];
    // A failed probe only removes its own pane. If the second of three panes is not write-ready,
    // the first and third are still returned in listing order.
    if (!probe || !probe->write_ready || !probe->managed_worker) continue;
    inside[i].profile = std::move(probe->execution_profile);
    out.push_back(std::move(inside[i]));
  }
  return look;
}

namespace {

// resume_ready_sessions with the policy already loaded; its failures come in
// the same order.
Result<std::vector<ReadySession>> ready_sessions(const std::filesystem::path& home, const ContinuityState& state,
                                                 const Result<ContinuationPolicy>& policy) {
  auto look = ready_worker_look(home, state);
  // Tested first because a missing project leaves an empty pane list, which would otherwise pass
  // for "no worker ready".
  if (!look.project) return std::unexpected(std::string("projet de reprise introuvable"));
  if (!policy) return std::unexpected(policy.error());
  auto& panes = look.panes;
  if (!panes) return std::unexpected(panes.error());

  struct Kept {
    std::string target;
    unsigned rank;
    std::uint16_t priority;
    ExecutionProfile profile;
  };
  std::map<std::string, Kept> kept;  // sorted by agent id
  for (auto& pane : *panes) {
    // Braced initialisers run from left to right, so the rank and the preference are read before
    // the last one moves the profile away. Putting the profile first in Kept would break this.
    Kept candidate{std::move(pane.target), quota_rank(pane.profile.quota_state),
                   preference(*policy, pane.agent, pane.profile), std::move(pane.profile)};
    // The candidate is passed as an lvalue and copied on insertion, so it is still whole for the
    // comparison when the agent already has an entry.
    auto [at, inserted] = kept.try_emplace(pane.agent, candidate);
    if (inserted) continue;
    // Quota outranks preference: a healthy pane the policy does not list (0, 65535) beats a low
    // one with priority 1 (2, 1). Both comparisons are strict, so on a full tie the pane listed
    // first stays.
    if (candidate.rank < at->second.rank ||
        (candidate.rank == at->second.rank && candidate.priority < at->second.priority))
      at->second = candidate;
  }
  std::vector<ReadySession> out;
  for (auto& [agent, k] : kept) out.push_back({agent, std::move(k.target), std::move(k.profile)});
  return out;
}

}  // namespace

Result<std::vector<ReadySession>> resume_ready_sessions(const std::filesystem::path& home,
                                                        const ContinuityState& state) {
  return ready_sessions(home, state, execution_policy_load(home));
}

// A plan without tasks also gives 0, so callers cannot tell it from a file that was not found or
// read.
std::uint64_t continuity_plan_task_count(const std::filesystem::path& home, const ContinuityState& state) {
  auto file = continuity_resolve_plan_file(home, state);
  if (!file) return 0;
  auto text = read_regular_file(*file);
  if (!text) return 0;
  return workplan_parse(*text).tasks.size();
}

// Without a candidate the answer is a success with available false and status "idle", not an
// error. Errors come from the session look or from the policy, which must load even when the
// construction is not waiting.
Result<RecoveryStatus> orch_recovery_snapshot(const std::filesystem::path& home,
                                              const std::optional<ContinuityState>& candidate, std::uint64_t now) {
  RecoveryStatus view;
  if (!candidate) {
    view.message = "Aucune construction en attente";
    return view;
  }
  const ContinuityState& s = *candidate;
  const bool waiting = s.status == ContinuityStatus::WaitingResources;

  // The run's progress is read while tmux answers.
  auto progress = started([&home, &s] { return plan_run_progress(home, s.run_id); });
  // Read once: the sessions' ranking and the relief proposal both use it.
  const Result<ContinuationPolicy> policy = execution_policy_load(home);
  std::vector<ReadySession> sessions;
  // Panes are examined only for a waiting construction. Otherwise no agent counts as ready, so
  // both resume flags end up false and every required agent is listed as waiting.
  if (waiting) {
    auto ready = ready_sessions(home, s, policy);
    if (!ready) return std::unexpected(ready.error());
    sessions = std::move(*ready);
  }
  std::vector<ExecutionProfile> profiles;
  // The profiles the panes showed when they were found ready: no second
  // capture of the same screens.
  for (auto& session : sessions) {
    view.ready_agents.push_back(session.agent);
    // A session whose profile names no agent still counts as ready, but has no label and no part
    // in the relief proposal. ready_profiles can therefore be shorter than ready_agents.
    if (session.profile.agent_id.empty()) continue;
    view.ready_profiles.push_back(profile_display_label(session.profile));
    profiles.push_back(std::move(session.profile));
  }
  for (const auto& agent : s.required_agents) {
    if (std::find(view.ready_agents.begin(), view.ready_agents.end(), agent) == view.ready_agents.end())
      view.waiting_agents.push_back(agent);
  }
  const bool engine_free = engine_free_for_run(s.run_id);
  const bool any_ready = !view.ready_agents.empty();
  // Resuming by hand needs no grant, but keeps the retry budget, the delay, the ready worker and
  // the free engine.
  view.can_manual_resume = waiting && s.retry_count < s.max_retries && now >= s.next_retry_at && any_ready && engine_free;

  // While waiting, ready_sessions has already returned this failure. The test serves the states
  // that skipped it, before the policy is dereferenced below.
  if (!policy) return std::unexpected(policy.error());

  // Points into profiles, which must not change until the continuation is filled.
  const ExecutionProfile* constrained = recovery_constrained_profile(profiles);
  if (constrained != nullptr) {
    const std::set<std::string> allowed(s.required_agents.begin(), s.required_agents.end());
    const ProfileTransition t = plan_profile_transition(*constrained, profiles, *policy, allowed, "hard", "implementer");
    RecoveryContinuation c;
    c.action = std::string(profile_transition_action_name(t.action));
    c.current_agent = constrained->agent_id;
    c.current_profile = profile_display_label(*constrained);
    if (t.target) {
      c.target_agent = t.target->agent_id;
      c.target_profile = profile_display_label(*t.target);
    }
    c.reason = t.reason;
    c.requires_confirmation = t.requires_confirmation;
    c.executable_now = t.executable_now;
    view.continuation = std::move(c);
  }
  // A continuation exists exactly when a profile is constrained. Without one, the last argument is
  // false but has no effect.
  view.can_auto_resume = auto_resume_allowed(home, s, now, any_ready, constrained != nullptr,
                                             view.continuation && view.continuation->executable_now);

  // Waits for the progress read started above. Without a result, only the total is taken from the
  // plan file, and completed_tasks stays 0.
  if (const auto read = progress.get()) {
    view.failed_task = read->failed_task;
    view.completed_tasks = read->completed_tasks;
    view.total_tasks = read->total_tasks;
  } else {
    view.total_tasks = continuity_plan_task_count(home, s);
  }

  if (waiting) view.message = waiting_message(s, now, any_ready, engine_free);
  else if (s.status == ContinuityStatus::Building) view.message = "Construction en cours ou interrompue à réconcilier";
  else view.message = "État de continuité borné";

  // Set only on this path, so available tells a real construction from the default status.
  view.available = true;
  view.run_id = s.run_id;
  view.journey_id = s.journey_id;
  view.project_id = s.project_id;
  view.status = std::string(continuity_status_name(s.status));
  view.last_reason = s.last_reason;
  view.next_retry_at = s.next_retry_at;
  view.retry_count = s.retry_count;
  view.max_retries = s.max_retries;
  return view;
}

namespace {

constexpr RecordField kContinuationFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(RecoveryContinuation, action, current_agent, current_profile, target_agent,
                                target_profile, reason, requires_confirmation, executable_now)};
constexpr RecordTable<RecoveryContinuation> kContinuation{
    {.fields = kContinuationFields, .name = "RecoveryContinuation"}};

using R = RecoveryStatus;
// A member reaches the JSON by being named here. The nested continuation goes through its own
// table, which has to be declared above this one.
constexpr RecordField kStatusFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(R, available, run_id, journey_id, project_id, status, retry_count, max_retries,
                                next_retry_at, last_reason, completed_tasks, total_tasks, failed_task, ready_agents,
                                ready_profiles, waiting_agents, can_auto_resume, can_manual_resume),
    record_field<&R::continuation>("continuation", kContinuation), CORVANE_RECORD_FIELDS(R, message)};
constexpr RecordTable<R> kStatus{{.fields = kStatusFields, .name = "RecoveryStatus"}};

}  // namespace

Json recovery_status_json(const RecoveryStatus& r) { return record_to_json(kStatus, r); }

}  // namespace corvane
