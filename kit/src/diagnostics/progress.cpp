/*
 * Turns progress updates from the mission runner, the pilot loop and the plan orchestrator into
 * diagnostic events, and appends them to the journal. Each update is a variant: a visitor maps the
 * alternative it holds to a Row, and build() combines that row with the run, project and task ids
 * into an event. The diag_*_event functions stop there and touch no file, while the diag_record_*
 * ones pass the event on to the append and return its result. Nothing is kept between calls. Many
 * messages give only counts, turns or fixed text, and say outright that the content was not
 * logged.
 */
#include "diagnostics/progress.hpp"

#include <string>

#include <fmt/format.h>

namespace corvane {
namespace {

// Merges several lambdas into one visitor by inheriting the call operator of each. std::visit then
// picks the handler by type, and an alternative that none of them accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its parameters from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One row of a projection table.
struct Row {
  // Rows are filled by position, so the order of these fields matters to every initializer below.
  // Code and message own their text because some are formatted on the spot.
  std::string_view level;
  std::string code;
  std::string message;
  std::string_view state;
  // May point into the update being visited, so a row must not outlive that update.
  std::optional<std::string_view> agent;
  // Both flags default to false; a row that ends early is neither terminal nor retryable.
  bool terminal = false;
  bool retryable = false;
};

// Common last step for the three sources. The ids, agent and state go through the journal's
// setters, which drop characters an identifier may not hold, so "en cours" would be stored as
// "encours". The deadline is not part of a row and has to be added by the caller.
DiagnosticEvent build(std::string_view component, const Row& row, std::string_view run_id,
                      std::optional<std::string_view> project_id, std::optional<std::string_view> task_id) {
  DiagnosticEvent event = diag_event_new(component, row.level, row.code, row.message);
  event = diag_event_with_run_id(std::move(event), run_id);
  event = diag_event_with_project_id(std::move(event), project_id);
  // Called only when there is a task, since the value is dereferenced; mission and pilot events
  // pass none.
  if (task_id) event = diag_event_with_task_id(std::move(event), *task_id);
  event = diag_event_with_agent(std::move(event), row.agent);
  event = diag_event_with_state(std::move(event), row.state);
  event.terminal = row.terminal;
  event.retryable = row.retryable;
  return event;
}

Row mission_row(const RunnerEvent& update) {
  return std::visit(
      Overloaded{
          [](const RunnerEvent::Phase&) {
            // The phase itself is not read, so every phase change gives the same row.
            return Row{"info", "mission_phase", "phase de mission mise à jour", "running", std::nullopt};
          },
          [](const RunnerEvent::AgentState& s) {
            const std::string_view name = agent_run_state_name(s.state);
            // The state's name serves twice, as the end of the code and as the state. The message
            // starts empty for the switch to fill, so a new state without a case would be logged
            // as "info" with no text.
            Row row{"info", fmt::format("agent_{}", name), "", name, std::string_view(s.agent)};
            switch (s.state) {
              case AgentRunState::Queued: row.message = "contribution préparée"; break;
              case AgentRunState::Injected: row.message = "consigne injectée"; break;
              case AgentRunState::Settled:
                // The one ending here that is not retryable: the contribution is in, so there is
                // nothing to run again.
                row.message = "contribution stabilisée";
                row.terminal = true;
                break;
              case AgentRunState::Timeout:
                row.level = "error";
                // Timeouts and failures take their text from the runner's detail, unlike the other
                // states, which use fixed sentences.
                row.message = s.detail;
                row.terminal = row.retryable = true;
                break;
              case AgentRunState::Cancelled:
                // A cancellation ends the contribution and may be retried like a failure, but it
                // is logged as a warning and not as an error.
                row.level = "warning";
                row.message = "contribution annulée";
                row.terminal = row.retryable = true;
                break;
              case AgentRunState::Failed:
                row.level = "error";
                row.message = s.detail;
                row.terminal = row.retryable = true;
                break;
            }
            return row;
          },
          [](const RunnerEvent::Response& r) {
            // Not terminal, although its state reads "settled": the Settled agent state above is
            // the one that marks the end of a contribution.
            return Row{"info", "agent_response_collected", "contribution collectée ; contenu non journalisé",
                       "settled", std::string_view(r.agent)};
          },
          [](const RunnerEvent::Final&) {
            // The last value sets terminal; retryable keeps its default of false.
            return Row{"info", "synthesis_ready", "synthèse produite ; contenu non journalisé", "completed",
                       std::nullopt, true};
          },
      },
      update.kind);
}

// A gate may have no exit code. It is written as "indisponible" so that it cannot be mistaken for
// a real code such as 0.
std::string exit_text(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("{}", *code) : std::string("indisponible");
}

struct StopRow {
  std::string_view level;
  std::string message;
  bool retryable;
};

// Rates each reason for stopping. The two green endings are not retryable, and neither are the
// firewall and Git boundary stops; timeouts, the turn limit, cancellation and agent or gate errors
// are.
StopRow pilot_stop_row(const PilotStopReason& reason) {
  switch (reason.kind) {
    case PilotStopKind::AlreadyGreen: return {"info", "gate déjà vert", false};
    case PilotStopKind::Green: return {"info", "boucle terminée sur gate vert", false};
    case PilotStopKind::MaxTurns: return {"error", "nombre maximal de tours atteint", true};
    case PilotStopKind::TotalTimeout: return {"error", "durée totale expirée", true};
    case PilotStopKind::Cancelled: return {"warning", "boucle annulée", true};
    case PilotStopKind::Firewall:
      // Only the number of violations is written, never the items themselves. The boundary case
      // below does the same with paths.
      return {"error", fmt::format("pare-feu : {} violation(s) ; contenu non journalisé", reason.items.size()),
              false};
    case PilotStopKind::Boundary:
      return {"error", fmt::format("périmètre Git : {} anomalie(s) ; chemins non journalisés", reason.items.size()),
              false};
    case PilotStopKind::AgentError: return {"error", reason.text, true};
    case PilotStopKind::AgentTimeout: return {"error", "session agent expirée", true};
    case PilotStopKind::GateError: return {"error", reason.text, true};
  }
  // Reached only by a kind outside the cases above; the function still has to return a row, and it
  // rates the stop as an error.
  return {"error", "", true};
}

// Leaves the agent unset in every row, because a pilot update does not provide it here;
// diag_pilot_event fills it in. Stopped is the only update marked terminal, so an agent timeout is
// an error without being the end of the loop.
Row pilot_row(const PilotEvent& update) {
  return std::visit(
      Overloaded{
          [](const PilotEvent::Started&) {
            return Row{"info", "pilot_started", "boucle pilote démarrée", "running"};
          },
          [](const PilotEvent::Gate& g) {
            const bool passed = g.run.passed;
            // A red gate is a warning that can be retried, since the loop may go on. A failure at
            // turn 2 with exit code 1 reads "gate rouge au tour 2 ; code 1 ; sortie non
            // journalisée".
            return Row{passed ? "info" : "warning", passed ? "gate_green" : "gate_red",
                       fmt::format("gate {} au tour {} ; code {} ; sortie non journalisée",
                                   passed ? "vert" : "rouge", g.turn, exit_text(g.run.exit_code)),
                       passed ? "green" : "red", std::nullopt, false, !passed};
          },
          [](const PilotEvent::PromptSent& e) {
            return Row{"info", "pilot_prompt_sent",
                       fmt::format("consigne bornée envoyée au tour {} ; contenu non journalisé", e.turn), "running"};
          },
          [](const PilotEvent::AgentSettled& e) {
            return Row{"info", "pilot_agent_settled", fmt::format("session stabilisée au tour {}", e.turn), "running"};
          },
          [](const PilotEvent::AgentTimeout& e) {
            return Row{"error", "pilot_agent_timeout", fmt::format("attente de session expirée au tour {}", e.turn),
                       "timeout", std::nullopt, false, true};
          },
          [](const PilotEvent::InterruptRequested& e) {
            return Row{"warning", "pilot_agent_interrupt_requested",
                       fmt::format("interruption bornée demandée au tour {}", e.turn), "stopping"};
          },
          [](const PilotEvent::AgentQuiesced& e) {
            return Row{"info", "pilot_agent_quiesced", fmt::format("agent confirmé inactif au tour {}", e.turn),
                       "stopped"};
          },
          [](const PilotEvent::Stopped& s) {
            StopRow stop = pilot_stop_row(s.reason);
            // The code ends with the name of the reason, so each kind of stop can be told apart
            // without reading the message. Moving the message is fine because stop is a local copy
            // and its other fields are left as they were.
            return Row{stop.level, fmt::format("pilot_stopped_{}", s.reason.name()), std::move(stop.message),
                       s.reason.success() ? "green" : "stopped", std::nullopt, true, stop.retryable};
          },
      },
      update.kind);
}

// A pilot update inside a plan task: no turn, no agent, never terminal.
Row plan_pilot_row(const PilotEvent& update) {
  // Uses codes starting with "plan_" so that these rows do not mix with those of a standalone
  // pilot run. Terminal stays false even for Stopped, because the plan itself goes on and
  // PlanFinished closes it.
  return std::visit(
      Overloaded{
          [](const PilotEvent::Started&) {
            return Row{"info", "plan_pilot_started", "boucle de tâche démarrée", "running"};
          },
          [](const PilotEvent::Gate& g) {
            const bool passed = g.run.passed;
            // Shorter than the standalone version: neither turn nor exit code is given, only
            // whether the gate passed, through level, code and state.
            return Row{passed ? "info" : "warning", passed ? "plan_gate_green" : "plan_gate_red",
                       "gate de tâche évalué ; commande et sortie non journalisées", passed ? "green" : "red",
                       std::nullopt, false, !passed};
          },
          [](const PilotEvent::PromptSent&) {
            return Row{"info", "plan_prompt_sent", "consigne de tâche envoyée ; contenu non journalisé", "running"};
          },
          [](const PilotEvent::AgentSettled&) {
            return Row{"info", "plan_agent_settled", "session de tâche stabilisée", "running"};
          },
          [](const PilotEvent::AgentTimeout&) {
            return Row{"error", "plan_agent_timeout", "attente de session expirée", "timeout", std::nullopt, false,
                       true};
          },
          [](const PilotEvent::InterruptRequested&) {
            return Row{"warning", "plan_agent_interrupt_requested", "interruption bornée de l'agent demandée",
                       "stopping"};
          },
          [](const PilotEvent::AgentQuiesced&) {
            return Row{"info", "plan_agent_quiesced", "agent confirmé inactif avant relève", "stopped"};
          },
          [](const PilotEvent::Stopped& s) {
            const bool green = s.reason.success();
            // Coarser than pilot_stop_row: every stop without success is a retryable error here,
            // including a cancellation, which is a warning there, and a firewall stop, which is
            // not retryable there.
            return Row{green ? "info" : "error", "plan_pilot_stopped",
                       fmt::format("boucle de tâche arrêtée : {}", s.reason.name()), green ? "green" : "stopped",
                       std::nullopt, false, !green};
          },
      },
      update.kind);
}

}  // namespace

DiagnosticEvent diag_mission_event(std::string_view run_id, std::string_view project_id,
                                   const RunnerEvent& event) {
  DiagnosticEvent out = build("mission", mission_row(event), run_id, project_id, std::nullopt);
  // Only agent states carry a deadline. For any other alternative get_if returns null and the
  // deadline stays as build() left it.
  if (const auto* s = std::get_if<RunnerEvent::AgentState>(&event.kind)) out.deadline_at = s->deadline_at;
  return out;
}

DiagnosticEvent diag_pilot_event(std::string_view run_id, std::string_view project_id, std::string_view agent,
                                 const PilotEvent& event) {
  Row row = pilot_row(event);
  // Set after the visit, so each pilot event names the agent whatever its kind.
  row.agent = agent;
  return build("pilot", row, run_id, project_id, std::nullopt);
}

DiagnosticEvent diag_plan_event(std::string_view run_id, std::optional<std::string_view> project_id,
                                const OrchestratorEvent& event) {
  // Filled as a side effect by the handlers that capture by reference. It stays empty for
  // PlanStarted and PlanFinished, which concern the whole plan.
  std::optional<std::string_view> task;
  // std::visit needs the same return type from every handler, so each one gives a Row, including
  // the nested pilot update, which goes through plan_pilot_row.
  const Row row = std::visit(
      Overloaded{
          [](const OrchestratorEvent::PlanStarted& e) {
            return Row{"info", "plan_started", e.resumed ? "plan repris" : "plan démarré", "running"};
          },
          [&](const OrchestratorEvent::TaskSkipped& e) {
            task = e.task_id;
            return Row{"info", "plan_task_skipped", e.message, "green"};
          },
          [&](const OrchestratorEvent::TaskStarted& e) {
            task = e.task_id;
            return Row{"info", "plan_task_started",
                       fmt::format("tâche démarrée ; tentative {} ; cible non journalisée", e.attempt), "running",
                       std::string_view(e.agent)};
          },
          [&](const OrchestratorEvent::TaskRouted& e) {
            task = e.task_id;
            return Row{"info", "plan_task_routed", e.explanation, "running", std::string_view(e.agent)};
          },
          [&](const OrchestratorEvent::Failover& e) {
            task = e.task_id;
            // The event is credited to the agent that takes over; the one that gave up appears
            // only in the message, with the reason.
            return Row{"warning", "plan_task_failover",
                       fmt::format("relève après tentative {} : {} ({}) vers {}", e.attempt, e.from_agent, e.reason,
                                   e.to_agent),
                       "running", std::string_view(e.to_agent), false, true};
          },
          [&](const OrchestratorEvent::Pilot& e) {
            task = e.task_id;
            return plan_pilot_row(e.event);
          },
          [&](const OrchestratorEvent::TaskFinished& e) {
            task = e.task_id;
            // On success the detail is ignored. On failure it follows the reason when there is
            // one: reason "r" with detail "d" gives "r : d", and an empty detail leaves just "r".
            return e.success ? Row{"info", "plan_task_succeeded", e.reason, "green"}
                             : Row{"error", "plan_task_failed",
                                   e.detail.empty() ? e.reason : fmt::format("{} : {}", e.reason, e.detail),
                                   "failed", std::nullopt, false, true};
          },
          [](const OrchestratorEvent::PlanFinished& e) {
            std::string message =
                fmt::format("plan terminé : {}/{} tâche(s) vertes", e.completed_tasks, e.total_tasks);
            // Terminal either way, but only an incomplete plan is retryable. Just one branch of
            // the conditional runs, so the message is moved once.
            return e.success ? Row{"info", "plan_completed", std::move(message), "green", std::nullopt, true, false}
                             : Row{"error", "plan_incomplete", std::move(message), "failed", std::nullopt, true, true};
          },
      },
      event.kind);
  // Has to come after the visit, which is what sets task.
  return build("plan", row, run_id, project_id, task);
}

// Hands back the append's result unchanged, so the caller decides what a refused event or a busy
// lease means for the mission. Nothing is retried here.
Result<void> diag_record_mission_event(const std::filesystem::path& home, std::string_view run_id,
                                       std::string_view project_id, const RunnerEvent& event) {
  return diag_append_event(home, diag_mission_event(run_id, project_id, event));
}

Result<void> diag_record_pilot_event(const std::filesystem::path& home, std::string_view run_id,
                                     std::string_view project_id, std::string_view agent, const PilotEvent& event) {
  return diag_append_event(home, diag_pilot_event(run_id, project_id, agent, event));
}

// The project is optional for plans, unlike for missions and pilot runs, and an absent one is
// passed on as absent.
Result<void> diag_record_plan_event(const std::filesystem::path& home, std::string_view run_id,
                                    std::optional<std::string_view> project_id, const OrchestratorEvent& event) {
  return diag_append_event(home, diag_plan_event(run_id, project_id, event));
}

}  // namespace corvane
