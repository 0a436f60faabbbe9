#pragma once
// The job of a started pilot run, as the desktop start and the plan
// orchestrator hand it to a worker: the loop, then the run's receipt.
#include <filesystem>

#include "pilot/run/loop.hpp"
#include "platform/error.hpp"

namespace corvane {

struct PilotRecordedRun {
  PilotOutcome outcome;
  Result<std::filesystem::path> receipt;  // a failed write leaves the outcome as it is
};

// Runs `pilot_run_loop`, then writes the receipt under `home`.
PilotRecordedRun pilot_run_recorded(const std::filesystem::path& home, const PilotRequest& request,
                                    LivePane& live, const GateSet& gates,
                                    const PilotEventSink& sink);

}  // namespace corvane
