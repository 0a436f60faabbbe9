/*
 * Holds the one plan record, shared by Work Plan runs and builds. Both ways of reserving go
 * through `plan_reserve` and differ in their refusal texts, the kind of work they announce and the
 * step run while the record is locked. An id reserved beforehand is confirmed with
 * `plan_run_check_reserved`, not by starting again, since a second start is refused even for the
 * same id.
 */
#include "run_state/plan_state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "run_state/mission_state.hpp"
#include "run_state/pilot_state.hpp"

namespace corvane {
namespace {

// The caller supplies the `others` checks because the same occupied record is worded differently
// for a plan and for a build. `run_id` and `stop_path` are copied into the record before this
// returns, so the caller's own values need not outlive the call.
Result<void> plan_reserve(std::initializer_list<EngineRecordCheck> others, PlanWork work, std::string_view run_id,
                          const std::filesystem::path& stop_path, const std::function<Result<void>()>& while_held) {
  return engine_start_text(with_engine_start_lock([&]() -> EngineStartResult {
    if (auto free = engine_records_free(others); !free) return free;
    const EngineRecordCheck own{EngineRecord::Plan, kPlanRunUnavailable, "un plan est déjà actif : ", true};
    // Read once, so the reservation call and the stored record carry the same start time.
    const std::uint64_t started_at = unix_now_secs();
    return engine_own_record_reserve(plan_run_state(), own, run_id, started_at, others,
                                     [&](std::optional<PlanRunReservation>& held) -> Result<void> {
                                       if (while_held) {
                                         // Returning before the assignment leaves the record empty
                                         // when the caller's step refuses.
                                         if (auto inner = while_held(); !inner) return inner;
                                       }
                                       held = PlanRunReservation{std::string(run_id), stop_path, started_at};
                                       return {};
                                     },
                                     work == PlanWork::Build ? kBuildKind : engine_kind(EngineRecord::Plan));
  }));
}

}  // namespace

Result<void> plan_run_start_guard(std::string_view run_id, const std::filesystem::path& stop_path, PlanWork work) {
  return plan_reserve(
      {
          {EngineRecord::Pilot, kPilotRunUnavailable, "une boucle est déjà active : ", true},
          {EngineRecord::Mission, kOrchMissionUnavailable, "une mission Ruvezidoz est déjà active : ", true},
      },
      work, run_id, stop_path, [&]() -> Result<void> {
        // Only once the slot is ours: a start refused because this run is
        // already going must not erase the stop request it was given.
        std::error_code ec;
        // Passing `ec` keeps a failed removal from throwing while the record is locked, which
        // would poison it; the start goes on whatever the outcome.
        std::filesystem::remove(stop_path, ec);
        return {};
      });
}

Result<void> plan_run_build_reserve(std::string_view run_id, const std::filesystem::path& stop_path,
                                    const std::function<Result<void>()>& while_held) {
  // These checks leave out the holder's id: a loop x1 answers just "une boucle Pilote est déjà
  // active". An empty `while_held` is skipped by `plan_reserve`.
  return plan_reserve(
      {
          {EngineRecord::Pilot, kPilotRunUnavailable, "une boucle Pilote est déjà active"},
          {EngineRecord::Mission, kOrchMissionUnavailable, "une mission Ruvezidoz est déjà active"},
      },
      PlanWork::Build, run_id, stop_path, while_held);
}

Result<void> plan_run_check_reserved(std::string_view run_id) {
  // An empty record and one holding another id both give false and share one refusal, while a
  // poisoned record keeps its own text. Ids are compared exactly: "m7" does not match "m7 ".
  auto held = plan_run_state().with(
      [&](std::optional<PlanRunReservation>& plan) { return plan && plan->run_id == run_id; }, kPlanRunUnavailable);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::unexpected(std::string("réservation de plan absente ou remplacée"));
  return {};
}

void plan_run_slot_clear(std::string_view run_id) {
  // As the record is emptied second, a new plan here is refused until the home's side has been
  // released.
  engine_home_release(EngineRecord::Plan, run_id);
  engine_record_clear(plan_run_state(), run_id);
}

Result<PlanRunIdChoice> plan_run_choose_id(const std::optional<std::string>& resume_run_id,
                                           const std::optional<std::string>& reserved_run_id) {
  // Presence counts, not content: two empty texts conflict, and a lone empty reserved id is
  // accepted as it is.
  if (resume_run_id && reserved_run_id)
    return std::unexpected(std::string("un plan ne peut pas être repris et pré-réservé simultanément"));
  if (resume_run_id) return PlanRunIdChoice{*resume_run_id, false};
  if (reserved_run_id) return PlanRunIdChoice{*reserved_run_id, true};
  // A fresh id, "m" followed by the timestamp's digits, is held by no record yet, so
  // `pre_reserved` is false and the run still has to reserve it.
  return PlanRunIdChoice{fmt::format("m{}", unique_timestamp_nanos()), false};
}

Result<Json> plan_run_status() {
  // The hook adds nothing here; the pilot's status uses the same one to add `agent`.
  return engine_record_status(plan_run_state(), kPlanRunUnavailable,
                              [](const std::optional<PlanRunReservation>&, Json&) {});
}

Result<std::string> plan_run_stop() {
  return engine_record_stop(plan_run_state(), kPlanRunUnavailable, "aucun plan actif", HomeLease::Engine,
                            [](const PlanRunReservation& plan) { return plan.stop_path; });
}

}  // namespace corvane
