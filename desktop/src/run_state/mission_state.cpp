#include "run_state/mission_state.hpp"

#include <system_error>

#include "platform/clock.hpp"

namespace corvane {

Result<bool> orch_mission_running() {
  return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run.has_value(); },
                                   kOrchMissionUnavailable);
}

EngineStartResult orch_mission_reserve(OrchMissionRun run, const std::function<Result<void>()>& while_held) {
  return with_engine_start_lock([&]() -> EngineStartResult {
    if (auto free = engine_records_free({
            {EngineRecord::Pilot, "état pilote indisponible", "une boucle Pilote est déjà active"},
            {EngineRecord::Plan, "état Plans indisponible", "un Work Plan est déjà actif"},
        });
        !free)
      return free;
    return engine_own_record_reserve(
        orch_mission_state(),
        {EngineRecord::Mission, kOrchMissionUnavailable, "une mission Ruvezidoz est déjà active : ", true},
        [&](std::optional<OrchMissionRun>& held) -> Result<void> {
          if (while_held) {
            if (auto inner = while_held(); !inner) return inner;
          }
          if (!run.stop_file.empty()) {
            std::error_code ec;
            std::filesystem::remove(run.stop_file, ec);
            if (ec) return std::unexpected(ec.message());
          }
          run.started_at = unix_now_secs();
          held = std::move(run);
          return {};
        });
  });
}

void orch_mission_slot_clear(std::string_view run_id) { engine_record_clear(orch_mission_state(), run_id); }

void orch_mission_release(const MissionReservation& reservation) noexcept {
  try {
    orch_mission_slot_clear(reservation.run_id());
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove(reservation.stop_path(), ec);
}

void MissionReservation::release() noexcept {
  if (!armed_) return;
  armed_ = false;
  orch_mission_release(*this);
}

Result<RunSlotStatus> orch_mission_status() {
  return orch_mission_state().with(
      [](std::optional<OrchMissionRun>& run) {
        RunSlotStatus status;
        if (run) status = {true, run->run_id, run->started_at, run->deadline_at};
        return status;
      },
      kOrchMissionUnavailable);
}

Result<std::string> orch_mission_stop() {
  return engine_record_stop(orch_mission_state(), kOrchMissionUnavailable, "aucune mission Ruvezidoz active",
                            [](const OrchMissionRun& run) { return run.stop_file; });
}

}  // namespace corvane
