/*
 * Settles a finished build: it merges the run's answer with the saved plan state, picks one
 * ending, and writes it to the journey first and the continuity record second. The endings are
 * tried in a fixed order, success, cancel, waiting, then blocked, so a text that fits several
 * takes the earliest. The text classifiers touch no files, while the progress readers reduce a
 * plan state to counts and its first unfinished task. A failed journey write returns before the
 * continuity record is touched.
 */
#include "orchestration/plan_outcome.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "continuity/operations.hpp"
#include "journey/transitions.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/clock.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "run_state/plan_state.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The needles in the order they are tried; the first that holds wins.
std::optional<std::string_view> needle_reason(std::string_view lower) {
  // Needles are written in lower case because the caller lowers the text first: "Total Timeout"
  // arrives as "total timeout" and gives duration_exceeded.
  if (has(lower, "durée totale du plan dépassée") || has(lower, "total timeout")) return "duration_exceeded";
  if (has(lower, "aucun agent autorisé") || has(lower, "aucun agent autorise")) return "resources_unavailable";
  // The word session needs one of its companions, anywhere in the text. "session fermée" has none
  // and goes on to the later needles.
  if (has(lower, "session") && (has(lower, "indisponible") || has(lower, "introuvable") || has(lower, "pas prête") ||
                                has(lower, "pas prete")))
    return "session_unavailable";
  if (has(lower, "panneau tmux introuvable") || has(lower, "tmux indisponible")) return "session_unavailable";
  // Tried after the session needles, so "session quota indisponible" gives session_unavailable,
  // not quota_exhausted.
  if (has(lower, "quota") || has(lower, "rate limit")) return "quota_exhausted";
  if (has(lower, "model") && has(lower, "unavailable")) return "model_unavailable";
  if (has(lower, "déjà actif") || has(lower, "deja actif") || has(lower, "already active")) return "engine_busy";
  if (has(lower, "thread orchestre interrompu")) return "process_interrupted";
  return std::nullopt;
}

void take_journey(PlanRunResult& result, const JourneyState& journey) {
  result.journey_id = journey.journey_id;
  result.journey_status = journey.status;
}

// Frees the run's plan slot on every way out, once both records are written:
// until then the recovery of this process leaves the run to its settling.
class SlotClearedAtEnd {
 public:
  // Keeps a view, so the text behind run_id must outlive the guard.
  explicit SlotClearedAtEnd(std::string_view run_id) : run_id_(run_id) {}
  ~SlotClearedAtEnd() { plan_run_slot_clear(run_id_); }
  // A copy would free the slot at its own end, while the settling was still under way.
  SlotClearedAtEnd(const SlotClearedAtEnd&) = delete;
  SlotClearedAtEnd& operator=(const SlotClearedAtEnd&) = delete;

 private:
  std::string_view run_id_;
};

}  // namespace

namespace {

// A field added to PlanRunResult must be listed here too, or the page does not receive it.
constexpr RecordField kPlanRunResultFields[] = {CORVANE_RECORD_FIELDS_CAMEL(
    PlanRunResult, run_id, success, completed_tasks, total_tasks, failed_task, reason, state_file, worktree_changes,
    journey_id, journey_status, recoverable, continuity_status)};
constexpr RecordTable<PlanRunResult> kPlanRunResult{{.fields = kPlanRunResultFields, .name = "PlanRunResult"}};

}  // namespace

Json plan_run_result_json(const PlanRunResult& r) { return record_to_json(kPlanRunResult, r); }

// The first task that has not succeeded is reported, even if it is only pending. With t1
// succeeded, t2 failed and t3 pending, the answer is t2 with one of three completed.
PlanRunProgress plan_state_progress(const PlanState& state) {
  PlanRunProgress p;
  p.total_tasks = state.tasks.size();
  for (const auto& task : state.tasks) {
    // Adds in 64 bits before clamping: 4294967295 plus 1 stays at 4294967295, where a 32-bit sum
    // would wrap to 0.
    const std::uint64_t sum = std::uint64_t{p.gate_runs} + task.gate_runs;
    p.gate_runs = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    if (task.status == PlanTaskState::Succeeded) {
      ++p.completed_tasks;
    } else if (!p.failed_task) {
      p.failed_task = task.task_id;
      std::string reason = text_trim_ws(task.reason);
      // A blank reason leaves failed_reason unset and no later task fills it, so the settling
      // keeps the answer's reason.
      if (!reason.empty()) p.failed_reason = std::move(reason);
    }
  }
  return p;
}

std::optional<PlanRunProgress> plan_run_progress(const std::filesystem::path& home, std::string_view run_id) {
  if (auto state = plan_state_find_listed(home, run_id, kPlanStateScan)) return plan_state_progress(*state);
  return std::nullopt;
}

std::map<std::string, PlanRunProgress, std::less<>> plan_run_progress_index(const std::filesystem::path& home) {
  std::map<std::string, PlanRunProgress, std::less<>> index;
  for (const auto& state : plan_state_list_files(home, kPlanStateScan)) {
    // The first listed state of a run id wins, as in plan_run_progress.
    if (!index.contains(state.run_id)) index.emplace(state.run_id, plan_state_progress(state));
  }
  return index;
}

// The two codes must be the whole text, while a stop asked for is found anywhere in it: "cancelled
// later" is no cancel.
bool plan_reason_is_cancel(std::string_view reason) {
  const std::string lower = ascii_lower(reason);
  return lower == "human_cancelled" || lower == "cancelled" || has(lower, "arrêt demandé") ||
         has(lower, "arret demande");
}

// Goes from the most exact source to the loosest: the task's own code, the merged reason as a
// code, then the needles in its text.
std::optional<std::string> plan_waiting_reason(const std::optional<std::string>& progress_reason,
                                               std::string_view reason) {
  if (progress_reason && stop_reason_is_resumable(*progress_reason)) return *progress_reason;
  if (stop_reason_is_resumable(reason)) return std::string(reason);
  // The needles answer views of string literals, so the result stays valid after the lowered
  // temporary is gone.
  if (auto found = needle_reason(ascii_lower(reason))) return std::string(*found);
  return std::nullopt;
}

Result<PlanRunResult> plan_build_outcome(const std::filesystem::path& home, const std::filesystem::path& project_dir,
                                         std::string_view journey_id, std::string_view run_id,
                                         std::uint64_t expected_tasks, const Result<PlanRunResult>& answer) {
  const SlotClearedAtEnd slot{run_id};
  const std::optional<PlanRunProgress> progress = plan_run_progress(home, run_id);

  PlanRunResult result;
  if (answer) {
    result = *answer;
  } else {
    // An error is settled like an answer: its text becomes the reason, so an interrupted thread
    // can still end as waiting.
    result.run_id = std::string(run_id);
    result.completed_tasks = progress ? progress->completed_tasks : 0;
    result.total_tasks = progress ? progress->total_tasks : expected_tasks;
    result.failed_task = progress ? progress->failed_task : std::nullopt;
    result.reason = answer.error();
    result.state_file = "continuity/" + std::string(run_id) + ".json";
    // If the changed paths cannot be read, the list stays empty and the settling goes on.
    if (auto changed = git_changed_paths(project_dir)) result.worktree_changes = std::move(*changed);
    result.continuity_status = "building";
  }

  std::uint32_t gate_runs = 0;
  // The answer's text of the task's own reason ("gate_error : <why>"): the
  // decisions below go by the reason, a blocked result shows the text.
  std::optional<std::string> detailed;
  if (progress) {
    // The saved state overrides the answer: an answer of 0 of 0 on task "autre" becomes 1 of 3 on
    // "t2".
    result.completed_tasks = progress->completed_tasks;
    result.total_tasks = progress->total_tasks;
    gate_runs = progress->gate_runs;
    if (progress->failed_task) result.failed_task = progress->failed_task;
    if (progress->failed_reason) {
      // Only a text that starts with the reason and " : " is kept. Its other words stay out of the
      // decision, so "gate_error : session quota indisponible" does not become a waiting run.
      if (result.reason && result.reason->starts_with(*progress->failed_reason + " : ")) detailed = result.reason;
      result.reason = progress->failed_reason;
    }
  } else {
    result.total_tasks = std::max(result.total_tasks, expected_tasks);
  }
  const std::optional<std::string_view> failed =
      result.failed_task ? std::optional<std::string_view>(*result.failed_task) : std::nullopt;
  // Both views point into result, so its failed_task and reason must not change before the last
  // call that reads them.
  const std::optional<std::string_view> merged_reason =
      result.reason ? std::optional<std::string_view>(*result.reason) : std::nullopt;

  if (result.success) {
    auto journey = journey_finish_build(home, journey_id, run_id, true, result.completed_tasks, result.total_tasks,
                                        gate_runs, failed, std::nullopt);
    if (!journey) return std::unexpected(journey.error());
    take_journey(result, *journey);
    if (auto done = continuity_finish(home, run_id, true, std::nullopt, unix_now_secs()); !done)
      return std::unexpected(done.error());
    result.continuity_status = "succeeded";
    return result;
  }

  const std::string reason = result.reason.value_or("");
  // Tested before the waiting reasons, since "quota bas ; Arrêt demandé" also holds a quota
  // needle.
  if (plan_reason_is_cancel(reason)) {
    auto journey = journey_cancel_build(home, journey_id, run_id, result.completed_tasks, result.total_tasks,
                                        gate_runs, failed);
    if (!journey) return std::unexpected(journey.error());
    take_journey(result, *journey);
    if (auto done = continuity_cancel(home, run_id, unix_now_secs()); !done) return std::unexpected(done.error());
    result.reason = "human_cancelled";
    result.continuity_status = "cancelled";
    return result;
  }

  // When the task gave a reason, both arguments hold it; otherwise the answer's text decides
  // alone.
  if (auto waiting = plan_waiting_reason(progress ? progress->failed_reason : std::nullopt, reason)) {
    JourneyBuildProgress recorded;
    recorded.reason = *waiting;
    recorded.completed_tasks = result.completed_tasks;
    recorded.total_tasks = result.total_tasks;
    recorded.failed_task = result.failed_task;
    recorded.gate_runs = gate_runs;
    // Records progress instead of finishing the journey, because this run may be resumed.
    auto journey = journey_record_build_progress(home, journey_id, run_id, recorded);
    if (!journey) return std::unexpected(journey.error());
    take_journey(result, *journey);
    if (auto marked = continuity_mark_waiting(home, run_id, *waiting, unix_now_secs()); !marked)
      return std::unexpected(marked.error());
    result.reason = *waiting;
    result.recoverable = true;
    result.continuity_status = "waiting_resources";
    return result;
  }

  auto journey = journey_finish_build(home, journey_id, run_id, false, result.completed_tasks, result.total_tasks,
                                      gate_runs, failed, merged_reason);
  if (!journey) return std::unexpected(journey.error());
  take_journey(result, *journey);
  if (auto done = continuity_finish(home, run_id, false, merged_reason, unix_now_secs()); !done)
    return std::unexpected(done.error());
  // Replaced only now, after continuity_finish has read merged_reason, so the records keep the
  // short reason and the page gets the full text.
  if (detailed) result.reason = std::move(detailed);
  result.continuity_status = "blocked";
  return result;
}

}  // namespace corvane
