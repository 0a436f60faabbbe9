/*
 * Reserves, reports, stops and clears the one pilot loop of the process. A start examines the plan
 * and mission records and then takes its own within a single hold of the start lock. A stop leaves
 * the record occupied; clearing it takes the exact run id.
 */
#include "run_state/pilot_state.hpp"

#include "platform/clock.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {

Result<void> pilot_run_start_guard(PilotRun run) {
  return engine_start_text(with_engine_start_lock([&]() -> EngineStartResult {
    const EngineRecordCheck own{EngineRecord::Pilot, kPilotRunUnavailable, "une boucle est déjà active : ", true};
    // The `true` puts the holder's id in the refusal: a plan x1 answers "un plan est déjà actif :
    // x1".
    const std::initializer_list<EngineRecordCheck> others = {
        {EngineRecord::Plan, "état orchestre indisponible", "un plan est déjà actif : ", true},
        {EngineRecord::Mission, kOrchMissionUnavailable, "une mission Ruvezidoz est déjà active : ", true},
    };
    if (auto free = engine_records_free(others); !free) return free;
    const std::string run_id = run.run_id;
    // Replaces whatever start time the caller gave, where a mission keeps a non-zero one.
    run.started_at = unix_now_secs();
    return engine_own_record_reserve(pilot_run_state(), own, run_id, run.started_at, others,
                                     [&](std::optional<PilotRun>& held) -> Result<void> {
                                       held = std::move(run);
                                       return {};
                                     });
  }));
}

void pilot_run_slot_clear(std::string_view run_id) {
  engine_home_release(EngineRecord::Pilot, run_id);
  engine_record_clear(pilot_run_state(), run_id);
}

Result<Json> pilot_run_status() {
  return engine_record_status(pilot_run_state(), kPilotRunUnavailable, [](const std::optional<PilotRun>& run, Json& j) {
    // Set in both cases, so an idle status still carries the key, as null.
    j["agent"] = run ? Json(run->agent) : Json(nullptr);
  });
}

Result<std::string> pilot_run_stop() {
  return engine_record_stop(pilot_run_state(), kPilotRunUnavailable, "aucune boucle active", HomeLease::Engine,
                            [](const PilotRun& run) { return run.stop_file; });
}

}  // namespace corvane
