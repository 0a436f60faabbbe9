/*
 * Resumes a build that waits for resources, cancels one on request, and closes continuity records
 * whose journey already holds an ending. A run's state lives in two stores, the journey and the
 * continuity record, written one after the other, so an interruption can leave them apart;
 * recovery_complete_ended_run brings the record back in line with the journey. A resume goes from
 * the lease to a fresh read, the checks, the plan slot, the durable records and then the plan
 * start, and that order must hold. The plan slot is shared with other engine starts, and
 * cancelling reads it to tell a running build from a waiting one.
 */
#include "orchestration/resume.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>

#include "continuity/operations.hpp"
#include "orchestration/build_lease.hpp"
#include "execution_profile/policy.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "orchestration/build_run.hpp"
#include "orchestration/copy_guard.hpp"
#include "orchestration/plan_start.hpp"
#include "platform/clock.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A count rather than a flag, so that when two resumes overlap, the first to finish does not hide
// the other from recovery_resume_in_flight.
std::atomic<int> g_resumes_in_flight{0};

// Copying is deleted because a copy would lower the counter a second time for a single increment.
struct ResumeInFlight {
  ResumeInFlight() { g_resumes_in_flight.fetch_add(1); }
  ~ResumeInFlight() { g_resumes_in_flight.fetch_sub(1); }
  ResumeInFlight(const ResumeInFlight&) = delete;
  ResumeInFlight& operator=(const ResumeInFlight&) = delete;
};

// The plan slot a resume took for its run, given back on every way out
// before the run starts.
struct ReservedSlot {
  explicit ReservedSlot(std::string id) : run_id(std::move(id)) {}
  std::string run_id;
  // While false, the destructor clears the slot. It turns true just before the plan starts, since
  // the settling of the outcome clears the slot from then on.
  bool handed_over = false;
  ~ReservedSlot() {
    if (!handed_over) plan_run_slot_clear(run_id);
  }
  ReservedSlot(const ReservedSlot&) = delete;
  ReservedSlot& operator=(const ReservedSlot&) = delete;
};

// Puts the run off by 5 s with `reason`, then answers `refusal`.
Result<PlanRunResult> defer(const fs::path& home, std::string_view run_id, std::string_view reason,
                            std::uint64_t now, std::string_view refusal) {
  // Both ways out are errors, so callers can return the result directly; a failed write answers
  // its own error instead of the refusal.
  if (auto deferred = continuity_defer_retry(home, run_id, reason, now); !deferred)
    return std::unexpected(deferred.error());
  return std::unexpected(std::string(refusal));
}

std::string not_resumable(ContinuityStatus status) {
  return "construction non reprenable depuis " + std::string(continuity_status_name(status));
}
std::string not_cancellable(ContinuityStatus status) {
  return "construction non annulable depuis " + std::string(continuity_status_name(status));
}

// The view a cancel answers once the record is cancelled.
Result<RecoveryStatus> cancelled_view(const fs::path& home, const ContinuityState& cancelled,
                                      const std::string& journey_id, std::uint64_t now) {
  // The journey id and the message are set after the snapshot, so they replace whatever it put
  // there.
  auto view = orch_recovery_snapshot(home, cancelled, now);
  if (!view) return std::unexpected(view.error());
  view->journey_id = journey_id;
  view->message = "Mission annulée par l'humain ; aucune reprise automatique";
  return view;
}

}  // namespace

// Answers an error, nothing when there is no ending to apply, or the closed record with its
// journey. For example, a record still Building whose journey says succeeded is closed as
// Succeeded. With leave_live the closing also receives a liveness test for the run; the resume
// passes false once it holds the lease itself.
Result<std::optional<EndedRun>> recovery_complete_ended_run(const fs::path& home, const ContinuityState& state,
                                                            std::uint64_t now, bool leave_live) {
  if (state.status != ContinuityStatus::Building && state.status != ContinuityStatus::WaitingResources)
    return std::nullopt;
  auto journey = journey_load_ended_build(home, state.journey_id, state.run_id);
  if (!journey) return std::nullopt;
  // A run that still occupies this process's plan slot is left alone, because its own outcome will
  // settle the records.
  auto held = plan_run_state().with(
      [&](std::optional<PlanRunReservation>& plan) { return plan && plan->run_id == state.run_id; },
      kPlanRunUnavailable);
  if (!held) return std::unexpected(held.error());
  if (*held) return std::nullopt;

  // Blocked stands for an ended journey that neither succeeded nor was cancelled, and it is the
  // only ending that carries the journey's reason.
  ContinuityStatus ending = ContinuityStatus::Blocked;
  // Views the string inside journey, so journey may be moved from only after
  // continuity_close_to_match has used the reason.
  std::optional<std::string_view> reason;
  if (journey->status == journey_status::succeeded) {
    ending = ContinuityStatus::Succeeded;
  } else if (journey->status == journey_status::cancelled) {
    ending = ContinuityStatus::Cancelled;
  } else if (journey->reason) {
    reason = *journey->reason;
  }
  // Left empty, it means that no liveness test is handed to the closing.
  ContinuityRunLive live;
  if (leave_live) live = [&home](const ContinuityState& s) { return build_run_live(home, s.run_id); };
  auto completed = continuity_close_to_match(home, state.run_id, ending, reason, now, live);
  if (!completed) return std::unexpected(completed.error());
  // No value means the record was not closed, so the lease and the engine home are left untouched.
  if (!*completed) return std::nullopt;
  build_lease_clear_dead(home, state.run_id);
  engine_home_clear_dead(home);
  return EndedRun{std::move(**completed), std::move(*journey)};
}

// One failing run does not stop the others: the loop goes on and the first error is answered at
// the end.
Result<void> recovery_complete_ended_runs(const fs::path& home, std::uint64_t now) {
  std::optional<std::string> refused;
  for (const auto& state : continuity_keep_open_runs(continuity_list_states(home, kContinuityListMax))) {
    auto ended = recovery_complete_ended_run(home, state, now);
    if (!ended && !refused) refused = ended.error();
  }
  if (refused) return std::unexpected(*refused);
  return {};
}

// The view points into progress, which must outlive it; a temporary must not be passed and its
// view kept.
std::optional<std::string_view> progress_failed_task(const PlanRunProgress& progress) {
  if (!progress.failed_task) return std::nullopt;
  return std::string_view(*progress.failed_task);
}

// When an index is given it alone is consulted: a run absent from it gets the fallback, without a
// per-run read of its progress. Without an index the run's own progress is loaded.
PlanRunProgress recovery_run_progress(const fs::path& home, const ContinuityState& state,
                                      const PlanProgressIndex* index) {
  if (index != nullptr) {
    if (auto found = index->find(state.run_id); found != index->end()) return found->second;
  } else if (auto progress = plan_run_progress(home, state.run_id)) {
    return *progress;
  }
  PlanRunProgress p;
  // Only the total is filled in, from the plan, so that a run without recorded progress still
  // shows how many tasks it has.
  p.total_tasks = continuity_plan_task_count(home, state);
  return p;
}

Result<void> recovery_pause_journey(const fs::path& home, const ContinuityState& state,
                                    const PlanRunProgress& progress, std::uint64_t now, bool leave_live) {
  // An empty last_reason is recorded as "process_interrupted", so the pause always carries a
  // reason.
  const std::string_view reason =
      state.last_reason.empty() ? std::string_view("process_interrupted") : std::string_view(state.last_reason);
  std::function<bool()> live;
  // Captures home and state by reference, so the function must not be kept beyond this call.
  if (leave_live) live = [&] { return build_run_live(home, state.run_id); };
  auto paused = journey_pause_build_unless(home, state.journey_id, state.run_id, progress.completed_tasks,
                                           progress.total_tasks, progress.gate_runs, progress_failed_task(progress),
                                           reason, live, now);
  if (!paused) return std::unexpected(paused.error());
  return {};
}

// Moves the journey first, through a pause that stores the current counts and then a resume, and
// the continuity record last. A failure in either journey step returns before the record is
// touched; a refusal by the record has to be reflected back into the journey. On success the
// counts read at the start are answered.
Result<PlanRunProgress> durable_resume_records(const fs::path& home, const ContinuityState& state,
                                               std::uint64_t now) {
  const PlanRunProgress progress = recovery_run_progress(home, state);
  if (auto paused = recovery_pause_journey(home, state, progress, now); !paused)
    return std::unexpected(paused.error());
  if (auto resumed = journey_resume_build(home, state.journey_id, state.run_id, now); !resumed)
    return std::unexpected(resumed.error());
  auto resumed = continuity_resume(home, state.run_id, now);
  if (resumed) return progress;

  // The journey follows what the record became meanwhile; its write is best
  // effort, the refusal is the answer.
  const auto current = continuity_load(home, state.run_id);
  // A cancel that landed in between wins, and the journey is cancelled with it. Any other case, an
  // unreadable record included, goes to the branch that records a failed resume.
  if (current && current->status == ContinuityStatus::Cancelled) {
    (void)journey_cancel_build(home, state.journey_id, state.run_id, progress.completed_tasks, progress.total_tasks,
                               progress.gate_runs, progress_failed_task(progress), now);
  } else {
    JourneyBuildProgress recorded;
    recorded.reason = "continuity_resume_failed";
    recorded.completed_tasks = progress.completed_tasks;
    recorded.total_tasks = progress.total_tasks;
    recorded.failed_task = progress.failed_task;
    recorded.gate_runs = progress.gate_runs;
    (void)journey_record_build_progress(home, state.journey_id, state.run_id, recorded, now);
  }
  return std::unexpected("reprise durable impossible : " + resumed.error());
}

bool recovery_resume_in_flight() { return g_resumes_in_flight.load() > 0; }

// Refusals come in two kinds. A changed policy, a busy engine or the lack of a worker goes through
// defer, which moves the next attempt; the other refusals return directly and leave the retry time
// as it was. Nothing is written to start the run until the slot is reserved.
Result<PlanRunResult> orch_resume_waiting_build(std::string_view run_id) {
  // Declared first, so the counter covers every return below, including the whole plan run.
  const ResumeInFlight in_flight;
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path home = *prepared;
  const std::uint64_t now = unix_now_secs();

  // This first read is made without the lease, so a run that has ended or is not waiting is
  // refused before the lease is asked for.
  auto loaded = continuity_load(home, run_id);
  if (!loaded) return std::unexpected(std::string("construction en attente introuvable"));
  auto ended = recovery_complete_ended_run(home, *loaded, now);
  if (!ended) return std::unexpected(ended.error());
  // The status reported is the one the record was just closed with, not the one read above.
  if (*ended) return std::unexpected(not_resumable((*ended)->record.status));
  if (loaded->status != ContinuityStatus::WaitingResources) return std::unexpected(not_resumable(loaded->status));
  // From here to the written outcome the run is this process's: the record
  // is read again under its lease, as another process may have moved it.
  auto lease = build_lease_take(home, loaded->run_id);
  // The lease object stays in scope until the function returns, past the settling of the outcome.
  if (!lease) return std::unexpected(lease.error());
  loaded = continuity_load(home, run_id);
  if (!loaded) return std::unexpected(std::string("construction en attente introuvable"));
  // Refers into loaded, so loaded must not be assigned again below this line.
  const ContinuityState& state = *loaded;
  ended = recovery_complete_ended_run(home, state, now, false);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return std::unexpected(not_resumable((*ended)->record.status));
  if (state.status != ContinuityStatus::WaitingResources) return std::unexpected(not_resumable(state.status));
  // With next_retry_at at 1000, a resume at 999 is refused and one at 1000 goes on.
  if (now < state.next_retry_at) return std::unexpected(std::string("prochain contrôle de reprise pas encore atteint"));
  if (state.retry_count >= state.max_retries)
    return std::unexpected(std::string("budget de reprises atteint ; intervention humaine requise"));

  auto policy = execution_policy_load(home);
  if (!policy) return std::unexpected(policy.error());
  auto policy_sha = execution_policy_sha256(*policy);
  if (!policy_sha) return std::unexpected(policy_sha.error());
  // The run was approved under the policy whose hash is in the record; another hash puts the run
  // off instead of running it under different rules.
  if (*policy_sha != state.execution_policy_sha256)
    return defer(home, state.run_id, "execution_policy_changed", now,
                 "politique d'exécution modifiée depuis le GO ; mission conservée pour décision humaine");
  if (!engine_free_for_run(state.run_id))
    return defer(home, state.run_id, "engine_busy", now, "moteur occupé ; mission conservée");
  // A failed lookup is an error that leaves the retry time alone; a lookup that succeeds with no
  // session defers the run.
  auto sessions = resume_ready_sessions(home, state);
  if (!sessions) return std::unexpected(sessions.error());
  if (sessions->empty())
    return defer(home, state.run_id, "session_unavailable", now, "aucun worker compatible ; mission conservée");

  const auto project = projects_find(home, state.project_id);
  if (!project) return std::unexpected(std::string("projet de reprise introuvable"));
  std::error_code ec;
  // Canonical form resolves links and requires the folder to exist, so the copy check and the plan
  // start work on one and the same real folder. The error_code overload reports failure without
  // throwing.
  const fs::path project_dir = fs::canonical(wsl_path_to_windows(project->local_path), ec);
  if (ec) return std::unexpected("projet de reprise inaccessible : " + system_error_text(ec));
  // The run resumes for the Operator request its journey was bound to.
  std::optional<WorkMission> mission;
  // Both the request id and its hash are needed; with either missing, the copy check runs with no
  // mission.
  if (const auto journey = journey_load(home, state.journey_id);
      journey && journey->operator_request_id && journey->operator_request_sha256)
    mission = WorkMission{*journey->operator_request_id, *journey->operator_request_sha256};
  if (auto own = orch_check_delivery_copy(home, project_dir, mission); !own) return std::unexpected(own.error());

  auto plan_file = continuity_resolve_plan_file(home, state);
  if (!plan_file) return std::unexpected(plan_file.error());
  auto plan_text = read_regular_file(*plan_file);
  if (!plan_text) return std::unexpected("Work Plan de reprise illisible : " + plan_text.error().display());
  // Counted from the plan text just read, and used at the end to build the outcome.
  const std::uint64_t plan_tasks = workplan_parse(*plan_text).tasks.size();

  // The slot is taken here rather than by the plan's start: a resume that
  // another engine's start overtook since the check above answers engine
  // busy before its journey or its retries are touched, in this process or
  // another one on the home.
  auto stop_path = plan_stop_path(home, state.run_id);
  // The reservation carries a stop path, which is where orch_recovery_cancel_run writes its
  // request while the run holds the slot.
  if (!stop_path) return std::unexpected(stop_path.error());
  if (auto reserved = plan_run_start_guard(state.run_id, *stop_path, PlanWork::Build); !reserved)
    return defer(home, state.run_id, "engine_busy", now, "moteur occupé ; mission conservée");
  // Built only once the reservation has succeeded; built earlier, its destructor would clear a
  // slot this resume never took.
  ReservedSlot slot(state.run_id);

  // The first writes that move the run out of waiting. On failure the slot goes back through the
  // destructor and the plan does not start.
  if (auto records = durable_resume_records(home, state, now); !records) return std::unexpected(records.error());

  std::vector<PlanTargetRequest> targets;
  for (const auto& session : *sessions) targets.push_back({session.agent, session.target});
  // The plan runs in the folder resolved and checked above, not in whatever
  // the profile's path names by now.
  PlanStartRequest request = build_plan_start_request(utf8_lossy(plan_file->string()), project_dir.string(),
                                                      std::move(targets), state.execution_policy_sha256);
  // Makes the start continue the existing run under its own id, the one the lease, the slot and
  // the records are tied to.
  request.resume_run_id = state.run_id;
  // From here the outcome's settling clears the slot, whatever the answer.
  slot.handed_over = true;
  // The two arguments match the steps above: the slot is already taken, and the start must leave
  // its release to plan_build_outcome.
  const auto answer = orchestrator_start(request, PlanSlotRelease::ByCallerSettle, PlanSlotTake::ByCaller);
  return plan_build_outcome(home, project_dir, state.journey_id, state.run_id, plan_tasks, answer);
}

// Handles three situations: a run holding this process's slot gets a stop request, a waiting run
// is cancelled in both stores, and a run whose journey has already ended has its record closed to
// match. Only a record that ends up Cancelled yields a cancelled view.
Result<RecoveryStatus> orch_recovery_cancel_run(const fs::path& home, std::string_view run_id_text) {
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  const std::string run_id = text_trim_ws(run_id_text);
  const auto loaded = continuity_load(home, run_id);
  if (!loaded) return std::unexpected(std::string("construction en attente introuvable"));

  // Copies the reservation out, so the stop file is written after the access to the shared slot is
  // over.
  auto held = plan_run_state().with(
      [](std::optional<PlanRunReservation>& plan) -> std::optional<PlanRunReservation> { return plan; },
      kPlanRunUnavailable);
  if (!held) return std::unexpected(held.error());
  if (*held && (*held)->run_id == run_id) {
    // The run sees its stop file and settles its own ending.
    if (auto written = write_stop_request((*held)->stop_path); !written) return std::unexpected(written.error());
    // Built from the record read before the stop request, so the answer can still show the run as
    // open.
    return orch_recovery_snapshot(home, *loaded, unix_now_secs());
  }
  // Kept aside rather than returned at once, because the journey may hold an ending that settles
  // the matter. If the journey refuses the cancel, its error replaces this text.
  std::string refusal = not_cancellable(loaded->status);
  if (loaded->status == ContinuityStatus::WaitingResources) {
    const PlanRunProgress progress = recovery_run_progress(home, *loaded);
    // The journey is written before the record. If the record's cancel then fails, a later call
    // finds the cancelled journey and closes the record from it.
    auto journey = journey_cancel_build(home, loaded->journey_id, run_id, progress.completed_tasks,
                                        progress.total_tasks, progress.gate_runs, progress_failed_task(progress));
    if (journey) {
      const std::uint64_t now = unix_now_secs();
      auto cancelled = continuity_cancel(home, run_id, now);
      if (!cancelled) return std::unexpected(cancelled.error());
      build_lease_clear_dead(home, run_id);
      engine_home_clear_dead(home);
      return cancelled_view(home, *cancelled, journey->journey_id, now);
    }
    refusal = journey.error();
  }
  // The journey already holds this run's ending: an earlier cancel or the
  // run's own outcome cut short after its journey write.
  const std::uint64_t now = unix_now_secs();
  auto ended = recovery_complete_ended_run(home, *loaded, now);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return std::unexpected(std::move(refusal));
  // A run whose journey says succeeded has its record closed as Succeeded here, and the cancel is
  // still refused with that status.
  if ((*ended)->record.status != ContinuityStatus::Cancelled)
    return std::unexpected(not_cancellable((*ended)->record.status));
  return cancelled_view(home, (*ended)->record, (*ended)->journey.journey_id, now);
}

// Takes the list by value and filters it in place, keeping the order; a finished or blocked run is
// dropped.
std::vector<ContinuityState> continuity_keep_open_runs(std::vector<ContinuityState> states) {
  std::erase_if(states, [](const ContinuityState& s) {
    return s.status != ContinuityStatus::Building && s.status != ContinuityStatus::WaitingResources;
  });
  return states;
}

}  // namespace corvane
