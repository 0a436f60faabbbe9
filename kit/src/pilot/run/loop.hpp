#pragma once
// The pilot run loop: one agent's interactive client driven turn after turn
// in its pane until the gates pass or a limit stops it. Prompt, wait for the
// screen to settle, check the worktree, run the gates, then stop or send a
// corrective prompt. Every exit is an outcome, never an error.
//
//   auto live = provider_terminal_check_alive(provider_terminal_new(agent, target));
//   PilotOutcome outcome = pilot_run_loop(request, *live, gates,
//                                         [&](PilotEvent e) { forward(std::move(e)); });
//
// The loop runs on the caller's thread and blocks on pane polls and gate
// processes; the only signal from outside is the request's cancel marker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "pilot/events/pilot_event.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/gates/gates.hpp"
#include "pilot/run/request.hpp"
#include "pilot/worktree/worktree.hpp"
#include "provider/panes/terminal.hpp"

namespace corvane {

// Receives every event of a run, in order, on the loop's thread. May be
// empty. What it throws is dropped: a failing sink never stops a run.
using PilotEventSink = std::function<void(PilotEvent)>;

// The whole run: request check, baseline, initial gate, turns.
PilotOutcome pilot_run_loop(const PilotRequest& request, LivePane& live, const GateSet& gates,
                            const PilotEventSink& sink);

// Run finish: emits Stopped with the reason, then gives the outcome.
PilotOutcome pilot_emit_event(const PilotRequest& request, std::uint32_t turns,
                              std::uint32_t gate_runs, std::optional<GateRun> last_gate,
                              PilotStopReason reason, bool agent_quiesced,
                              const PilotEventSink& sink);

// Turn close after a turn that did not end normally. `pending` is
// "agent_error" with its text or "agent_timeout". Stops the agent with C-c,
// checks the worktree, and gives the run one last gate check; always ends
// the run.
PilotOutcome pilot_close_turn(const PilotRequest& request, LivePane& live, const GateSet& gates,
                              const WorktreeBaseline* baseline,
                              std::chrono::steady_clock::time_point start, std::uint32_t turn,
                              std::uint32_t gate_runs, std::optional<GateRun> last_gate,
                              PilotStopReason pending, const PilotEventSink& sink);

}  // namespace corvane
