#include "run_state/engine_records.hpp"

#include "platform/files.hpp"

namespace corvane {
namespace {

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
