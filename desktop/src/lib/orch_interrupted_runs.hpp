#pragma once
// Orchestration control's start-up service: runs that a previous process left
// "building" become waiting for resources (reason "process_interrupted"), and
// the journeys of every open run are paused with their progress.
#include <cstddef>
#include <filesystem>

#include "platform/error.hpp"

namespace corvane {

// The number of runs moved out of "building", or a French text: the first
// journey that cannot be paused stops the walk (the records already marked
// stay marked).
Result<std::size_t> orch_mark_interrupted_runs(const std::filesystem::path& home);

}  // namespace corvane
