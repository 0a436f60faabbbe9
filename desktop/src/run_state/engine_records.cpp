#include "run_state/engine_records.hpp"


#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/home.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The note is written right after the lease is taken: a reader that finds
// the lease without its holder's note waits this long for it.
constexpr std::chrono::seconds kNoteWait{2};
constexpr std::chrono::milliseconds kNotePause{10};

// The record a note's kind holds; a build's is the plan record, so a start
// here meets it with its plan texts, as it would in the build's process.
std::optional<EngineRecord> engine_named(std::string_view name) {
  if (name == kBuildKind) return EngineRecord::Plan;
  for (const auto record : {EngineRecord::Mission, EngineRecord::Pilot, EngineRecord::Plan}) {
    if (engine_kind(record) == name) return record;
  }
  return std::nullopt;
}

// The home lease `lease` and its note, when the lease's holder is proven
// gone (or a note stands with no living holder).
void home_lease_clear_dead(const fs::path& home, HomeLease lease) {
  const fs::path folder = engine_lease_folder(home);
  const std::string_view name = home_lease_name(lease);
  const fs::path note = home_lease_note_path(home, lease);
  std::error_code ec;
  // A living holder's lease and note stay; neither a dead holder's lease
  // nor a note: nothing to take away.
  if (lease_live_holder(folder, name)) return;
  if (!lease_holder_gone(folder, name) && !fs::exists(note, ec)) return;
  const std::lock_guard turns(home_lease_turns());
  // Only the lease's holder writes or removes the note. Taken here (a dead
  // holder's lease is broken on the way), the lease is free of any living
  // holder, so a note still there is a dead one's; a living holder keeps
  // the lease, and its note with it.
  auto taken = lease_live_try_acquire_below(home, folder, name);
  if (!taken) return;
  fs::remove(note, ec);
}

// The engine another process runs on the home: its record and run id when
// its note is there, its pid when known.
struct HomeOccupant {
  std::optional<std::uint32_t> pid;
  std::optional<EngineRecord> record;
  std::string run_id;
};

// Who runs an engine on the home in another living process, if anyone:
// what a status reads at once, waited for until its holder's note is there.
std::optional<HomeOccupant> home_occupant(const fs::path& home) {
  const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
  for (;;) {
    const auto work = work_elsewhere(home, HomeLease::Engine);
    if (!work) return std::nullopt;
    if (work->kind) return HomeOccupant{work->pid, engine_named(*work->kind), work->run_id.value_or("")};
    if (std::chrono::steady_clock::now() >= deadline) return HomeOccupant{work->pid, std::nullopt, {}};
    std::this_thread::sleep_for(kNotePause);
  }
}

// The refusal a start meets for that engine, in the starter's own words:
// those of `others` (the records it examines first), then its own.
EngineStartRefusal occupied_refusal(const HomeOccupant& occupant, const EngineRecordCheck& own,
                                    std::initializer_list<EngineRecordCheck> others) {
  const auto named = [&](const EngineRecordCheck& check) {
    std::string text(check.occupied_text);
    if (check.names_occupant) text += occupant.run_id;
    return EngineStartRefusal{check.record, false, std::move(text)};
  };
  if (occupant.record) {
    for (const auto& check : others)
      if (check.record == *occupant.record) return named(check);
    if (own.record == *occupant.record) return named(own);
  }
  std::string text = "moteur occupé par un autre processus Corvane";
  if (occupant.pid) text += fmt::format(" (pid {})", *occupant.pid);
  return EngineStartRefusal{own.record, false, std::move(text)};
}

Replaceable<EngineRecords>& current_records() {
  static Replaceable<EngineRecords> records;
  return records;
}

template <class T>
Result<std::optional<std::string>> occupant_of(PoisonMutex<std::optional<T>>& record, std::string_view poisoned_text) {
  return record.with(
      [](std::optional<T>& held) -> std::optional<std::string> {
        if (!held) return std::nullopt;
        return held->run_id;
      },
      poisoned_text);
}

}  // namespace

EngineRecords& engine_records() { return current_records().get(); }

std::string_view engine_kind(EngineRecord record) {
  switch (record) {
    case EngineRecord::Mission: return "mission";
    case EngineRecord::Pilot: return "pilot";
    case EngineRecord::Plan: return "plan";
    case EngineRecord::CoopSlot: return "coop";
    case EngineRecord::ArenaSlot: return "arena";
  }
  return "";
}

ScopedEngineRecordsForTests::ScopedEngineRecordsForTests() : Scope(current_records()) {}

Result<std::optional<std::string>> engine_record_occupant(EngineRecord record, std::string_view poisoned_text) {
  auto& records = engine_records();
  switch (record) {
    case EngineRecord::CoopSlot: return occupant_of(records.coop, poisoned_text);
    case EngineRecord::ArenaSlot: return occupant_of(records.arena, poisoned_text);
    case EngineRecord::Mission: return occupant_of(records.mission, poisoned_text);
    case EngineRecord::Pilot: return occupant_of(records.pilot, poisoned_text);
    case EngineRecord::Plan: return occupant_of(records.plan, poisoned_text);
  }
  return std::unexpected(std::string(poisoned_text));
}

EngineStartResult engine_records_free(std::initializer_list<EngineRecordCheck> checks) {
  for (const auto& check : checks) {
    auto occupant = engine_record_occupant(check.record, check.poisoned_text);
    if (!occupant) return std::unexpected(EngineStartRefusal{check.record, true, occupant.error()});
    if (*occupant) {
      std::string text(check.occupied_text);
      if (check.names_occupant) text += **occupant;
      return std::unexpected(EngineStartRefusal{check.record, false, std::move(text)});
    }
  }
  return {};
}

std::mutex& home_lease_turns() {
  static std::mutex turns;
  return turns;
}

std::expected<LeaseGuard, EngineStartRefusal> engine_folder_lease_take(
    std::string_view name, EngineRecord own, const std::function<std::optional<EngineStartRefusal>()>& held_elsewhere) {
  const fs::path home = state_home_dir();
  const fs::path folder = engine_lease_folder(home);
  Result<LeaseGuard> taken = std::unexpected(std::string());
  // A holder that ends between the attempt and the look lets a second try in.
  for (int attempt = 0; attempt < 3; ++attempt) {
    taken = lease_live_try_acquire_below(home, folder, name);
    if (taken) return std::move(*taken);
    if (auto refusal = held_elsewhere()) return std::unexpected(std::move(*refusal));
  }
  return std::unexpected(EngineStartRefusal{own, false, std::move(taken.error())});
}

EngineStartResult engine_home_claim(const EngineRecordCheck& own, std::string_view kind, std::string_view run_id,
                                    std::uint64_t started_at, std::initializer_list<EngineRecordCheck> others) {
  const fs::path home = state_home_dir();
  const std::lock_guard turns(home_lease_turns());
  auto& claim = engine_records().home_claim;
  // A hold left by a run whose record went another way: every record of
  // this process is free here, so it guards nothing.
  (void)claim.with([](std::optional<EngineHomeClaim>& held) { held.reset(); }, "");
  auto taken = engine_folder_lease_take(home_lease_name(HomeLease::Engine), own.record,
                                        [&]() -> std::optional<EngineStartRefusal> {
                                          if (auto occupant = home_occupant(home))
                                            return occupied_refusal(*occupant, own, others);
                                          return std::nullopt;
                                        });
  if (!taken) return std::unexpected(std::move(taken.error()));
  home_lease_note_write(home, HomeLease::Engine, kind, run_id, started_at);
  auto stored = claim.with(
      [&](std::optional<EngineHomeClaim>& held) {
        held.emplace(EngineHomeClaim{own.record, std::string(run_id), home_lease_note_path(home, HomeLease::Engine),
                                     std::move(*taken)});
      },
      kEngineStartLockUnavailable);
  if (!stored) return std::unexpected(EngineStartRefusal{std::nullopt, true, stored.error()});
  return {};
}

void engine_home_release(EngineRecord record, std::string_view run_id) noexcept {
  try {
    (void)engine_records().home_claim.with(
        [&](std::optional<EngineHomeClaim>& held) {
          if (!held || held->record != record || held->run_id != run_id) return;
          // The note goes first: no one else can write it while the lease is ours.
          std::error_code ec;
          fs::remove(held->note, ec);
          held.reset();
        },
        "");
  } catch (...) {
  }
}

EngineStartResult engine_home_free(std::initializer_list<EngineRecordCheck> checks) {
  auto occupant = home_occupant(state_home_dir());
  if (!occupant) return {};
  const EngineRecordCheck unnamed{EngineRecord::Plan, "", ""};
  return std::unexpected(occupied_refusal(*occupant, checks.size() > 0 ? *checks.begin() : unnamed, checks));
}

bool engine_home_busy_elsewhere() { return home_occupant(state_home_dir()).has_value(); }

void engine_home_clear_dead(const fs::path& home) noexcept {
  try {
    home_lease_clear_dead(home, HomeLease::Engine);
    home_lease_clear_dead(home, HomeLease::LocalWork);
  } catch (...) {
  }
}

Result<void> write_stop_file(const std::filesystem::path& stop_file, std::string_view content) {
  if (stop_file.has_parent_path()) {
    if (auto dirs = ensure_dirs(stop_file.parent_path()); !dirs) return std::unexpected(dirs.error().display());
  }
  if (auto written = write_file_in_place(stop_file, content); !written)
    return std::unexpected(written.error().display());
  return {};
}

Result<void> write_stop_request(const std::filesystem::path& stop_file) { return write_stop_file(stop_file, "stop\n"); }

}  // namespace corvane
