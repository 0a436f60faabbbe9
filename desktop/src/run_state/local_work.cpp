#include "run_state/local_work.hpp"

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"

namespace corvane {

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
    LocalWorkRun run{std::string(run_id), stop_file, unix_now_secs(), deadline_at};
    auto written = slot.with([&](std::optional<LocalWorkRun>& held) { held = std::move(run); }, kLocalWorkUnavailable);
    if (!written) return std::unexpected(EngineStartRefusal{std::nullopt, true, written.error()});
    return {};
  }));
}

void local_run_slot_clear(LocalWorkSlot& slot, std::string_view run_id) { engine_record_clear(slot, run_id); }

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
  return engine_record_stop(slot, kLocalWorkUnavailable, "aucun travail local actif",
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
