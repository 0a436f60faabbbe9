#pragma once
// The running Ruvezidoz mission of this process. Nothing of it is persisted:
// a new process starts with no mission, which is how a screen state left
// "running" on disk is known to be a leftover of a closed process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/sync.hpp"

namespace corvane {

inline constexpr std::string_view kOrchMissionUnavailable = "état Ruvezidoz indisponible";

struct OrchMissionRun {
  std::string run_id;
  std::filesystem::path stop_file;
  std::uint64_t started_at = 0;   // Unix seconds
  std::uint64_t deadline_at = 0;  // Unix seconds
};

// The process-wide record; empty while no mission runs.
PoisonMutex<std::optional<OrchMissionRun>>& orch_mission_state();

// Whether a mission of this process is running; "état Ruvezidoz indisponible"
// when its record is poisoned.
Result<bool> orch_mission_running();

}  // namespace corvane
