#include "orchestration/recovery_tick.hpp"

#include <algorithm>
#include <atomic>

#include "autonomy/operations.hpp"
#include "continuity/operations.hpp"
#include "diagnostics/journal.hpp"
#include "lib/async_frame.hpp"
#include "lib/command_registry.hpp"
#include "lib/orch_interrupted_runs.hpp"
#include "orchestration/build_lease.hpp"
#include "orchestration/relief.hpp"
#include "orchestration/resume.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_tick_running{false};

// The single-flight slot of the tick, taken without waiting.
class TickSlot {
 public:
  TickSlot() : held_(!g_tick_running.exchange(true)) {}
  ~TickSlot() {
    if (held_) g_tick_running.store(false);
  }
  TickSlot(const TickSlot&) = delete;
  TickSlot& operator=(const TickSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool is_status(const std::optional<ContinuityState>& state, ContinuityStatus status) {
  return state && state->status == status;
}

// A run left "building" that no living process holds: its builder ended.
bool any_run_left_building(const fs::path& home) {
  const auto ids = continuity_building_run_ids(continuity_list_states(home, kContinuityListMax));
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return !build_run_live(home, id); });
}

}  // namespace

RecoveryTickHeldForTests::RecoveryTickHeldForTests() { g_tick_running.store(true); }
RecoveryTickHeldForTests::~RecoveryTickHeldForTests() { g_tick_running.store(false); }

Json recovery_tick_result_json(const RecoveryTickResult& tick) {
  Json v = Json::object();
  v["recovery"] = recovery_status_json(tick.recovery);
  v["resumed"] = tick.resumed;
  v["result"] = tick.result ? plan_run_result_json(*tick.result) : Json(nullptr);
  return v;
}

Result<RecoveryStatus> orch_recovery_status(const fs::path& home) {
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  auto due = continuity_next_due(home);
  return orch_recovery_snapshot(home, due, unix_now_secs());
}

Result<RecoveryTickResult> orch_recovery_tick() {
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const fs::path home = *prepared;
  const std::uint64_t t0 = unix_now_secs();

  const TickSlot slot;
  if (!slot.held()) {
    // Another tick is marking, preparing or resuming: only the view.
    auto view = orch_recovery_snapshot(home, continuity_next_due(home), t0);
    if (!view) return std::unexpected(view.error());
    return RecoveryTickResult{std::move(*view), false, std::nullopt};
  }

  // A killed engine's or local work's lease and note, whatever ran there,
  // name no process that lives.
  engine_home_clear_dead(home);

  auto plan_active = plan_run_state().with([](std::optional<PlanRunReservation>& held) { return held.has_value(); },
                                           kPlanRunUnavailable);
  if (!plan_active) return std::unexpected(plan_active.error());
  // Every run whose builder ended is marked, the due one or not: an older
  // one would otherwise wait behind the due run, neither resumable nor
  // cancellable, until the next start-up. A build a living process runs
  // holds its lease, as does a resume between its checks and its plan slot:
  // no marking every tick for as long as it runs. Otherwise every open run
  // whose journey already ended is completed, the due one or not: a resume
  // would spend a transition to refuse it.
  if (!*plan_active && !recovery_resume_in_flight()) {
    if (any_run_left_building(home)) {
      if (auto marked = orch_mark_interrupted_runs(home); !marked) return std::unexpected(marked.error());
    } else if (auto completed = recovery_complete_ended_runs(home, unix_now_secs()); !completed) {
      return std::unexpected(completed.error());
    }
  }

  if (auto due = continuity_next_due(home); is_status(due, ContinuityStatus::WaitingResources)) {
    auto prepared = run_worker<Result<bool>>("adaptateur de profil interrompu : ",
                                             [home, state = *due]() -> Result<Result<bool>> {
                                               return relief_profile_prepare(home, state);
                                             });
    if (!prepared) return std::unexpected(prepared.error());
    if (!*prepared) {
      (void)diag_record_error(home, "continuity", "autonomous_profile_failed", due->run_id, due->project_id,
                              prepared->error(), true);
    }
  }

  auto view = orch_recovery_snapshot(home, continuity_next_due(home), t0);
  if (!view) return std::unexpected(view.error());
  if (!view->can_auto_resume) return RecoveryTickResult{std::move(*view), false, std::nullopt};

  if (!view->run_id) return std::unexpected(std::string("run de reprise absent"));
  const auto record = continuity_load(home, *view->run_id);
  if (!record) return std::unexpected(std::string("construction en attente introuvable"));
  const auto kind = record->retry_count > 0 ? AutonomyPermissionKind::auto_retry : AutonomyPermissionKind::auto_resume;
  if (auto consumed = autonomy_consume_transition(home, record->project_id, *view->run_id,
                                                  record->execution_policy_sha256, unix_now_secs(), kind,
                                                  std::nullopt);
      !consumed)
    return std::unexpected(consumed.error());
  auto result = orch_resume_waiting_build(*view->run_id);
  if (!result) return std::unexpected(result.error());
  auto after = orch_recovery_snapshot(home, continuity_next_due(home), unix_now_secs());
  if (!after) return std::unexpected(after.error());
  return RecoveryTickResult{std::move(*after), true, std::move(*result)};
}

void register_recovery_commands(CommandRegistry& registry) {
  registry.set_body("orch_build_resume", [](const CommandArgs& args) -> Result<Json> {
    auto result = orch_resume_waiting_build(text_trim_ws(args.text("runId")));
    if (!result) return std::unexpected(result.error());
    return plan_run_result_json(*result);
  });
  registry.set_body("orch_recovery_status", [](const CommandArgs&) -> Result<Json> {
    auto view = orch_recovery_status(state_home_dir());
    if (!view) return std::unexpected(view.error());
    return recovery_status_json(*view);
  });
  registry.set_body("orch_recovery_tick", [](const CommandArgs&) -> Result<Json> {
    auto tick = orch_recovery_tick();
    if (!tick) return std::unexpected(tick.error());
    return recovery_tick_result_json(*tick);
  });
  registry.set_body("orch_recovery_cancel", [](const CommandArgs& args) -> Result<Json> {
    auto view = orch_recovery_cancel_run(state_home_dir(), args.text("runId"));
    if (!view) return std::unexpected(view.error());
    return recovery_status_json(*view);
  });
}

}  // namespace corvane
