#include "run_state/local_work.hpp"

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {
namespace {

// An occupied or poisoned slot refuses the start with its text.
Result<void> slot_free(LocalWorkSlot& slot, std::string_view poisoned_text) {
  auto occupied = slot.with([](std::optional<LocalWorkRun>& run) { return run.has_value(); }, poisoned_text);
  if (!occupied) return std::unexpected(occupied.error());
  if (*occupied) return std::unexpected(std::string(kLocalWorkBusy));
  return {};
}

}  // namespace

PoisonMutex<std::monostate>& engine_start_lock() {
  static PoisonMutex<std::monostate> lock;
  return lock;
}

LocalWorkSlot& local_coop_run() {
  static LocalWorkSlot slot;
  return slot;
}

LocalWorkSlot& local_arena_run() {
  static LocalWorkSlot slot;
  return slot;
}

Result<void> local_work_start_guard(LocalWorkSlot& slot, std::string_view run_id,
                                    const std::filesystem::path& stop_file, std::uint64_t deadline_at) {
  Result<void> outcome;
  auto locked = engine_start_lock().with(
      [&](std::monostate&) {
        outcome = [&]() -> Result<void> {
          if (auto free = slot_free(local_coop_run(), "état Vudizuz indisponible"); !free) return free;
          if (auto free = slot_free(local_arena_run(), "état Dovir indisponible"); !free) return free;
          auto mission = orch_mission_running();
          if (!mission) return std::unexpected(mission.error());
          if (*mission) return std::unexpected(std::string("une mission Ruvezidoz est déjà active"));
          LocalWorkRun run{std::string(run_id), stop_file, unix_now_secs(), deadline_at};
          return slot.with([&](std::optional<LocalWorkRun>& held) { held = std::move(run); },
                           kLocalWorkUnavailable);
        }();
      },
      kEngineStartLockUnavailable);
  if (!locked) return std::unexpected(locked.error());
  return outcome;
}

void local_run_slot_clear(LocalWorkSlot& slot, std::string_view run_id) {
  (void)slot.with(
      [&](std::optional<LocalWorkRun>& run) {
        if (run && run->run_id == run_id) run.reset();
      },
      kLocalWorkUnavailable);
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
