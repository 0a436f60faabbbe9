/*
 * Connects an agent to a tmux pane and decides whether a whole team can start a consultation. A
 * ProviderTerminal is only a pair of names; the liveness check turns it into a LivePane, the
 * handle that submitting, waiting and interrupting then work on. The team check walks the agents
 * in order, sending cloud agents either down the official client route or the pane route, where
 * liveness is tested before readiness. Failures keep their own text until the team check wraps
 * them in a category.
 */
#include "provider/panes/terminal.hpp"

#include <set>

#include "agent_catalog/catalog.hpp"
#include "pilot/panes/screen.hpp"

namespace corvane {
namespace {

// A state name missing from this list falls through to Failed, so a new probe state that should
// read otherwise needs its own line here.
OfficialCliErrorKind status_of(std::string_view state) {
  if (state == "ready" || state == "manual") return OfficialCliErrorKind::Ready;
  if (state == "busy") return OfficialCliErrorKind::Busy;
  if (state == "approval_dialog") return OfficialCliErrorKind::ApprovalDialog;
  if (state == "quota_dialog") return OfficialCliErrorKind::UsageLimit;
  if (state == "authentication") return OfficialCliErrorKind::Authentication;
  return OfficialCliErrorKind::Failed;
}

std::unexpected<TeamTargetError> refuse(ErrorKind category, std::string message) {
  return std::unexpected(TeamTargetError{category, std::move(message)});
}

}  // namespace

ProviderTerminal provider_terminal_new(std::string_view agent, std::string_view target) {
  return ProviderTerminal{std::string(agent), std::string(target)};
}

CliResult<ProviderReadiness> provider_terminal_check_ready(const ProviderTerminal& terminal, bool build) {
  (void)build;
  // The probe takes the target first and the agent second, the reverse of provider_terminal_new;
  // both are strings, so a swap would still compile.
  auto probe = pilot_probe_pane(terminal.target, terminal.agent);
  if (!probe) return std::unexpected(cli_error(probe.error()));
  // Both readiness flags come straight from the probe and are not derived from the status, so test
  // the flag you need.
  return ProviderReadiness{probe->reason, probe->consultation_ready, probe->write_ready, status_of(probe->state)};
}

Result<LivePane> provider_terminal_check_alive(const ProviderTerminal& terminal) {
  auto pane = tmux_pane_is_dead(terminal.target);
  if (!pane) return std::unexpected(pane.error());
  // Emptied so that a new handle starts with no earlier screen to compare against.
  pane->last_screen.clear();
  return LivePane{std::move(*pane), terminal.agent, std::nullopt};
}

Result<void> provider_terminal_submit(LivePane& live, std::string_view prompt) {
  return tmux_submit_prompt(live.pane, prompt);
}

// The three durations share one type: keep the order limit, settle, poll, since the compiler will
// not catch a swap.
Result<TurnEnd> provider_terminal_wait_turn_end(const LivePane& live, std::chrono::nanoseconds time_limit,
                                                std::chrono::nanoseconds settle,
                                                std::chrono::nanoseconds poll_interval,
                                                const std::optional<std::filesystem::path>& cancel_marker) {
  return pilot_wait_turn_end(live.pane, time_limit, settle, poll_interval, cancel_marker);
}

Result<void> provider_terminal_interrupt(const LivePane& live, std::chrono::nanoseconds settle,
                                         std::chrono::nanoseconds poll_interval) {
  return tmux_interrupt_ctrl_c(live.pane, live.agent, settle, poll_interval);
}

std::expected<void, TeamTargetError> provider_resolve_team_targets(const std::vector<std::string>& team,
                                                                   const ConsultationOptions& options) {
  // Panes already taken by earlier agents of this team; agents on the official client route never
  // enter it.
  std::set<std::string> claimed;
  for (const auto& agent : team) {
    const auto entry = agent_catalog_find(agent);
    if (!entry) return refuse(ErrorKind::InvalidInput, "agent inconnu : " + agent);
    if (entry->kind != AgentKind::Cloud || !options.strict) continue;

    const auto binding = options.target_bindings.find(agent);
    if (runner_agent_uses_official_cli(options, agent)) {
      // Only a binding that carries the official prefix is compared; a missing one, or one without
      // the prefix, passes this test.
      if (binding != options.target_bindings.end() && binding->second.starts_with(kOfficialCliTargetPrefix) &&
          binding->second != normalize_agent_id(agent)) {
        return refuse(ErrorKind::InvalidInput, "la cible CLI ne correspond pas a l'agent selectionne");
      }
      if (!official_cli_resolve_target(agent)) {
        return refuse(ErrorKind::NotConnected, agent + " : CLI indisponible ou quota bloque ; aucune substitution");
      }
      // The error_code overload makes a failed lookup return false instead of throwing, so it ends
      // in the same refusal as a missing folder.
      std::error_code ec;
      if (!options.project_dir || !std::filesystem::is_directory(*options.project_dir, ec)) {
        return refuse(ErrorKind::NotFound, "dossier projet de consultation CLI indisponible");
      }
      continue;
    }

    if (binding == options.target_bindings.end()) {
      return refuse(ErrorKind::NotConnected,
                    agent + " n'est raccordé à aucun panneau tmux ; ouvre sa session officielle puis sélectionne-la");
    }
    // insert reports false when the pane is already claimed. The same agent listed twice with a
    // pane binding is refused here too.
    if (!claimed.insert(binding->second).second) {
      return refuse(ErrorKind::InvalidInput, "un même panneau tmux ne peut pas représenter deux agents");
    }
    const ProviderTerminal terminal = provider_terminal_new(agent, binding->second);
    // The live handle is dropped at once: only the success or the error text matters at this
    // stage.
    if (auto alive = provider_terminal_check_alive(terminal); !alive) {
      return refuse(ErrorKind::Other, alive.error());
    }
    auto ready = provider_terminal_check_ready(terminal, false);
    if (!ready) return refuse(ErrorKind::Other, ready.error().message);
    if (!ready->consultation_ready) {
      return refuse(ErrorKind::WouldBlock,
                    "session " + agent + " non injectable au dernier préflight : " + ready->detail);
    }
  }
  return {};
}

}  // namespace corvane
