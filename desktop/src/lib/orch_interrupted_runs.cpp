#include "lib/orch_interrupted_runs.hpp"

#include <optional>
#include <string>

#include "continuity/operations.hpp"
#include "orchestration/build_lease.hpp"
#include "orchestration/resume.hpp"
#include "platform/clock.hpp"

namespace corvane {

Result<std::size_t> orch_mark_interrupted_runs(const std::filesystem::path& home) {
  const std::uint64_t now = unix_now_secs();
  // A build another process runs right now keeps its records as they stand.
  auto marked = continuity_mark_interrupted(
      home, now, [&home](const ContinuityState& s) { return build_run_live(home, s.run_id); });
  if (!marked) return std::unexpected(marked.error());

  // One listing of the plan states serves every run. A run that cannot be
  // reconciled keeps none of the others from it; the first refusal is the
  // answer.
  const PlanProgressIndex index = plan_run_progress_index(home);
  std::optional<std::string> refused;
  for (const auto& state : continuity_keep_open_runs(continuity_list_states(home, kContinuityListMax))) {
    auto paused = recovery_pause_journey(home, state, recovery_run_progress(home, state, &index), now, true);
    if (paused) {
      build_lease_clear_dead(home, state.run_id);
      continue;
    }
    // An outcome or a cancel cut short after its journey write: the record
    // is completed as that write's pair would have done.
    auto ended = recovery_complete_ended_run(home, state, now);
    if (ended && *ended) continue;
    if (!refused) refused = ended ? paused.error() : ended.error();
  }
  if (refused) return std::unexpected(*refused);
  return marked->size();
}

}  // namespace corvane
