#include "run_state/local_work.hpp"

#include <mutex>
#include <system_error>

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Takes the state home's local-work lease for `run_id` (started at
// `started_at`), as `own` starts, and writes its note: while a workshop or
// arena runs in another living process on the home, refused as one running
// in this process is.
EngineStartResult local_work_home_claim(EngineRecord own, std::string_view run_id, std::uint64_t started_at) {
  const fs::path home = state_home_dir();
  const fs::path folder = engine_lease_folder(home);
  const std::string_view name = home_lease_name(HomeLease::LocalWork);
  const std::lock_guard turns(home_lease_turns());
  auto& claim = engine_records().local_claim;
  // Both local slots are free here: a hold left by a run cleared another way
  // guards nothing.
  (void)claim.with([](std::optional<LocalWorkHomeClaim>& held) { held.reset(); }, "");
  auto taken = engine_folder_lease_take(name, own, [&]() -> std::optional<EngineStartRefusal> {
    if (!lease_live_holder(folder, name)) return std::nullopt;
    return EngineStartRefusal{own, false, std::string(kLocalWorkBusy)};
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  home_lease_note_write(home, HomeLease::LocalWork, engine_kind(own), run_id, started_at);
  auto stored = claim.with(
      [&](std::optional<LocalWorkHomeClaim>& held) {
        held.emplace(LocalWorkHomeClaim{std::string(run_id), home_lease_note_path(home, HomeLease::LocalWork),
                                        std::move(*taken)});
      },
      kLocalWorkUnavailable);
  if (!stored) return std::unexpected(EngineStartRefusal{own, true, stored.error()});
  return {};
}

// Gives the lease back, its note first, when it is held for exactly that run.
void local_work_home_release(std::string_view run_id) noexcept {
  try {
    (void)engine_records().local_claim.with(
        [&](std::optional<LocalWorkHomeClaim>& held) {
          if (!held || held->run_id != run_id) return;
          std::error_code ec;
          fs::remove(held->note, ec);
          held.reset();
        },
        "");
  } catch (...) {
  }
}

}  // namespace

Result<void> local_work_start_guard(LocalWorkSlot& slot, std::string_view run_id,
                                    const std::filesystem::path& stop_file, std::uint64_t deadline_at) {
  return engine_start_text(with_engine_start_lock([&]() -> EngineStartResult {
    constexpr std::string_view busy = "un travail de modification est déjà actif";
    const std::initializer_list<EngineRecordCheck> checks = {
        {EngineRecord::CoopSlot, "état Vudizuz indisponible", kLocalWorkBusy},
        {EngineRecord::ArenaSlot, "état Dovir indisponible", kLocalWorkBusy},
        {EngineRecord::Mission, "état Ruvezidoz indisponible", "une mission Ruvezidoz est déjà active"},
        {EngineRecord::Pilot, "état Pilote indisponible", busy},
        {EngineRecord::Plan, "état Plans indisponible", busy},
    };
    if (auto free = engine_records_free(checks); !free) return free;
    // An engine of another process on the home counts as one of this process.
    if (auto free = engine_home_free(checks); !free) return free;
    // So does a workshop or arena of another process; no other engine looks
    // at this lease, so a local work blocks none of them.
    const EngineRecord own = &slot == &local_arena_run() ? EngineRecord::ArenaSlot : EngineRecord::CoopSlot;
    const std::uint64_t started_at = unix_now_secs();
    if (auto claimed = local_work_home_claim(own, run_id, started_at); !claimed) return claimed;
    // Given back on every path but a written slot, a throw included.
    struct Unclaim {
      std::string_view run_id;
      bool kept = false;
      ~Unclaim() {
        if (!kept) local_work_home_release(run_id);
      }
    } unclaim{run_id};
    LocalWorkRun run{std::string(run_id), stop_file, started_at, deadline_at};
    auto written = slot.with([&](std::optional<LocalWorkRun>& held) { held = std::move(run); }, kLocalWorkUnavailable);
    if (!written) return std::unexpected(EngineStartRefusal{std::nullopt, true, written.error()});
    unclaim.kept = true;
    return {};
  }));
}

void local_run_slot_clear(LocalWorkSlot& slot, std::string_view run_id) {
  local_work_home_release(run_id);
  engine_record_clear(slot, run_id);
}

Json to_json(const RunSlotStatus& status) {
  Json j = Json::object();
  j["active"] = status.active;
  j["runId"] = json_optional(status.run_id);
  j["startedAt"] = json_optional(status.started_at);
  j["deadlineAt"] = json_optional(status.deadline_at);
  return j;
}

Result<RunSlotStatus> local_work_status(LocalWorkSlot& slot) { return run_slot_status(slot, kLocalWorkUnavailable); }

Result<std::string> local_work_stop(LocalWorkSlot& slot) {
  return engine_record_stop(slot, kLocalWorkUnavailable, "aucun travail local actif", HomeLease::LocalWork,
                            [](const LocalWorkRun& run) { return run.stop_file; });
}

void local_work_journal_event(const std::filesystem::path& home, std::string_view component, std::string_view code,
                              std::string_view run_id, std::string_view status, std::string_view message,
                              std::optional<std::uint64_t> deadline_at) {
  std::string_view level = "info";
  bool terminal = true;
  bool retryable = false;
  if (status == "failed" || status == "timeout") {
    level = "error";
    retryable = true;
  } else if (status == "cancelled") {
    level = "warning";
    retryable = true;
  } else if (status == "interrupted") {
    level = "warning";
  } else if (status == "running" || status == "queued" || status == "cancelling") {
    terminal = false;
  }
  auto event = diag_event_with_state(diag_event_with_run_id(diag_event_new(component, level, code, message), run_id),
                                     status);
  event.deadline_at = deadline_at;
  event.terminal = terminal;
  event.retryable = retryable;
  (void)diag_append_event(home, std::move(event));
}

}  // namespace corvane
