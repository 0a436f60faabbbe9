/*
 * Moves a journey's stored record from one status to the next by loading it, changing the copy,
 * validating it and writing it back, all under the process mutex and the folder lease. Each public
 * transition hands a lambda to `transition` or `transition_unless`; the lambda checks status, run
 * and counters and edits the loaded copy, and the helper writes only if both the lambda and the
 * whole-record validation succeed. The usual path is consulted, authorized, building, then paused
 * or an end; a pause can also come straight from consulted or authorized, and a release leads back
 * to consulted. The builders work in memory, so their result must go through `journey_create`
 * before a transition can find it.
 */
#include "journey/transitions.hpp"

#include <sys/stat.h>

#include <functional>

#include "diagnostics/journal.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/swept_store.hpp"
#include "journey/queries.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMutexBroken = "verrou de parcours indisponible";
// Processes exclude one another only if they agree on this name and on the folder; a changed name
// would let an older running process write alongside.
constexpr std::string_view kLeaseName = "journeys";
// One answer for three cases: an id that does not validate, a file that cannot be loaded, and a
// file that names another journey.
constexpr std::string_view kUnknown = "parcours inconnu";
constexpr std::string_view kRunMismatch = "run de build incoherent";
// Given when completed exceeds total. Equal values pass, so 2 of 2 and 0 of 0 are both accepted.
constexpr std::string_view kBadCounters = "compteurs de build invalides";

// Carries no data: it is the template argument that selects the mutex, while the state being
// guarded lives in files.
struct JourneyLock {};

PoisonMutex<JourneyLock>& journey_mutex() { return process_mutex<JourneyLock>(); }

// Mutex, then folder and lease; `body` runs with both held, and the lease
// is released first.
template <class T, class F>
Result<T> guarded(const fs::path& home, F&& body) {
  // The mutex means nothing to another process, so the lease is what stops two processes from both
  // consuming one GO. The lambdas given as `body` capture by reference, which works because the
  // body has finished by the time this returns.
  return diag_with_swept_store<T>(journey_mutex(), kMutexBroken, home, journey_dir(home), kLeaseName, body);
}

// Load, change, validate and write one existing journey under both locks.
// A file whose own journey_id is not the one asked for is no journey of that
// name: writing it back would land under another name.
// `leave()`, asked with both locks held, keeps the journey as it stands:
// nothing is checked or written, and the answer is nothing.
template <class F>
Result<std::optional<JourneyState>> transition_unless(const fs::path& home, std::string_view journey_id,
                                                      const std::function<bool()>& leave, F&& change) {
  // Three outcomes: an error, an empty optional when `leave` held, or the state that was written.
  return guarded<std::optional<JourneyState>>(home, [&]() -> Result<std::optional<JourneyState>> {
    // The lookup and the comparison below use the normalised id, so "  j " finds the journey
    // stored as "j".
    auto id = journey_validate_id(journey_id);
    if (!id) return fail(kUnknown);
    auto state = journey_load(home, *id);
    if (!state || state->journey_id != *id) return fail(kUnknown);
    // Asked after the lookup but before `change`: an unknown journey is still an error, while a
    // live one is left alone even if `change` would have refused it. An empty function, as
    // `transition` passes, counts as no.
    if (leave && leave()) return std::optional<JourneyState>();
    // `change` may fail after editing some fields. That is harmless because it works on the loaded
    // copy, which is dropped here without being written.
    if (auto changed = change(*state); !changed) return std::unexpected(changed.error());
    // Runs on the changed record, so rules that span several fields, such as the order of the
    // dates, are applied to exactly what will be written.
    if (auto valid = journey_validate_state(*state); !valid) return std::unexpected(valid.error());
    if (auto written = journey_write_state(home, *state); !written) {
      return std::unexpected(written.error());
    }
    return std::optional<JourneyState>(std::move(*state));
  });
}

template <class F>
Result<JourneyState> transition(const fs::path& home, std::string_view journey_id, F&& change) {
  auto done = transition_unless(home, journey_id, nullptr, std::forward<F>(change));
  if (!done) return std::unexpected(done.error());
  // The first `*` opens the Result, the second the optional. The optional is filled here because
  // no `leave` was passed; with a real predicate this line would need a check for an empty one.
  return std::move(**done);
}

// Keeps "no task failed" apart from "the task id is invalid": an absent id gives an empty
// optional, a present one must validate and comes back trimmed, so " t2 " is stored as "t2".
Result<std::optional<std::string>> checked_failed_task(std::optional<std::string_view> failed_task) {
  if (!failed_task) return std::optional<std::string>();
  auto id = journey_validate_id(*failed_task);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

// The build stopped (`status`) with its counters and `reason`.
Result<void> record_stop(JourneyState& s, std::string_view status, std::uint64_t completed_tasks,
                         std::uint64_t total_tasks, std::uint32_t gate_runs,
                         std::optional<std::string_view> failed_task, std::string reason, std::uint64_t now) {
  // Checked before the first assignment, so a refused task id leaves `s` as this function received
  // it. After that each stop field is replaced, not merged: an absent task clears the one from an
  // earlier stop.
  auto task = checked_failed_task(failed_task);
  if (!task) return std::unexpected(task.error());
  s.status = std::string(status);
  s.completed_tasks = completed_tasks;
  s.total_tasks = total_tasks;
  s.gate_runs = gate_runs;
  s.failed_task = std::move(*task);
  // Stored as received. Free text has to go through `diag_redact_text` in the caller, as the
  // callers here do.
  s.reason = std::move(reason);
  s.updated_at = now;
  return {};
}

// A journey without a run matches none. The stored id was trimmed when it was taken and the
// argument is not, so a caller that consumed the GO with "  b  " must go on with "b".
bool same_run(const JourneyState& state, std::string_view build_run_id) {
  return state.build_run_id && *state.build_run_id == build_run_id;
}

}  // namespace

Result<JourneyState> journey_new_consulted(std::string_view journey_id, std::string_view project_id,
                                           std::string_view consultation_run_id,
                                           std::string_view task_sha256, std::string_view spec_sha256,
                                           std::string_view team_sha256, std::uint64_t created_at,
                                           std::uint64_t expires_at) {
  JourneyState s;
  s.schema = std::string(kJourneySchema);
  const std::pair<std::string_view, std::string*> ids[] = {
      {journey_id, &s.journey_id}, {project_id, &s.project_id}, {consultation_run_id, &s.consultation_run_id}};
  // Ids are checked before fingerprints and in table order, which decides the error reported:
  // project "p q" with task fingerprint "x" answers with the id error.
  for (const auto& [text, field] : ids) {
    auto id = journey_validate_id(text);
    if (!id) return std::unexpected(id.error());
    *field = std::move(*id);
  }
  const std::pair<std::string_view, std::string*> shas[] = {
      {task_sha256, &s.task_sha256}, {spec_sha256, &s.spec_sha256}, {team_sha256, &s.team_sha256}};
  for (const auto& [text, field] : shas) {
    auto sha = journey_validate_sha256(text);
    if (!sha) return std::unexpected(sha.error());
    *field = std::move(*sha);
  }
  s.status = std::string(journey_status::consulted);
  s.created_at = created_at;
  s.updated_at = created_at;
  s.expires_at = expires_at;
  // Catches what the field checks cannot: creation at 5 with expiry at 4 is refused here.
  if (auto valid = journey_validate_state(s); !valid) return std::unexpected(valid.error());
  return s;
}

Result<JourneyState> journey_bind_operator_request(JourneyState state, std::string_view operator_request_id,
                                                   std::string_view operator_request_sha256) {
  auto id = journey_validate_id(operator_request_id);
  if (!id) return std::unexpected(id.error());
  auto sha = journey_validate_sha256(operator_request_sha256);
  if (!sha) return std::unexpected(sha.error());
  // Both values have been checked by now, so the id is not set without its fingerprint. `state` is
  // the caller's copy by value, and nothing reaches the disk.
  state.operator_request_id = std::move(*id);
  state.operator_request_sha256 = std::move(*sha);
  if (auto valid = journey_validate_state(state); !valid) return std::unexpected(valid.error());
  return state;
}

Result<fs::path> journey_create(const fs::path& home, JourneyState state) {
  // Keeps `journey_consume_go` as the way to "authorized": a record that already claims a later
  // status cannot be put in place as a first write.
  if (state.status != journey_status::consulted) return fail("le premier recu doit etre consulte");
  if (auto valid = journey_validate_state(state); !valid) return std::unexpected(valid.error());
  return guarded<fs::path>(home, [&]() -> Result<fs::path> {
    struct stat st {};
    // Tested with the lease held, so two creators cannot both find the name free. `lstat` does not
    // follow links, so even a dangling link at that path counts as an existing journey, as does an
    // unreadable file.
    if (::lstat(journey_state_path(home, state.journey_id).c_str(), &st) == 0) {
      return fail("un parcours avec cet identifiant existe deja");
    }
    return journey_write_state(home, state);
  });
}

Result<void> journey_check_build_run(const JourneyState& state, std::string_view build_run_id,
                                     std::string_view expected) {
  // Status comes before run, so a call that is wrong on both counts hears about the status. No
  // lock is taken here: the transitions call this from their lambda, with the locks already held.
  if (state.status != expected) {
    return std::unexpected("transition de parcours invalide depuis " + state.status);
  }
  if (!same_run(state, build_run_id)) return fail(kRunMismatch);
  return {};
}

Result<JourneyState> journey_consume_go(const fs::path& home, std::string_view journey_id,
                                        std::string_view build_run_id, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    // Comes before the expiry test, so a spent GO is reported as spent even after its date. The
    // same run asking twice is refused too.
    if (s.status != journey_status::consulted) return fail("ce GO a deja ete consomme");
    // With `expires_at` 20000, a `now` of 20000 passes and 20001 is refused, and the journey stays
    // consulted.
    if (now > s.expires_at) return fail("la consultation a expire");
    auto run = journey_validate_id(build_run_id);
    if (!run) return std::unexpected(run.error());
    s.status = std::string(journey_status::authorized);
    s.build_run_id = std::move(*run);
    s.updated_at = now;
    s.failed_task.reset();
    s.reason.reset();
    return {};
  });
}

Result<JourneyState> journey_start_build(const fs::path& home, std::string_view journey_id,
                                         std::string_view build_run_id, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    // Demanding "authorized" means a build cannot start without a GO, nor start twice, since the
    // first start leaves "building".
    if (auto ok = journey_check_build_run(s, build_run_id, journey_status::authorized); !ok) return ok;
    s.status = std::string(journey_status::building);
    s.updated_at = now;
    return {};
  });
}

Result<JourneyState> journey_record_build_progress(const fs::path& home, std::string_view journey_id,
                                                   std::string_view build_run_id,
                                                   const JourneyBuildProgress& progress, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    // Accepts only "building" yet leaves "paused", so a second report needs `journey_resume_build`
    // in between. `journey_pause_build` has no such limit.
    if (auto ok = journey_check_build_run(s, build_run_id, journey_status::building); !ok) return ok;
    if (progress.completed_tasks > progress.total_tasks) return fail(kBadCounters);
    // The optional view made from `progress.failed_task` points into `progress`, which outlives
    // this call; `record_stop` stores its own string.
    return record_stop(s, journey_status::paused, progress.completed_tasks, progress.total_tasks, progress.gate_runs,
                       progress.failed_task, diag_redact_text(progress.reason), now);
  });
}

Result<JourneyState> journey_pause_build(const fs::path& home, std::string_view journey_id,
                                         std::string_view build_run_id, std::uint64_t completed_tasks,
                                         std::uint64_t total_tasks, std::uint32_t gate_runs,
                                         std::optional<std::string_view> failed_task, std::string_view reason,
                                         std::uint64_t now) {
  auto paused = journey_pause_build_unless(home, journey_id, build_run_id, completed_tasks, total_tasks, gate_runs,
                                           failed_task, reason, nullptr, now);
  if (!paused) return std::unexpected(paused.error());
  // Passing no `live` function means the optional is filled whenever there is no error.
  return std::move(**paused);
}

Result<std::optional<JourneyState>> journey_pause_build_unless(
    const fs::path& home, std::string_view journey_id, std::string_view build_run_id, std::uint64_t completed_tasks,
    std::uint64_t total_tasks, std::uint32_t gate_runs, std::optional<std::string_view> failed_task,
    std::string_view reason, const std::function<bool()>& live, std::uint64_t now) {
  return transition_unless(home, journey_id, live, [&](JourneyState& s) -> Result<void> {
    // Tested before the status, so 4 of 3 on a finished journey reports the counters, not the
    // ending.
    if (completed_tasks > total_tasks) return fail(kBadCounters);
    using namespace journey_status;
    // "paused" is accepted again on purpose of the code path below: a repeated pause by the same
    // run replaces counters, task and reason.
    if (s.status == paused || s.status == building || s.status == authorized) {
      if (!same_run(s, build_run_id)) return fail(kRunMismatch);
    } else if (s.status == consulted) {
      // A consulted journey has no run to compare with, so it adopts this one. If `record_stop`
      // then refuses the task id, the adopted run is lost with the unwritten copy.
      auto run = journey_validate_id(build_run_id);
      if (!run) return std::unexpected(run.error());
      s.build_run_id = std::move(*run);
    } else {
      return std::unexpected("parcours terminal non reconciliable depuis " + s.status);
    }
    return record_stop(s, paused, completed_tasks, total_tasks, gate_runs, failed_task, diag_redact_text(reason), now);
  });
}

Result<JourneyState> journey_resume_build(const fs::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    if (auto ok = journey_check_build_run(s, build_run_id, journey_status::paused); !ok) return ok;
    s.status = std::string(journey_status::building);
    // Task and reason describe the stop that is now over. The counters stay, so a build paused at
    // 1 of 4 resumes showing 1 of 4.
    s.failed_task.reset();
    s.reason.reset();
    s.updated_at = now;
    return {};
  });
}

Result<JourneyState> journey_cancel_build(const fs::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, std::uint64_t completed_tasks,
                                          std::uint64_t total_tasks, std::uint32_t gate_runs,
                                          std::optional<std::string_view> failed_task, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    // Two source statuses are allowed, so `journey_check_build_run`, which takes one, does not
    // fit. An authorized journey that has not started is given back with
    // `journey_release_authorization` instead.
    if (s.status != journey_status::paused && s.status != journey_status::building) {
      return std::unexpected("transition d'annulation invalide depuis " + s.status);
    }
    if (!same_run(s, build_run_id)) return fail(kRunMismatch);
    if (completed_tasks > total_tasks) return fail(kBadCounters);
    return record_stop(s, journey_status::cancelled, completed_tasks, total_tasks, gate_runs, failed_task,
                       "human_cancelled", now);
  });
}

Result<JourneyState> journey_release_authorization(const fs::path& home, std::string_view journey_id,
                                                   std::string_view build_run_id, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    using namespace journey_status;
    if (s.status != authorized && s.status != building && s.status != paused) {
      return fail("aucune autorisation de build liberable");
    }
    if (!same_run(s, build_run_id)) return fail(kRunMismatch);
    s.status = std::string(consulted);
    // Clearing the run along with the rest lets another one take the journey: after "b" is
    // released, `journey_consume_go` can bind "b2". The expiry is untouched, so a release gains no
    // time.
    s.build_run_id.reset();
    s.failed_task.reset();
    s.reason.reset();
    s.completed_tasks = 0;
    s.total_tasks = 0;
    s.gate_runs = 0;
    s.updated_at = now;
    return {};
  });
}

Result<JourneyState> journey_finish_build(const fs::path& home, std::string_view journey_id,
                                          std::string_view build_run_id, bool success,
                                          std::uint64_t completed_tasks, std::uint64_t total_tasks,
                                          std::uint32_t gate_runs, std::optional<std::string_view> failed_task,
                                          std::optional<std::string_view> reason, std::uint64_t now) {
  return transition(home, journey_id, [&](JourneyState& s) -> Result<void> {
    // A paused build has to be resumed before it can finish.
    if (auto ok = journey_check_build_run(s, build_run_id, journey_status::building); !ok) return ok;
    if (completed_tasks > total_tasks) return fail(kBadCounters);
    auto task = checked_failed_task(failed_task);
    if (!task) return std::unexpected(task.error());
    s.status = std::string(success ? journey_status::succeeded : journey_status::failed);
    s.completed_tasks = completed_tasks;
    s.total_tasks = total_tasks;
    s.gate_runs = gate_runs;
    s.failed_task = std::move(*task);
    // `record_stop` sets a reason each time; here an absent one must clear the field, so the
    // fields are set one by one.
    if (reason) {
      s.reason = diag_redact_text(*reason);
    } else {
      s.reason.reset();
    }
    s.updated_at = now;
    return {};
  });
}

// Poisons the mutex that `guarded` takes, so creations and transitions are refused from here on in
// this process.
void journey_lock_break_for_tests() { journey_mutex().poison(); }

}  // namespace corvane
