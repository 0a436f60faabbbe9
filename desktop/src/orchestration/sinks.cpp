/*
 * Turns engine events into page payloads with French messages, one entry point for each event
 * family. Runner, pilot and plan events go to the diagnostic journal first, with the result
 * discarded, and then std::visit picks the lambda for the event's kind; cooperation events go
 * straight to the page. State lives in the sink passed in: a shared slot for the final synthesis,
 * a shared atomic count of gate runs, or a plain count of green tasks. Both counts are updated
 * before the payload is filled, so an event already includes itself. Pilot events nested in a plan
 * reuse the plan's payload with their own wording.
 */
#include "orchestration/sinks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diagnostics/progress.hpp"
#include "lib/page_events.hpp"
#include "orchestration/plan_outcome.hpp"

namespace corvane {
namespace {

// Merges several lambdas into one callable, from which std::visit chooses by the alternative's
// type. None of the lambdas passed to it here is generic, so a new event alternative that no
// lambda accepts is a compile error, not a silently ignored event.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Firewall and boundary stops join their item lists: items "a" and "b" read "a · b" for the first
// and "a, b" after the prefix for the second. An empty firewall list gives an empty message. Agent
// and gate errors pass on the reason's own text.
std::string stop_message(const PilotStopReason& reason) {
  switch (reason.kind) {
    case PilotStopKind::AlreadyGreen: return "Le gate était déjà vert.";
    case PilotStopKind::Green: return "Le gate est vert.";
    case PilotStopKind::MaxTurns: return "Limite de tours atteinte.";
    case PilotStopKind::TotalTimeout: return "Durée totale atteinte.";
    case PilotStopKind::Cancelled: return "Arrêt demandé.";
    case PilotStopKind::Firewall: return fmt::format("{}", fmt::join(reason.items, " · "));
    case PilotStopKind::Boundary:
      return fmt::format("Modification hors contrat : {}", fmt::join(reason.items, ", "));
    case PilotStopKind::AgentError: return reason.text;
    case PilotStopKind::AgentTimeout: return "Le panneau ne s'est pas stabilisé.";
    case PilotStopKind::GateError: return reason.text;
  }
  // Reached when kind matches no case above; without it the function could run off its end.
  return reason.text;
}

std::string gate_message(const GateRun& run) {
  // Expiry is tested before the verdict, so a timed-out run reads as expired whatever its passed
  // flag or exit code holds.
  if (run.timed_out) return "Gate expiré";
  if (run.passed) return "Gate vert";
  // A run may have no exit code, and reading an empty optional is undefined, so a word stands in
  // for the number. Exit code 2 gives "Gate rouge · code 2".
  return fmt::format("Gate rouge · code {}", run.exit_code ? std::to_string(*run.exit_code) : "indisponible");
}

}  // namespace

// The sink is const and may serve several threads at once: the only sink state written here is the
// slot behind the shared pointer, and that goes through its mutex.
void orch_emit_runner_event(const OrchRunnerSink& sink, const RunnerEvent& event) {
  (void)diag_record_mission_event(sink.home, sink.run_id, sink.project_id, event);
  std::visit(Overloaded{
                 [](const RunnerEvent::Phase& e) { emit_orch_phase(e.text); },
                 [](const RunnerEvent::AgentState& e) {
                   emit_orch_agent_state(
                       {e.agent, std::string(agent_run_state_name(e.state)), e.deadline_at, e.detail});
                 },
                 [](const RunnerEvent::Response& e) { emit_orch_response({e.agent, e.text}); },
                 [&](const RunnerEvent::Final& e) {
                   // The slot may be absent. Each final overwrites the one before, so the last one
                   // stored is what remains. Storing does not depend on the display test below:
                   // with hermes_requested set no page event follows, and the slot carries the
                   // text back to the mission run.
                   if (sink.final_synthesis) {
                     (void)sink.final_synthesis->with([&](std::optional<std::string>& held) { held = e.text; },
                                                      "synthèse finale indisponible");
                   }
                   if (!sink.hermes_requested) emit_orch_final(e.text);
                 },
             },
             event.kind);
}

// Takes no sink, so nothing is journalled or counted on this path.
void coop_emit_event(const CoopEvent& event) {
  std::visit(Overloaded{
                 [](const CoopEvent::Phase& e) { emit_coop_phase(e.text); },
                 [](const CoopEvent::Dispatch& e) { emit_coop_dispatch(e.entries); },
                 [](const CoopEvent::Draft& e) { emit_coop_draft(e.contribution); },
                 [](const CoopEvent::Critique& e) { emit_coop_critique(e.contribution); },
                 [](const CoopEvent::Final& e) { emit_coop_final(e.text); },
             },
             event.kind);
}

void pilot_emit_panel_event(const PilotPanelSink& sink, const PilotEvent& event) {
  (void)diag_record_pilot_event(sink.home, sink.run_id, sink.project_id, sink.agent, event);
  // Counted before the payload loads the total, so the first gate event is sent with 1, not 0.
  // Copies of the sink share the counter through its pointer, which must not be null.
  if (std::holds_alternative<PilotEvent::Gate>(event.kind)) sink.gate_runs->fetch_add(1);
  PilotEventPayload payload{sink.run_id, "", 0, "running", "", sink.gate_runs->load()};
  auto step = [&](std::string_view kind, std::uint32_t turn, std::string_view status, std::string message) {
    payload.kind = kind;
    payload.turn = turn;
    payload.status = status;
    payload.message = std::move(message);
  };
  std::visit(Overloaded{
                 [&](const PilotEvent::Started&) { step("started", 0, "running", "Boucle démarrée"); },
                 [&](const PilotEvent::Gate& e) {
                   step("gate", e.turn, e.run.passed ? "green" : "red", gate_message(e.run));
                 },
                 [&](const PilotEvent::PromptSent& e) { step("dispatch", e.turn, "running", "Consigne envoyée"); },
                 [&](const PilotEvent::AgentSettled& e) { step("settled", e.turn, "running", "Panneau stabilisé"); },
                 [&](const PilotEvent::AgentTimeout& e) {
                   step("timeout", e.turn, "blocked", "Attente du panneau expirée");
                 },
                 [&](const PilotEvent::InterruptRequested& e) {
                   step("interrupt_requested", e.turn, "running", "Arrêt du panneau demandé");
                 },
                 [&](const PilotEvent::AgentQuiesced& e) {
                   step("quiesced", e.turn, "running", "Panneau confirmé inactif");
                 },
                 [&](const PilotEvent::Stopped& e) {
                   // A stop is reported as turn 0, like the start; its colour comes from
                   // success(), its wording from the stop kind.
                   step("stopped", 0, e.reason.success() ? "green" : "stopped", stop_message(e.reason));
                 },
             },
             event.kind);
  emit_pilot_event(payload);
}

namespace {

// Says what the settled build will say: resumable only when its outcome
// waits for resources.
std::string plan_finished_message(const OrchestratorEvent::PlanFinished& e) {
  if (e.success) return "Plan entièrement vert";
  // The cancel test comes before the waiting test, so a cancelled plan is not announced as
  // resumable. Any other failure falls through to the blocked message.
  if (plan_reason_is_cancel(e.reason)) return "Plan arrêté, aucune reprise";
  if (plan_waiting_reason(std::nullopt, e.reason)) return "Plan suspendu, reprise disponible";
  return "Plan bloqué, intervention requise";
}

// Fills only kind, status and message; the caller sets the task id and the counts. The loop's
// start and stop have their own kinds, apart from the plan's "started" and "finished". The stop
// stays "running" because the task's verdict arrives with TaskFinished.
void plan_pilot_step(OrchestratorEventPayload& p, const PilotEvent& event) {
  auto step = [&](std::string_view kind, std::string_view status, std::string message) {
    p.kind = kind;
    p.status = status;
    p.message = std::move(message);
  };
  std::visit(Overloaded{
                 [&](const PilotEvent::Started&) { step("pilot_started", "running", "Boucle démarrée"); },
                 [&](const PilotEvent::Gate& e) {
                   const std::string_view status = e.run.passed ? "green" : "red";
                   if (e.run.timed_out) {
                     step("gate", status, "Gate expiré · " + e.run.command);
                   } else if (e.run.passed) {
                     step("gate", status, "Gate vert · " + e.run.command + " · code 0");
                   } else {
                     step("gate", status,
                          fmt::format("Gate rouge · {} · code {}", e.run.command,
                                      e.run.exit_code ? std::to_string(*e.run.exit_code) : "inconnu"));
                   }
                 },
                 [&](const PilotEvent::PromptSent& e) {
                   // Turn 1 carries the goal; any other turn is announced as a correction.
                   step("dispatch", "running", e.turn == 1 ? "Objectif envoyé" : "Correction envoyée");
                 },
                 [&](const PilotEvent::AgentSettled&) { step("settled", "running", "Panneau stabilisé"); },
                 [&](const PilotEvent::AgentTimeout&) { step("timeout", "blocked", "Attente expirée"); },
                 [&](const PilotEvent::InterruptRequested&) {
                   step("interrupt_requested", "running", "Arrêt du panneau demandé");
                 },
                 [&](const PilotEvent::AgentQuiesced&) {
                   step("quiesced", "running", "Panneau confirmé inactif");
                 },
                 [&](const PilotEvent::Stopped&) { step("pilot_stopped", "running", "Boucle terminée"); },
             },
             event.kind);
}

}  // namespace

void orch_emit_plan_event(PlanEventSink& sink, const OrchestratorEvent& event) {
  // The view borrows the sink's string, which outlives this call; nothing is copied.
  const std::optional<std::string_view> project =
      sink.project ? std::optional<std::string_view>(*sink.project) : std::nullopt;
  (void)diag_record_plan_event(sink.home, sink.run_id, project, event);
  using E = OrchestratorEvent;
  // std::get throws on the wrong alternative, so the type is tested before success is read. One
  // task skipped and one finished green give 2; a failed task then leaves it at 2.
  if (std::holds_alternative<E::TaskSkipped>(event.kind) ||
      (std::holds_alternative<E::TaskFinished>(event.kind) && std::get<E::TaskFinished>(event.kind).success))
    ++sink.plan_event_counter;
  OrchestratorEventPayload p;
  p.run_id = sink.run_id;
  p.completed_tasks = sink.plan_event_counter;
  p.total_tasks = sink.plan_tasks;
  auto set = [&](std::string_view kind, std::string_view status, std::string message) {
    p.kind = kind;
    p.status = status;
    p.message = std::move(message);
  };
  std::visit(Overloaded{
                 [&](const E::PlanStarted& e) {
                   // The engine's total replaces the sink's plan_tasks for this event only; the
                   // task events that follow use the sink's value again.
                   p.total_tasks = e.total_tasks;
                   set("started", "running", sink.resumed ? "Reprise du plan" : "Plan démarré");
                 },
                 [&](const E::TaskSkipped& e) {
                   p.task_id = e.task_id;
                   set("skipped", "green", e.message);
                 },
                 [&](const E::TaskStarted& e) {
                   p.task_id = e.task_id;
                   p.agent = e.agent;
                   set("task_started", "running", fmt::format("{} · tentative {}", e.agent, e.attempt));
                 },
                 [&](const E::TaskRouted& e) {
                   p.task_id = e.task_id;
                   p.agent = e.agent;
                   set("routed", "running", fmt::format("{} → {} · {}", e.declared_agent, e.agent, e.explanation));
                 },
                 [&](const E::Failover& e) {
                   p.task_id = e.task_id;
                   // The page shows the agent taking over; the one being replaced appears only in
                   // the message.
                   p.agent = e.to_agent;
                   set("failover", "running",
                       fmt::format("Relève après tentative {} · {} ({}) → {}", e.attempt, e.from_agent, e.reason,
                                   e.to_agent));
                 },
                 [&](const E::Pilot& e) {
                   p.task_id = e.task_id;
                   plan_pilot_step(p, e.event);
                 },
                 [&](const E::TaskFinished& e) {
                   p.task_id = e.task_id;
                   set("task_finished", e.success ? "green" : "blocked",
                       e.detail.empty() ? e.reason : fmt::format("{} · {}", e.reason, e.detail));
                 },
                 [&](const E::PlanFinished& e) {
                   // The engine's closing figures override the running counter in the payload; the
                   // counter itself is left as it was.
                   p.completed_tasks = e.completed_tasks;
                   p.total_tasks = e.total_tasks;
                   set("finished", e.success ? "green" : "blocked", plan_finished_message(e));
                 },
             },
             event.kind);
  emit_orchestrator_event(p);
}

}  // namespace corvane
