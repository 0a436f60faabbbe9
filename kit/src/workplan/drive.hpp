#pragma once
// The drive of one attempt of one plan task through the terminal pilot: with
// a worker launch, a tmux session of its own where the official client runs
// with the task's model and effort (closed again before the attempt returns,
// whatever happens); then the pane's readiness and liveness, the gate check
// and the pilot loop.
#include <string_view>

#include "pilot/run/loop.hpp"
#include "pilot/run/request.hpp"
#include "workplan/route.hpp"

namespace corvane {

// Prefix of every failure to bring up a worker's client.
inline constexpr std::string_view kWorkerLaunchRefused = "lancement profilé refusé : ";

// Never fails: a failure before the loop is an outcome of its own
// ("agent_error", or "gate_error" for a refused gate) with the request's run
// id, no turn, no gate run and a quiesced writer, so the next candidate may
// take the task over. The sink gets the loop's events on this thread.
PilotOutcome orch_run_task_pilot(const TaskDispatch& dispatch, const PilotEventSink& sink);

}  // namespace corvane
