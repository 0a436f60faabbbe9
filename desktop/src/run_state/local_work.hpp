#pragma once
// The local works of this process, the workshop ("Vudizuz", `run_task`) and
// the arena ("Dovir", `run_arena`): one slot each, the engine start lock
// that every engine start holds while it looks at the other engines, and
// the start guard, slot clear and journal event of the local work frame.
// Nothing is persisted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace corvane {

inline constexpr std::string_view kEngineStartLockUnavailable = "verrou de démarrage indisponible";
inline constexpr std::string_view kLocalWorkUnavailable = "état local indisponible";
inline constexpr std::string_view kLocalWorkBusy = "un travail local est déjà actif";

// Carries no data: held by an engine start from its first check to the
// writing of its own record, so that two starts never interleave.
PoisonMutex<std::monostate>& engine_start_lock();

struct LocalWorkRun {
  std::string run_id;
  std::filesystem::path stop_file;
  std::uint64_t started_at = 0;   // Unix seconds
  std::uint64_t deadline_at = 0;  // Unix seconds, shown only
};

using LocalWorkSlot = PoisonMutex<std::optional<LocalWorkRun>>;
LocalWorkSlot& local_coop_run();
LocalWorkSlot& local_arena_run();

// Under the start lock: refuses while either local slot or the mission holds
// a run, then records this run (started now) in `slot`.
Result<void> local_work_start_guard(LocalWorkSlot& slot, std::string_view run_id,
                                    const std::filesystem::path& stop_file, std::uint64_t deadline_at);
// Empties `slot` only while it still holds `run_id`; never fails.
void local_run_slot_clear(LocalWorkSlot& slot, std::string_view run_id);
// One journal event; level from the status ("failed"/"timeout" error,
// "cancelled"/"interrupted" warning, else info). A journal failure is dropped.
void local_work_journal_event(const std::filesystem::path& home, std::string_view component, std::string_view code,
                              std::string_view run_id, std::string_view status, std::string_view message,
                              std::optional<std::uint64_t> deadline_at);

}  // namespace corvane
