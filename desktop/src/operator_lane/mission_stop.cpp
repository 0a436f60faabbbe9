/*
 * Ends whatever a request has going, by walking its traces in a fixed order while the engine start
 * lock is held. The stored request is loaded and its fingerprint checked before anything changes;
 * then the lane slots, the build GO, the request itself, its execution, its consultation and its
 * construction are dealt with in turn. Lane slots, mission and journey are matched on both id and
 * fingerprint, so work serving another request stays untouched. The first failing step ends the
 * walk with its error. `stop_confirmed` starts true and turns false when a cancelled execution has
 * not ended yet or a stop file was written.
 */
#include "operator_lane/mission_stop.hpp"

#include <optional>
#include <utility>

#include "continuity/operations.hpp"
#include "journey/queries.hpp"
#include "operator/request.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/cancel.hpp"
#include "operator_execution/checks.hpp"
#include "operator_execution/store.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/resume.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A record with no request, or with just one of the two values, matches nothing.
bool both_equal(const std::optional<std::string>& id, const std::optional<std::string>& sha, std::string_view want_id,
                std::string_view want_sha) {
  return id && sha && *id == want_id && *sha == want_sha;
}

bool still_open(const OperatorRequest& request) {
  return request.status == operator_status::pending || request.status == operator_status::claimed;
}

// Declines a request still pending or claimed; a failed decline is dropped
// when the request has meanwhile left those states by another road.
Result<OperatorRequest> decline_if_open(const fs::path& home, OperatorRequest request, std::string_view id,
                                        std::string_view sha) {
  if (!still_open(request)) return request;
  auto declined = operator_request_decline(home, id, sha, kDeliveryStopReason);
  // Reloaded whether or not the decline worked: the stored status decides if a failed decline
  // still matters, and it is the one reported to the caller.
  auto reloaded = operator_request_load(home, id);
  if (declined) {
    if (!reloaded) return fail("DELIVERY-STOP: mission introuvable");
    return std::move(*reloaded);
  }
  // When the reload fails as well, the decline's error is the one passed on.
  if (!reloaded || still_open(*reloaded)) return std::unexpected(std::move(declined.error()));
  return std::move(*reloaded);
}

// The stop file of the running mission when it serves this very request.
Result<std::optional<fs::path>> consultation_stop_file(std::string_view id, std::string_view sha) {
  // Copies the record out, so the stop file is written later without holding the mission record's
  // lock.
  auto copied = orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run; },
                                          "DELIVERY-STOP: consultation indisponible");
  if (!copied) return std::unexpected(copied.error());
  const auto& run = *copied;
  if (!run || !both_equal(run->operator_request_id, run->operator_request_sha256, id, sha)) return std::nullopt;
  return run->stop_file;
}

// The construction that followed this request's consultation: signalled when
// it runs here, cancelled when it waits for resources. Answers whether a
// stop file was written.
Result<bool> stop_construction(const fs::path& home, const OperatorRequest& request, std::string_view id,
                               std::string_view sha) {
  if (!request.consultation_id) return false;
  // The journey must point back to this request, belong to the same project and name a build run;
  // short of that there is no construction to stop and the answer is false.
  const auto journey = journey_load(home, *request.consultation_id);
  if (!journey || !both_equal(journey->operator_request_id, journey->operator_request_sha256, id, sha) ||
      journey->project_id != request.project_id || !journey->build_run_id)
    return false;
  const std::string& build_run_id = *journey->build_run_id;
  auto running = plan_run_state().with(
      [](std::optional<PlanRunReservation>& run) { return run; }, "DELIVERY-STOP: construction indisponible");
  if (!running) return std::unexpected(running.error());
  // The run id has to match: if the journey names "b1" while "b2" holds the plan engine, no signal
  // is written.
  if (*running && (*running)->run_id == build_run_id) {
    if (!write_stop_request((*running)->stop_path)) return fail("DELIVERY-STOP: signal de construction non ecrit");
    return true;
  }
  // Reached when this process is not running the build. A continuity in another status than
  // WaitingResources is left as it is.
  const auto waiting = continuity_load(home, build_run_id);
  if (waiting && waiting->status == ContinuityStatus::WaitingResources) {
    // Only whether it was cancelled counts here; the view is the recovery page's.
    if (auto cancelled = orch_recovery_cancel_run(home, build_run_id); !cancelled)
      return std::unexpected(cancelled.error());
  }
  return false;
}

Result<Json> stop_under_start_lock(const fs::path& home, std::string_view id, std::string_view sha) {
  auto first = operator_request_load(home, id);
  if (!first) return fail("DELIVERY-STOP: mission introuvable");
  // Compared before the first change, so a wrong fingerprint leaves lane, queue and engines as
  // they were.
  if (first->request_sha256 != sha) return fail("DELIVERY-STOP: empreinte de mission differente");

  // The consultation's lease is kept until the request is declined.
  std::optional<LeaseGuard> consultation_lease;
  auto lane = operator_lane().with(
      [&](OperatorLane& l) {
        // The two slots are tested apart, since one request may be armed while another is active.
        if (both_equal(l.armed_request_id, l.armed_request_sha256, id, sha)) l.empty_armed();
        // Moved out instead of dropped here: releasing it now would let another process take the
        // lease while the request is still marked claimed.
        if (both_equal(l.active_request_id, l.active_request_sha256, id, sha)) consultation_lease = l.empty_active();
      },
      "DELIVERY-STOP: lane indisponible");
  if (!lane) return std::unexpected(lane.error());
  if (!build_go_forget_operator_request(id, sha)) return fail("DELIVERY-STOP: synthese indisponible");

  auto request = decline_if_open(home, std::move(*first), id, sha);
  if (!request) return std::unexpected(request.error());

  bool stop_confirmed = true;
  // A mismatch here comes after the decline, which therefore stands even though the answer is an
  // error.
  if (const auto execution = operator_execution_find_for_request(home, id)) {
    if (execution->request_sha256 != sha) return fail("DELIVERY-STOP: execution incoherente");
    auto cancelled = operator_execution_cancel(home, execution->execution_id);
    if (!cancelled) return std::unexpected(cancelled.error());
    // An execution that was merely authorized is closed at once and counts as stopped; a running
    // one becomes "cancelling" and does not.
    stop_confirmed = operator_execution_is_terminal(*cancelled);
  }

  auto consultation = consultation_stop_file(id, sha);
  if (!consultation) return std::unexpected(consultation.error());
  if (*consultation) {
    if (!write_stop_request(**consultation)) return fail("DELIVERY-STOP: signal de consultation non ecrit");
    // The file merely asks the engine to stop, so the end cannot be confirmed yet.
    stop_confirmed = false;
  }

  auto signalled = stop_construction(home, *request, id, sha);
  if (!signalled) return std::unexpected(signalled.error());
  if (*signalled) stop_confirmed = false;

  return Json{{"request_id", id},
              {"request_sha256", sha},
              {"cancel_requested", true},
              {"stop_confirmed", stop_confirmed},
              {"status", request->status}};
}

}  // namespace

Result<Json> oplane_stop_mission_from_delivery(const fs::path& home, std::string_view request_id,
                                               std::string_view request_sha256) {
  // Filled by the callback, which runs just when the lock is obtained; `held` must be checked
  // before this is dereferenced.
  std::optional<Result<Json>> answer;
  auto held = engine_start_lock().with(
      [&](std::monostate&) { answer = stop_under_start_lock(home, request_id, request_sha256); },
      "DELIVERY-STOP: verrou indisponible");
  if (!held) return std::unexpected(held.error());
  return std::move(*answer);
}

}  // namespace corvane
