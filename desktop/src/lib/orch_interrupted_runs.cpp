#include "lib/orch_interrupted_runs.hpp"

#include <optional>
#include <string>

#include "continuity/operations.hpp"
#include "journey/queries.hpp"
#include "orchestration/resume.hpp"
#include "platform/clock.hpp"

namespace corvane {

Result<std::size_t> orch_mark_interrupted_runs(const std::filesystem::path& home) {
  const std::uint64_t now = unix_now_secs();
  auto marked = continuity_mark_interrupted(home, now);
  if (!marked) return std::unexpected(marked.error());

  // One listing of the plan states serves every run. A run that cannot be
  // reconciled keeps none of the others from it; the first refusal is the
  // answer.
  const PlanProgressIndex index = plan_run_progress_index(home);
  std::optional<std::string> refused;
  for (const auto& state : continuity_keep_open_runs(continuity_list_states(home, kContinuityListMax))) {
    auto paused = recovery_pause_journey(home, state, recovery_run_progress(home, state, &index), now);
    if (paused) continue;
    std::string failure = paused.error();
    // A cancel cut short after its journey write: its continuity run is
    // cancelled as that cancel would have done.
    if (journey_load_cancelled_build(home, state.journey_id, state.run_id)) {
      auto cancelled = continuity_cancel(home, state.run_id, now);
      if (cancelled) continue;
      failure = cancelled.error();
    }
    if (!refused) refused = std::move(failure);
  }
  if (refused) return std::unexpected(*refused);
  return marked->size();
}

}  // namespace corvane
