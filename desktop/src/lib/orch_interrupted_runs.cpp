#include "lib/orch_interrupted_runs.hpp"

#include "continuity/operations.hpp"
#include "orchestration/resume.hpp"
#include "platform/clock.hpp"

namespace corvane {

Result<std::size_t> orch_mark_interrupted_runs(const std::filesystem::path& home) {
  const std::uint64_t now = unix_now_secs();
  auto marked = continuity_mark_interrupted(home, now);
  if (!marked) return std::unexpected(marked.error());

  // One listing of the plan states serves every run.
  const PlanProgressIndex index = plan_run_progress_index(home);
  for (const auto& state : continuity_keep_open_runs(continuity_list_states(home, kContinuityListMax))) {
    if (auto paused = recovery_pause_journey(home, state, recovery_run_progress(home, state, &index), now); !paused)
      return std::unexpected(paused.error());
  }
  return marked->size();
}

}  // namespace corvane
