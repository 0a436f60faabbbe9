#pragma once
// The running Ruvezidoz mission of this process. Nothing of it is persisted:
// a new process starts with no mission, which is how a screen state left
// "running" on disk is known to be a leftover of a closed process.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/local_work.hpp"

namespace corvane {

inline constexpr std::string_view kOrchMissionUnavailable = "état Ruvezidoz indisponible";

// Whether a mission of this process is running; "état Ruvezidoz indisponible"
// when its record is poisoned.
Result<bool> orch_mission_running();

// The mission start's reservation: under the start lock, refuses while a
// pilot loop, a plan or another mission runs, then stores `run` (started
// now). `while_held`, when given, runs with the mission record still locked
// just before the write (an Operator binding is checked there); its error
// refuses the start. The refusal tells which record refused, for the
// mission's conflict events.
EngineStartResult orch_mission_reserve(OrchMissionRun run, const std::function<Result<void>()>& while_held = {});
// Empties the record only while it holds exactly `run_id`; never fails.
void orch_mission_slot_clear(std::string_view run_id);

// `orch_status` / `orch_stop`.
Result<RunSlotStatus> orch_mission_status();
Result<std::string> orch_mission_stop();

}  // namespace corvane
