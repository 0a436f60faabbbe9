#include "run_state/engine_records.hpp"

#include <unistd.h>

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

constexpr std::string_view kEngineLeaseName = "engine";
constexpr std::string_view kEngineNoteName = "engine.json";
// The note is written right after the lease is taken: a reader that finds
// the lease without its holder's note waits this long for it.
constexpr std::chrono::seconds kNoteWait{2};
constexpr std::chrono::milliseconds kNotePause{10};

std::string_view engine_name(EngineRecord record) {
  switch (record) {
    case EngineRecord::Mission: return "mission";
    case EngineRecord::Pilot: return "pilot";
    case EngineRecord::Plan: return "plan";
    case EngineRecord::CoopSlot: return "coop";
    case EngineRecord::ArenaSlot: return "arena";
  }
  return "";
}

std::optional<EngineRecord> engine_named(std::string_view name) {
  for (const auto record : {EngineRecord::Mission, EngineRecord::Pilot, EngineRecord::Plan}) {
    if (engine_name(record) == name) return record;
  }
  return std::nullopt;
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// This process's claims of the engine lease and its removals of a dead
// holder's take turns: a start here that met the lease held for a removal
// would see its own pid, count it as no holder, and be refused unwaited.
std::mutex& home_claim_turns() {
  static std::mutex turns;
  return turns;
}

// The engine another process runs on the home: its record and run id when
// its note is there, its pid when known.
struct HomeOccupant {
  std::optional<std::uint32_t> pid;
  std::optional<EngineRecord> record;
  std::string run_id;
};

struct Note {
  std::uint32_t pid = 0;
  EngineRecord record = EngineRecord::Plan;
  std::string run_id;
};

std::optional<Note> read_note(const fs::path& folder) {
  auto text = read_file_bounded(folder / kEngineNoteName, 4096, true);
  if (!text || text->over_limit) return std::nullopt;
  auto parsed = json_parse_strict(text->bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* engine = json_find(*parsed, "engine");
  const Json* run = json_find(*parsed, "runId");
  const Json* pid = json_find(*parsed, "pid");
  if (!engine || !run || !pid || !engine->is_string() || !run->is_string() || !pid->is_number_unsigned())
    return std::nullopt;
  const auto record = engine_named(engine->get<std::string>());
  if (!record) return std::nullopt;
  return Note{pid->get<std::uint32_t>(), *record, run->get<std::string>()};
}

// Who runs an engine on the home in another living process, if anyone.
std::optional<HomeOccupant> home_occupant(const fs::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + kNoteWait;
  for (;;) {
    const auto holder = lease_live_holder(folder, kEngineLeaseName);
    if (!holder) return std::nullopt;
    if (holder->pid && *holder->pid == own_pid()) return std::nullopt;
    if (holder->pid) {
      if (const auto note = read_note(folder); note && note->pid == *holder->pid)
        return HomeOccupant{holder->pid, note->record, note->run_id};
    }
    if (std::chrono::steady_clock::now() >= deadline) return HomeOccupant{holder->pid, std::nullopt, {}};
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

fs::path engine_lease_folder(const fs::path& home) { return home / "engine"; }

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

EngineStartResult engine_home_claim(const EngineRecordCheck& own, std::string_view run_id,
                                    std::initializer_list<EngineRecordCheck> others) {
  const fs::path home = state_home_dir();
  const fs::path folder = engine_lease_folder(home);
  const std::lock_guard turns(home_claim_turns());
  auto& claim = engine_records().home_claim;
  // A hold left by a run whose record went another way: every record of
  // this process is free here, so it guards nothing.
  (void)claim.with([](std::optional<EngineHomeClaim>& held) { held.reset(); }, "");
  auto taken = engine_folder_lease_take(kEngineLeaseName, own.record, [&]() -> std::optional<EngineStartRefusal> {
    if (auto occupant = home_occupant(folder)) return occupied_refusal(*occupant, own, others);
    return std::nullopt;
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  Json note = Json::object();
  note["engine"] = engine_name(own.record);
  note["runId"] = std::string(run_id);
  note["pid"] = own_pid();
  // Only read while this process lives: no flush to disk. A reader that
  // meets it half written reads it again. Without it the lease still
  // excludes; others then name no run.
  (void)write_file_in_place(folder / kEngineNoteName, json_compact(note), 0600, false);
  auto stored = claim.with(
      [&](std::optional<EngineHomeClaim>& held) {
        held.emplace(EngineHomeClaim{own.record, std::string(run_id), folder / kEngineNoteName, std::move(*taken)});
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
  auto occupant = home_occupant(engine_lease_folder(state_home_dir()));
  if (!occupant) return {};
  const EngineRecordCheck unnamed{EngineRecord::Plan, "", ""};
  return std::unexpected(occupied_refusal(*occupant, checks.size() > 0 ? *checks.begin() : unnamed, checks));
}

bool engine_home_busy_elsewhere() { return home_occupant(engine_lease_folder(state_home_dir())).has_value(); }

void engine_home_clear_dead(const fs::path& home) noexcept {
  try {
    const fs::path folder = engine_lease_folder(home);
    const fs::path note = folder / kEngineNoteName;
    std::error_code ec;
    // Neither a dead holder's lease nor a note: nothing to take away.
    if (!lease_holder_gone(folder, kEngineLeaseName) && !fs::exists(note, ec)) return;
    const std::lock_guard turns(home_claim_turns());
    // Only the lease's holder writes or removes the note. Taken here (a dead
    // holder's lease is broken on the way), the lease is free of any living
    // holder, so a note still there is a dead one's; a living holder keeps
    // the lease, and its note with it.
    auto taken = lease_live_try_acquire_below(home, folder, kEngineLeaseName);
    if (!taken) return;
    fs::remove(note, ec);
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
