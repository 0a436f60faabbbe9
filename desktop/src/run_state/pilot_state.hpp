#pragma once
// The running pilot loop of this process (`pilot_start`), its start guard,
// clear, and the `pilot_status` / `pilot_stop` bodies.
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {

inline constexpr std::string_view kPilotRunUnavailable = "état pilote indisponible";

// Under the start lock: refuses while a plan, a mission or another loop
// runs, then stores `run` (started now).
Result<void> pilot_run_start_guard(PilotRun run);
void pilot_run_slot_clear(std::string_view run_id);

// `active`, `runId`, `agent`, `startedAt`; nulls when no loop runs.
Result<Json> pilot_run_status();
Result<std::string> pilot_run_stop();

}  // namespace corvane
