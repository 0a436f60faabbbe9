/*
 * Drives an agent in a terminal pane, turn by turn, until the gates pass or a limit, breach, error
 * or cancellation ends the run. The gates are checked once before the first prompt; after that
 * each settled turn is followed by a worktree check and a gate check, and a failed gate's output
 * feeds the next prompt. A turn that times out or errors goes to pilot_close_turn, which
 * interrupts the agent before judging its work. Both paths end in pilot_emit_event, so a run
 * reports one Stopped event matching the outcome returned.
 */
#include "pilot/run/loop.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "control/control.hpp"
#include "pilot/gates/screening.hpp"
#include "pilot/run/prompts.hpp"
#include "pilot/tmux/tmux.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = PilotStopKind;

void emit(const PilotEventSink& sink, PilotEvent::Kind event) {
  if (!sink) return;
  try {
    sink(PilotEvent{std::move(event)});
  } catch (...) {
    // The sink is the caller's; its failure is not the run's.
  }
}

// The limit of one gate check: the gate's own, cut to the run's time left
// (zero when none is left).
std::chrono::nanoseconds gate_limit(const PilotRequest& request,
                                    std::optional<std::chrono::nanoseconds> time_left) {
  // With a gate timeout of 300 s and 120 s of the run left, the check gets 120 s.
  return time_left ? std::min(request.gate_timeout, *time_left) : std::chrono::nanoseconds{0};
}

// Changes the run must not have made: nothing, or the reason to stop.
std::optional<PilotStopReason> boundary_breach(const WorktreeBaseline& baseline) {
  auto changes = pilot_worktree_changes(baseline);
  // When the comparison itself fails, the run stops as if a breach had been found: unknown changes
  // are not accepted.
  if (!changes) return pilot_stop_with_items(Kind::Boundary, {changes.error()});
  if (!changes->empty()) return pilot_stop_with_items(Kind::Boundary, std::move(*changes));
  return std::nullopt;
}

}  // namespace

// The event gets a copy of the reason, because the original is moved into the outcome afterwards.
// Emitting cannot throw out of here, so the outcome is returned even when the sink fails.
PilotOutcome pilot_emit_event(const PilotRequest& request, std::uint32_t turns,
                              std::uint32_t gate_runs, std::optional<GateRun> last_gate,
                              PilotStopReason reason, bool agent_quiesced,
                              const PilotEventSink& sink) {
  emit(sink, PilotEvent::Stopped{reason});
  PilotOutcome outcome;
  outcome.run_id = request.run_id;
  outcome.reason = std::move(reason);
  outcome.last_gate = std::move(last_gate);
  outcome.turns = turns;
  outcome.gate_runs = gate_runs;
  outcome.agent_quiesced = agent_quiesced;
  return outcome;
}

// Ends a run whose turn did not settle. `pending` is the reason that brought it here, and it
// stands unless something stronger is found: an unconfirmed interrupt, a cancellation, a breach, a
// gate error or work that proves green. The interrupt must come first, since files still being
// changed by the agent would make the later checks meaningless. `baseline` is null when the
// boundary check is off.
PilotOutcome pilot_close_turn(const PilotRequest& request, LivePane& live, const GateSet& gates,
                              const WorktreeBaseline* baseline, Clock::time_point start,
                              std::uint32_t turn, std::uint32_t gate_runs,
                              std::optional<GateRun> last_gate, PilotStopReason pending,
                              const PilotEventSink& sink) {
  // Captures by reference, so it reports the gate count and last gate as they stand when called.
  // It moves last_gate out, so it may run only once.
  auto finish = [&](PilotStopReason reason, bool quiesced) {
    return pilot_emit_event(request, turn, gate_runs, std::move(last_gate), std::move(reason),
                            quiesced, sink);
  };

  emit(sink, PilotEvent::InterruptRequested{turn});
  if (auto stopped = provider_terminal_interrupt(live, request.settle_for, request.poll_interval);
      !stopped) {
    return finish(pilot_stop_with_text(Kind::AgentError, "arrêt de l'agent non confirmé après " +
                                                             std::string(pending.name()) + " : " +
                                                             stopped.error()),
                  false);
  }
  emit(sink, PilotEvent::AgentQuiesced{turn});

  // A cancellation seen by now replaces the pending reason, and no gate is run for it.
  if (pilot_cancel_requested(request.cancel_marker)) return finish(pilot_stop(Kind::Cancelled), false);

  bool area_changed = false;
  if (baseline) {
    if (auto breach = boundary_breach(*baseline)) return finish(std::move(*breach), false);
    // Separate from the breach check above: this asks whether the agent changed anything where it
    // was allowed to, which the green decision below relies on.
    auto changed = pilot_allowed_area_changed(*baseline);
    if (!changed) return finish(pilot_stop_with_items(Kind::Boundary, {changed.error()}), false);
    area_changed = *changed;
  }

  const auto time_left = pilot_time_left(start, request.total_timeout);
  // With no time left for a gate check, the original reason stands.
  if (!time_left) return finish(std::move(pending), true);

  // The cancel marker is not consulted on a failed check here: the agent is
  // already stopped and the run ends either way.
  auto run = pilot_run_gates(gates, gate_limit(request, time_left), request.cancel_marker);
  if (!run) return finish(pilot_stop_with_text(Kind::GateError, run.error()), false);

  // Must be read before last_gate is overwritten with the new result.
  const bool was_green = last_gate && last_gate->passed;
  ++gate_runs;
  emit(sink, PilotEvent::Gate{*run, turn});
  last_gate = std::move(*run);

  // A client that itself cancelled the turn or refused a request did not do
  // the work, whatever the gate says; nor did one that left green gates
  // green without touching the allowed paths.
  const bool client_refused =
      pending.kind == Kind::AgentError && pending.text.starts_with("provider_terminal:");
  // Gates that were red and now pass make a late turn green. Gates that were already green need a
  // change in the allowed area as well; without a baseline area_changed stays false, so the
  // pending reason is kept.
  if (last_gate->passed && !client_refused && (!was_green || area_changed)) {
    return finish(pilot_stop(Kind::Green), false);
  }
  return finish(std::move(pending), true);
}

PilotOutcome pilot_run_loop(const PilotRequest& request, LivePane& live, const GateSet& gates,
                            const PilotEventSink& sink) {
  std::uint32_t gate_runs = 0;
  std::optional<GateRun> last_gate;
  // Copies last_gate instead of moving it. The quiesced flag defaults to false and is passed only
  // where the agent is known to be idle.
  auto finish = [&](std::uint32_t turns, PilotStopReason reason, bool quiesced = false) {
    return pilot_emit_event(request, turns, gate_runs, last_gate, std::move(reason), quiesced, sink);
  };

  // Comes before the Started event, so a refused request emits Stopped alone, with zero turns and
  // zero gate runs.
  if (auto ok = pilot_validate_request(request); !ok) {
    return finish(0, pilot_stop_with_text(Kind::GateError, ok.error()));
  }

  std::optional<WorktreeBaseline> baseline;
  if (request.boundary_check) {
    // Taken before the first gate check, so that changes made by the gate commands themselves are
    // noticed too.
    auto taken = pilot_worktree_baseline(request.project, request.contract.allowed_paths);
    if (!taken) return finish(0, pilot_stop_with_items(Kind::Boundary, {taken.error()}));
    baseline = std::move(*taken);
  }

  emit(sink, PilotEvent::Started{request.run_id});
  // The total timeout counts from here; validating the request and taking the baseline are not
  // charged to it.
  const auto start = Clock::now();

  auto initial = pilot_run_gates(gates, gate_limit(request, pilot_time_left(start, request.total_timeout)),
                                 request.cancel_marker);
  // A cancelled check also comes back as an error, so the marker is looked at first to report it
  // as Cancelled.
  if (!initial) {
    if (pilot_cancel_requested(request.cancel_marker)) return finish(0, pilot_stop(Kind::Cancelled));
    return finish(0, pilot_stop_with_text(Kind::GateError, initial.error()));
  }
  gate_runs = 1;
  emit(sink, PilotEvent::Gate{*initial, 0});
  last_gate = std::move(*initial);

  if (baseline) {
    if (auto breach = boundary_breach(*baseline)) return finish(0, std::move(*breach));
  }
  // With require_agent_run set, the loop goes on to prompt the agent even though the gates already
  // pass.
  if (last_gate->passed && !request.require_agent_run) return finish(0, pilot_stop(Kind::AlreadyGreen));

  for (std::uint32_t turn = 1; turn <= request.max_turns; ++turn) {
    // Until the prompt has been sent, a stop reports only the turns before this one: a
    // cancellation at the top of turn 3 counts 2.
    const std::uint32_t before = turn - 1;
    if (pilot_cancel_requested(request.cancel_marker)) return finish(before, pilot_stop(Kind::Cancelled));
    const auto turn_left = pilot_time_left(start, request.total_timeout);
    if (!turn_left) return finish(before, pilot_stop(Kind::TotalTimeout));

    std::string prompt;
    if (turn == 1) {
      prompt = pilot_require_agent_run_constraint(request);
    } else {
      // A gate that printed a secret or a bypass attempt is not echoed back
      // into the agent's client.
      auto refusals = pilot_objective_refusals(control_classify_text(last_gate->output));
      if (!refusals.empty()) {
        return finish(before, pilot_stop_with_items(Kind::Firewall, std::move(refusals)));
      }
      // The last gate is a failed one here, because a pass after any turn returns Green.
      prompt = pilot_gate_failure_prompt(request, turn, *last_gate);
    }

    // Applies to first and later prompts alike, and has to stay ahead of the submission: text
    // already sent cannot be withdrawn.
    if (auto violations = pilot_check_write_passport(request, prompt); !violations.empty()) {
      return finish(before, pilot_stop_with_items(Kind::Firewall, std::move(violations)));
    }

    // A failed submission still leads to an interrupt, and only a confirmed one marks the agent as
    // quiesced. The turn is not counted.
    if (auto sent = provider_terminal_submit(live, prompt); !sent) {
      emit(sink, PilotEvent::InterruptRequested{turn});
      const bool confirmed =
          provider_terminal_interrupt(live, request.settle_for, request.poll_interval).has_value();
      if (confirmed) emit(sink, PilotEvent::AgentQuiesced{turn});
      return finish(before, pilot_stop_with_text(Kind::AgentError, sent.error()), confirmed);
    }
    emit(sink, PilotEvent::PromptSent{turn});

    // The wait is cut to the run's time left: a 600 s turn timeout with 45 s remaining waits 45 s.
    // Running out that way is still reported as TimedOut, and pilot_close_turn then measures the
    // time again.
    auto ended = provider_terminal_wait_turn_end(live, std::min(request.turn_timeout, *turn_left),
                                                 request.settle_for, request.poll_interval,
                                                 request.cancel_marker);
    if (!ended) {
      return pilot_close_turn(request, live, gates, baseline ? &*baseline : nullptr, start, turn,
                              gate_runs, std::move(last_gate),
                              pilot_stop_with_text(Kind::AgentError, ended.error()), sink);
    }
    switch (*ended) {
      case TurnEnd::TimedOut:
        emit(sink, PilotEvent::AgentTimeout{turn});
        return pilot_close_turn(request, live, gates, baseline ? &*baseline : nullptr, start, turn,
                                gate_runs, std::move(last_gate), pilot_stop(Kind::AgentTimeout), sink);
      // Returns without an interrupt, so the outcome does not claim that the agent is quiesced.
      case TurnEnd::Cancelled:
        return finish(turn, pilot_stop(Kind::Cancelled));
      case TurnEnd::Settled:
        emit(sink, PilotEvent::AgentSettled{turn});
        break;
    }

    if (baseline) {
      if (auto breach = boundary_breach(*baseline)) return finish(turn, std::move(*breach));
    }
    // Measured again because the turn has used up part of what turn_left held.
    const auto gate_left = pilot_time_left(start, request.total_timeout);
    if (!gate_left) return finish(turn, pilot_stop(Kind::TotalTimeout));

    auto run = pilot_run_gates(gates, gate_limit(request, gate_left), request.cancel_marker);
    if (!run) {
      if (pilot_cancel_requested(request.cancel_marker)) return finish(turn, pilot_stop(Kind::Cancelled));
      return finish(turn, pilot_stop_with_text(Kind::GateError, run.error()));
    }
    ++gate_runs;
    emit(sink, PilotEvent::Gate{*run, turn});
    last_gate = std::move(*run);
    if (last_gate->passed) return finish(turn, pilot_stop(Kind::Green));
    // Stops here instead of at the loop condition. With max_turns at 2, a failed gate after turn 1
    // leads to a new prompt, and one after turn 2 ends the run with the agent settled.
    if (turn == request.max_turns) return finish(request.max_turns, pilot_stop(Kind::MaxTurns), true);
  }
  // Not reached: a valid request has at least one turn, and its last turn
  // always stops the run.
  return finish(request.max_turns, pilot_stop(Kind::MaxTurns), true);
}

}  // namespace corvane
