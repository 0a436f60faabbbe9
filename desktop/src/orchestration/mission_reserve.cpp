/*
 * Reserves the engine for one mission and journals why a refusal happened. The Operator lane check
 * is handed to the reservation as a callback, and the flags it sets tell afterwards how far the
 * attempt got. On a refusal those flags, with the record the refusal names, choose the event; the
 * refusal's own text is the answer either way.
 */
#include "orchestration/mission_reserve.hpp"

#include "orchestration/seal.hpp"
#include "orchestration/trace.hpp"
#include "platform/clock.hpp"

namespace corvane {

Result<MissionReservation> orch_mission_reserve_run(const OrchMissionStart& start, const LaneClock& clock) {
  // The journal's result is dropped, so a failed write there doesn't change what the caller is
  // answered.
  auto failed = [&](std::string_view code, std::string_view message) {
    (void)orch_diag_record(start.home, start.run_id, start.project_id, "error", code, "failed", message, true, true,
                           std::nullopt);
  };
  // Each exit of `lane_check` sets exactly one of these. A mission bound to "r1" while the lane
  // holds "r2" sets `binding_lost` alone; a lane that can't be read sets `lane_failed` alone.
  bool binding_lost = false;
  bool lane_failed = false;
  bool reached_write = false;
  auto lane_check = [&]() -> Result<void> {
    if (start.operator_request) {
      auto active = oplane_verify_consultation_request(start.home, clock);
      if (!active) {
        lane_failed = true;
        return std::unexpected(active.error());
      }
      const auto& [id, sha] = *start.operator_request;
      if (!*active || (*active)->request_id != id || (*active)->request_sha256 != sha) {
        binding_lost = true;
        return std::unexpected(orch_error::kOperatorBindingLost.text());
      }
    }
    // Also reached by a mission with no Operator request, which has nothing to check.
    reached_write = true;
    return {};
  };
  // One reading of the clock for the start and its deadline: taking the
  // state home's engine lease between two readings may cross a second.
  const std::uint64_t now = unix_now_secs();
  OrchMissionRun run{start.run_id, start.stop_path, now, orch_mission_deadline(now, start.agents)};
  if (start.operator_request) {
    run.operator_request_id = start.operator_request->first;
    run.operator_request_sha256 = start.operator_request->second;
  }
  auto reserved = orch_mission_reserve(std::move(run), lane_check);
  if (!reserved) {
    const EngineStartRefusal& refusal = reserved.error();
    if (!refusal.record) {
      failed("orch_reservation_lock_failed", "Le verrou global de démarrage est indisponible");
    } else if (binding_lost) {
      failed("operator_binding_expired_before_start", "La capacité Operator a expiré avant la réservation du run");
    } else if (reached_write) {
      // The lane check had passed, so the refusal came from a later step.
      failed("orch_cancel_tombstone_cleanup_failed", "Un ancien marqueur d'arrêt n'a pas pu être retiré");
    } else if (!refusal.poisoned && !lane_failed) {
      // With all three flags false the check never ran: another engine already held the place, and
      // the record says which.
      switch (*refusal.record) {
        case EngineRecord::Pilot: failed("orch_reservation_conflict", "Une boucle Pilote occupe déjà le moteur"); break;
        case EngineRecord::Plan: failed("orch_reservation_conflict", "Un Work Plan occupe déjà le moteur"); break;
        case EngineRecord::Mission:
          failed("orch_reservation_conflict", "Une autre mission Ruvezidoz occupe déjà le moteur");
          break;
        default: break;
      }
    }
    return std::unexpected(refusal.text);
  }
  return MissionReservation(start.run_id, start.stop_path);
}

}  // namespace corvane
