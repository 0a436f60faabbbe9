#pragma once
// The running or reserved Work Plan run of this process: its start guard,
// the build's reservation, the check of a pre-reservation, the clear by exact
// run id, the choice of the run id, and the `orchestrator_status` /
// `orchestrator_stop` bodies.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {

inline constexpr std::string_view kPlanRunUnavailable = "état orchestre indisponible";

// What a plan reservation runs: a Work Plan, or a build (which runs as a
// plan); the engine lease's note names it so to other processes.
enum class PlanWork { WorkPlan, Build };

// A new Work Plan run, or a build's resume: under the start lock, refuses
// while a pilot loop, a mission or any plan (even the same run id) holds the
// engine, then removes a stale stop file and stores the reservation (started
// now).
Result<void> plan_run_start_guard(std::string_view run_id, const std::filesystem::path& stop_path,
                                  PlanWork work = PlanWork::WorkPlan);

// A build's pre-reservation under its GO: the same records with the build's
// texts; `while_held` (the GO store's step) runs with the plan record still
// locked, and its error refuses the reservation.
Result<void> plan_run_build_reserve(std::string_view run_id, const std::filesystem::path& stop_path,
                                    const std::function<Result<void>()>& while_held = {});

// Succeeds when the record holds exactly `run_id`; never writes.
Result<void> plan_run_check_reserved(std::string_view run_id);
// Empties the record only while it holds exactly `run_id`; never fails.
void plan_run_slot_clear(std::string_view run_id);

struct PlanRunIdChoice {
  std::string run_id;
  bool pre_reserved = false;  // the record must already hold it
};
// resumeRunId and reservedRunId as received (a present empty text counts).
Result<PlanRunIdChoice> plan_run_choose_id(const std::optional<std::string>& resume_run_id,
                                           const std::optional<std::string>& reserved_run_id);

// `active`, `runId`, `startedAt`: exactly three keys.
Result<Json> plan_run_status();
Result<std::string> plan_run_stop();

}  // namespace corvane
