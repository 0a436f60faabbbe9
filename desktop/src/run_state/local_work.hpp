#pragma once
// The local works of this process, the workshop ("Vudizuz", `run_task`) and
// the arena ("Dovir", `run_arena`): one slot each, with the start guard,
// slot clear, status, stop and journal event of the local work frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {

inline constexpr std::string_view kLocalWorkUnavailable = "état local indisponible";
inline constexpr std::string_view kLocalWorkBusy = "un travail local est déjà actif";

// Under the start lock: refuses while either local slot, the mission, the
// pilot loop or a plan holds a run, here or in another living process on the
// state home, then takes the home's local-work lease with its note and
// records this run (started now) in `slot`. Nothing is written on refusal.
Result<void> local_work_start_guard(LocalWorkSlot& slot, std::string_view run_id,
                                    const std::filesystem::path& stop_file, std::uint64_t deadline_at);
// Gives the local-work lease back and empties `slot`, each only while it is
// held for exactly `run_id`; never fails.
void local_run_slot_clear(LocalWorkSlot& slot, std::string_view run_id);

// `active`, `runId`, `startedAt`, `deadlineAt`; nulls when the slot is empty.
struct RunSlotStatus {
  bool active = false;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> deadline_at;
};
Json to_json(const RunSlotStatus& status);

// The status of a record whose runs carry a start and a deadline.
template <class T>
Result<RunSlotStatus> run_slot_status(PoisonMutex<std::optional<T>>& record, std::string_view poisoned_text) {
  return record.with(
      [](std::optional<T>& run) {
        RunSlotStatus status;
        if (run) status = {true, run->run_id, run->started_at, run->deadline_at};
        return status;
      },
      poisoned_text);
}

Result<RunSlotStatus> local_work_status(LocalWorkSlot& slot);
// Writes "stop\n" into the run's stop file (after releasing the slot) and
// answers its run id; the slot stays occupied until the run clears it. An
// empty slot answers "aucun travail local actif", or the workshop or arena
// that another process runs on the home, named with its pid.
Result<std::string> local_work_stop(LocalWorkSlot& slot);

// One journal event; level from the status ("failed"/"timeout" error,
// "cancelled"/"interrupted" warning, else info). A journal failure is dropped.
void local_work_journal_event(const std::filesystem::path& home, std::string_view component, std::string_view code,
                              std::string_view run_id, std::string_view status, std::string_view message,
                              std::optional<std::uint64_t> deadline_at);

}  // namespace corvane
