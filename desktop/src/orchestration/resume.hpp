#pragma once
// The ways out of a construction's waiting state that do not start from the
// plan run itself: the resume (by hand or by the recovery tick), the user's
// cancellation, and the marking of runs a previous process left building.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "continuity/record.hpp"
#include "journey/record.hpp"
#include "orchestration/plan_outcome.hpp"
#include "orchestration/recovery.hpp"
#include "platform/error.hpp"

namespace corvane {

using PlanProgressIndex = std::map<std::string, PlanRunProgress, std::less<>>;

// The run's progress from its plan state (looked up in `index` when one is
// given); without one, the Work Plan's task count and nothing done.
PlanRunProgress recovery_run_progress(const std::filesystem::path& home, const ContinuityState& state,
                                      const PlanProgressIndex* index = nullptr);
std::optional<std::string_view> progress_failed_task(const PlanRunProgress& progress);
// Pauses the run's journey with that progress and, as reason, the record's
// last reason ("process_interrupted" when it has none). With `leave_live`,
// a build a living process runs keeps its journey as it stands.
Result<void> recovery_pause_journey(const std::filesystem::path& home, const ContinuityState& state,
                                    const PlanRunProgress& progress, std::uint64_t now, bool leave_live = false);

// An open run (building or waiting) whose journey already holds this run's
// ending, as an outcome or a cancel cut short between its two writes leaves
// it: the continuity record is completed to match (journey succeeded:
// succeeded; failed: blocked with the journey's reason; cancelled:
// cancelled). Nothing for any other run, nor for one whose plan slot this
// process holds: that run settles its own ending; with `leave_live`,
// nothing either for a build a living process runs. A record another
// process completed first is answered as it stands. A completed run loses
// the lease a dead builder left on it.
struct EndedRun {
  ContinuityState record;  // as completed
  JourneyState journey;
};
Result<std::optional<EndedRun>> recovery_complete_ended_run(const std::filesystem::path& home,
                                                            const ContinuityState& state, std::uint64_t now,
                                                            bool leave_live = true);
// Every open run whose journey already holds its ending, completed as
// above; the first refusal is the answer once all have been handled.
Result<void> recovery_complete_ended_runs(const std::filesystem::path& home, std::uint64_t now);

// Journey paused then building again, then the continuity record back to
// building with one more retry. A refused continuity resume cancels or
// annotates the journey and answers "reprise durable impossible : ...".
Result<PlanRunProgress> durable_resume_records(const std::filesystem::path& home, const ContinuityState& state,
                                               std::uint64_t now);

// Re-checks the waiting run (deferring it 5 s for a changed policy, a busy
// engine or no ready worker), then runs the rest of its Work Plan on the
// ready workers and settles the outcome. Waits for the run's end. An open
// run whose journey already holds its ending is completed, not resumed.
Result<PlanRunResult> orch_resume_waiting_build(std::string_view run_id);

// True while a resume of this process is between its checks and its
// settled outcome: its record may read "building" with no plan slot held.
bool recovery_resume_in_flight();

// A running construction of this process is asked to stop; a waiting one is
// cancelled with its journey at once, and loses the lease a dead builder
// left on it. An open run whose journey already
// holds its ending is completed instead: cancelled, it answers as that
// first cancel would have; succeeded or blocked, it is no longer
// cancellable.
Result<RecoveryStatus> orch_recovery_cancel_run(const std::filesystem::path& home, std::string_view run_id);

// The records still "building" or "waiting_resources", in the order given.
std::vector<ContinuityState> continuity_keep_open_runs(std::vector<ContinuityState> states);

}  // namespace corvane
