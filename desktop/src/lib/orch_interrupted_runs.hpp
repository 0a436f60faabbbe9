#pragma once
// Orchestration control's start-up service: runs that a previous process left
// "building" become waiting for resources (reason "process_interrupted"), and
// the journeys of every open run are paused with their progress. An open run
// whose journey already holds its ending (an outcome or a cancel cut short
// after its journey write) is completed to match instead. Either way the
// lease a dead builder left on the run goes.
#include <cstddef>
#include <filesystem>

#include "platform/error.hpp"

namespace corvane {

// The number of runs moved out of "building", or a French text: the first
// run that could not be reconciled, once every open run has been handled.
Result<std::size_t> orch_mark_interrupted_runs(const std::filesystem::path& home);

}  // namespace corvane
