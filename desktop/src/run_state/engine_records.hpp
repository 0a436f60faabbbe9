#pragma once
// The process-wide run records of the desktop engines, each behind its own
// poisonable mutex, and the engine start lock that every engine start holds
// while it looks at the other engines' records and writes its own. Nothing
// is persisted: a new process starts with every record empty.
//
// Every start takes the start lock first, then examines the records one at a
// time in its own order (each released before the next), and keeps only its
// own record locked until its reservation is written. Status, stop and clear
// operations take their own record only, never the start lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"
#include "run_state/home_leases.hpp"
#include "run_state/replaceable.hpp"

namespace corvane {

inline constexpr std::string_view kEngineStartLockUnavailable = "verrou de démarrage indisponible";

// A running workshop or arena; replaced whole, never edited in place.
struct LocalWorkRun {
  std::string run_id;
  std::filesystem::path stop_file;
  std::uint64_t started_at = 0;   // Unix seconds
  std::uint64_t deadline_at = 0;  // Unix seconds, shown only
};

// The running Ruvezidoz mission.
struct OrchMissionRun {
  std::string run_id;
  std::filesystem::path stop_file;
  std::uint64_t started_at = 0;   // Unix seconds
  std::uint64_t deadline_at = 0;  // Unix seconds, shown only
  // The Operator request the mission serves, when it serves one.
  std::optional<std::string> operator_request_id;
  std::optional<std::string> operator_request_sha256;
};

// The running pilot loop.
struct PilotRun {
  std::string run_id;
  std::filesystem::path stop_file;
  std::string agent;
  std::uint64_t started_at = 0;  // Unix seconds
};

// The running or reserved Work Plan run (builds run as plans too); nothing
// tells a reserved run from a running one.
struct PlanRunReservation {
  std::string run_id;  // compared byte for byte
  std::filesystem::path stop_path;
  std::uint64_t started_at = 0;  // Unix seconds
};

enum class EngineRecord { CoopSlot, ArenaSlot, Mission, Pilot, Plan };
// The kind of work a record holds, as the home leases' notes name it.
std::string_view engine_kind(EngineRecord record);

// This process's hold on the state home's engine lease, for the engine that
// runs (one at a time: the engines exclude each other).
struct EngineHomeClaim {
  EngineRecord record;
  std::string run_id;
  std::filesystem::path note;
  LeaseGuard lease;
};

// This process's hold on the state home's local-work lease, for the workshop
// or arena run that runs (one at a time: they exclude each other).
struct LocalWorkHomeClaim {
  std::string run_id;
  std::filesystem::path note;
  LeaseGuard lease;
};

using LocalWorkSlot = PoisonMutex<std::optional<LocalWorkRun>>;
using OrchMissionRecord = PoisonMutex<std::optional<OrchMissionRun>>;
using PilotRunRecord = PoisonMutex<std::optional<PilotRun>>;
using PlanRunRecord = PoisonMutex<std::optional<PlanRunReservation>>;

struct EngineRecords {
  PoisonMutex<std::monostate> start_lock;
  LocalWorkSlot coop;
  LocalWorkSlot arena;
  OrchMissionRecord mission;
  PilotRunRecord pilot;
  PlanRunRecord plan;
  PoisonMutex<std::optional<EngineHomeClaim>> home_claim;
  PoisonMutex<std::optional<LocalWorkHomeClaim>> local_claim;
};

// The records this process uses.
EngineRecords& engine_records();
inline PoisonMutex<std::monostate>& engine_start_lock() { return engine_records().start_lock; }
inline LocalWorkSlot& local_coop_run() { return engine_records().coop; }
inline LocalWorkSlot& local_arena_run() { return engine_records().arena; }
inline OrchMissionRecord& orch_mission_state() { return engine_records().mission; }
inline PilotRunRecord& pilot_run_state() { return engine_records().pilot; }
inline PlanRunRecord& plan_run_state() { return engine_records().plan; }

// Tests only: fresh, unpoisoned records for the life of the scope.
struct ScopedEngineRecordsForTests : Replaceable<EngineRecords>::Scope {
  ScopedEngineRecordsForTests();
};

// ---- The checks of an engine start -------------------------------------------

// How one start meets one record of another engine: its texts.
struct EngineRecordCheck {
  EngineRecord record;
  std::string_view poisoned_text;
  std::string_view occupied_text;
  bool names_occupant = false;  // occupied_text is followed by the occupant's run id
};

// Why a start was refused: the record (none for the start lock), and whether
// it was poisoned rather than occupied; callers that journal conflicts read it.
struct EngineStartRefusal {
  std::optional<EngineRecord> record;
  bool poisoned = false;
  std::string text;
};
using EngineStartResult = std::expected<void, EngineStartRefusal>;

// The run id that occupies a record, none when it is empty.
Result<std::optional<std::string>> engine_record_occupant(EngineRecord record, std::string_view poisoned_text);

// Examines the records in order, each locked and released before the next;
// the first poisoned or occupied one refuses. Called with the start lock held.
EngineStartResult engine_records_free(std::initializer_list<EngineRecordCheck> checks);

// Holds the start lock around `fn` (which returns EngineStartResult); a
// poisoned start lock refuses with "verrou de démarrage indisponible".
template <class F>
EngineStartResult with_engine_start_lock(F&& fn) {
  EngineStartResult outcome;
  auto locked = engine_start_lock().with([&](std::monostate&) { outcome = fn(); }, kEngineStartLockUnavailable);
  if (!locked) return std::unexpected(EngineStartRefusal{std::nullopt, true, locked.error()});
  return outcome;
}

// ---- One engine on the state home, whatever the process ----------------------
// The engines that drive worker panes (a mission, a pilot loop, a Work Plan
// run or a build) also hold the state home's engine lease: a live lease,
// taken under the start lock once every record of this process is free, and
// held until the engine's record is cleared. Beside it a note names the
// engine and its run, so that a start in another process on the same home is
// refused as a start in this one would be. A holder proven dead blocks
// nobody.

// This process's claims of the home's leases and its removals of a dead
// holder's take turns: a start here that met a lease held for a removal
// would see its own pid, count it as no holder, and be refused unwaited.
std::mutex& home_lease_turns();

// Takes the live lease `name` in the engine folder of the current state home
// for a start of `own`. While a living process holds it, refused with what
// `held_elsewhere()` answers; when that is nothing (the holder ended in the
// meantime), the lease is tried again, three times in all. A home that cannot
// hold it refuses with the lease's own text.
std::expected<LeaseGuard, EngineStartRefusal> engine_folder_lease_take(
    std::string_view name, EngineRecord own, const std::function<std::optional<EngineStartRefusal>()>& held_elsewhere);

// Takes the lease of the current state home for `own` and `run_id` (of kind
// `kind`, started at `started_at`, as its note tells). While a living process
// holds it, refuses with the text that the starter's checks (`others`, then
// `own`) give to the engine that runs there.
EngineStartResult engine_home_claim(const EngineRecordCheck& own, std::string_view kind, std::string_view run_id,
                                    std::uint64_t started_at, std::initializer_list<EngineRecordCheck> others);
// Gives the lease back when it is held for exactly that engine and run.
void engine_home_release(EngineRecord record, std::string_view run_id) noexcept;
// Takes nothing: refuses as engine_home_claim would while another living
// process runs an engine on the current state home.
EngineStartResult engine_home_free(std::initializer_list<EngineRecordCheck> checks);
// True while another living process runs an engine on the current state home.
bool engine_home_busy_elsewhere();
// Removes the engine lease of `home` and its note, and the local-work lease
// and its note, each when its holder is proven gone, as a killed run leaves
// them; a living holder, this process included, keeps both. Never fails.
void engine_home_clear_dead(const std::filesystem::path& home) noexcept;

// The starter's own record, last: locked, examined and kept locked while the
// state home's engine lease is claimed for `run_id` (refused with the texts
// of `others`, the starter's other checks, and of `check`), then `write(held)` (returning Result<void>) does
// any inner step and stores the reservation, started at `started_at` as the
// lease's note says. An error of `write` refuses, gives the lease back and
// must leave `held` unchanged. The note names the work `kind`, the record's
// own kind when none is given.
template <class T, class Write>
EngineStartResult engine_own_record_reserve(PoisonMutex<std::optional<T>>& own, const EngineRecordCheck& check,
                                            std::string_view run_id, std::uint64_t started_at,
                                            std::initializer_list<EngineRecordCheck> others, Write&& write,
                                            std::string_view kind = {}) {
  EngineStartResult outcome;
  auto locked = own.with(
      [&](std::optional<T>& held) {
        if (held) {
          std::string text(check.occupied_text);
          if (check.names_occupant) text += held->run_id;
          outcome = std::unexpected(EngineStartRefusal{check.record, false, std::move(text)});
          return;
        }
        const std::string_view noted = kind.empty() ? engine_kind(check.record) : kind;
        if (auto claimed = engine_home_claim(check, noted, run_id, started_at, others); !claimed) {
          outcome = std::move(claimed);
          return;
        }
        // Given back on every path but a written reservation, a throw included.
        struct Unclaim {
          EngineRecord record;
          std::string_view run_id;
          bool kept = false;
          ~Unclaim() {
            if (!kept) engine_home_release(record, run_id);
          }
        } unclaim{check.record, run_id};
        if (auto written = write(held); !written) {
          outcome = std::unexpected(EngineStartRefusal{check.record, false, std::move(written.error())});
          return;
        }
        unclaim.kept = true;
      },
      check.poisoned_text);
  if (!locked) return std::unexpected(EngineStartRefusal{check.record, true, locked.error()});
  return outcome;
}

// The refusal as the plain text that most starters answer.
inline Result<void> engine_start_text(EngineStartResult result) {
  if (!result) return std::unexpected(std::move(result.error().text));
  return {};
}

// ---- Status, stop and clear -------------------------------------------------------

// The page's status of one record: "active", "runId", the keys
// `between(run, j)` adds (null while nothing runs), then "startedAt".
template <class T, class Between>
Result<Json> engine_record_status(PoisonMutex<std::optional<T>>& record, std::string_view poisoned_text,
                                  Between&& between) {
  return record.with(
      [&](std::optional<T>& run) {
        Json j = Json::object();
        j["active"] = run.has_value();
        j["runId"] = run ? Json(run->run_id) : Json(nullptr);
        between(run, j);
        j["startedAt"] = run ? Json(run->started_at) : Json(nullptr);
        return j;
      },
      poisoned_text);
}

// Creates the folder with its missing parents and writes exactly `content`,
// replacing any content; the system's error text on failure.
Result<void> write_stop_file(const std::filesystem::path& stop_file, std::string_view content);
// The user's stop: exactly "stop\n".
Result<void> write_stop_request(const std::filesystem::path& stop_file);

// The stop of one record: copies the run id and `stop_of(run)` under its lock,
// writes the stop file after releasing it, answers the run id. The record is
// left as it is: the run ends by itself and clears it. An empty record
// answers `empty_text`, or the work that another process runs under `lease`
// (never stopped from here).
template <class T, class StopOf>
Result<std::string> engine_record_stop(PoisonMutex<std::optional<T>>& record, std::string_view poisoned_text,
                                       std::string_view empty_text, HomeLease lease, StopOf&& stop_of) {
  auto copied = record.with(
      [&](std::optional<T>& run) -> std::optional<std::pair<std::string, std::filesystem::path>> {
        if (!run) return std::nullopt;
        return std::pair<std::string, std::filesystem::path>{run->run_id, stop_of(*run)};
      },
      poisoned_text);
  if (!copied) return std::unexpected(copied.error());
  if (!*copied) return std::unexpected(nothing_to_stop_text(lease, empty_text));
  if (auto written = write_stop_request((*copied)->second); !written) return std::unexpected(written.error());
  return (*copied)->first;
}

// Empties the record only while it holds exactly `run_id`; a poisoned record
// is left alone. Never fails, so a late clear never releases a newer run.
template <class T>
void engine_record_clear(PoisonMutex<std::optional<T>>& record, std::string_view run_id) {
  (void)record.with(
      [&](std::optional<T>& run) {
        if (run && run->run_id == run_id) run.reset();
      },
      "");
}

}  // namespace corvane
