/*
 * Keeps the process's single mission record: a start fills it under the engine start lock, status
 * and stop read it, and a clear by run id empties it. A stop or the deadline watchdog writes only
 * the stop file, so the record stays occupied until the slot is cleared, directly or through the
 * guard's release. The order of a run is therefore reserve, guard, work, release.
 */
#include "run_state/mission_state.hpp"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/clock.hpp"
#include "platform/error_text.hpp"
#include "platform/saturating.hpp"

namespace corvane {

Result<bool> orch_mission_running() {
  return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run.has_value(); },
                                   kOrchMissionUnavailable);
}

EngineStartResult orch_mission_reserve(OrchMissionRun run, const std::function<Result<void>()>& while_held) {
  return with_engine_start_lock([&]() -> EngineStartResult {
    const EngineRecordCheck own{EngineRecord::Mission, kOrchMissionUnavailable,
                                "une mission Ruvezidoz est déjà active : ", true};
    // Without the trailing `true` of `own`, these refusals are the bare text; `own` adds the
    // holder's id, as in "une mission Ruvezidoz est déjà active : o1".
    const std::initializer_list<EngineRecordCheck> others = {
        {EngineRecord::Pilot, "état pilote indisponible", "une boucle Pilote est déjà active"},
        {EngineRecord::Plan, "état Plans indisponible", "un Work Plan est déjà actif"},
    };
    if (auto free = engine_records_free(others); !free) return free;
    // A copy, because the lambda below moves `run` away while the id passed beside it must stay
    // readable.
    const std::string run_id = run.run_id;
    // A start time given by the caller stays: its deadline counts from it.
    if (run.started_at == 0) run.started_at = unix_now_secs();
    return engine_own_record_reserve(
        orch_mission_state(), own, run_id, run.started_at, others,
        [&](std::optional<OrchMissionRun>& held) -> Result<void> {
          if (while_held) {
            // Comes before the removal, so a refusal here leaves an existing stop file in place.
            if (auto inner = while_held(); !inner) return inner;
          }
          if (!run.stop_file.empty()) {
            std::error_code ec;
            std::filesystem::remove(run.stop_file, ec);
            // A missing file sets no error; a folder with something in it does, and `held` is then
            // left unwritten.
            if (ec) return std::unexpected(system_error_text(ec));
          }
          held = std::move(run);
          return {};
        });
  });
}

void orch_mission_slot_clear(std::string_view run_id) {
  // The record is emptied last, so a start in this process still finds it occupied while the
  // home's side is being released.
  engine_home_release(EngineRecord::Mission, run_id);
  engine_record_clear(orch_mission_state(), run_id);
}

void orch_mission_release(const MissionReservation& reservation) noexcept {
  // An exception leaving a noexcept function would end the process; caught here, it also lets the
  // stop file's removal go ahead.
  try {
    orch_mission_slot_clear(reservation.run_id());
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove(reservation.stop_path(), ec);
}

void MissionReservation::release() noexcept {
  if (!armed_) return;
  // Disarmed first, so the destructor that follows an explicit release does nothing and cannot
  // free a later mission that took the same id.
  armed_ = false;
  orch_mission_release(*this);
}

std::uint64_t orch_mission_deadline(std::uint64_t now, std::size_t agents) {
  constexpr std::uint64_t kPerAgent = 180;
  // With 3 agents and `now` at 1000: (3 + 1) * 180 = 720, giving 1720; with no agent, 1180. An
  // overflow stops at the maximum instead of wrapping to a deadline already past.
  const std::uint64_t span = saturating_mul_u64(saturating_add_u64(agents, 1), kPerAgent);
  return saturating_add_u64(now, span);
}

void orch_watchdog_fire(std::string_view run_id, const std::filesystem::path& stop_path) {
  auto same = orch_mission_state().with(
      [&](std::optional<OrchMissionRun>& run) { return run && run->run_id == run_id; }, kOrchMissionUnavailable);
  if (!same || !*same) return;
  (void)write_stop_file(stop_path, "expired\n");
}

void orch_deadline_watchdog(std::string run_id, std::filesystem::path stop_path, std::uint64_t deadline_at) {
  const std::uint64_t now = unix_now_secs();
  // The comparison keeps the unsigned subtraction from wrapping: a deadline of 0, or one already
  // reached, fires at once.
  if (now < deadline_at) std::this_thread::sleep_for(std::chrono::seconds(deadline_at - now));
  orch_watchdog_fire(run_id, stop_path);
}

Result<RunSlotStatus> orch_mission_status() { return run_slot_status(orch_mission_state(), kOrchMissionUnavailable); }

Result<std::string> orch_mission_stop() {
  return engine_record_stop(orch_mission_state(), kOrchMissionUnavailable, "aucune mission Ruvezidoz active",
                            HomeLease::Engine, [](const OrchMissionRun& run) { return run.stop_file; });
}

}  // namespace corvane
