/*
 * Prepares a replacement worker, in a tmux session of its own, for a construction that is waiting
 * on resources. relief_profile_prepare passes the continuity record, the execution policy, the
 * grant and the ready workers through a chain of gates, and touches tmux only once they have let
 * the proposal through. The other functions feed it the ready profiles, the permission behind a
 * proposal and the session name. That name depends only on the project and the target profile, so
 * a later call finds the session an earlier one opened and spends no second transition.
 */
#include "orchestration/relief.hpp"

#include <chrono>
#include <set>

#include "autonomy/operations.hpp"
#include "diagnostics/journal.hpp"
#include "execution_profile/policy.hpp"
#include "execution_profile/profile.hpp"
#include "official_cli/core/target.hpp"
#include "orchestration/recovery.hpp"
#include "pilot/panes/discovery.hpp"
#include "pilot/panes/fable_probe.hpp"
#include "pilot/panes/worker.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

constexpr std::size_t kProjectPartMax = 24;
constexpr auto kReliefConfirmLimit = std::chrono::seconds(15);

}  // namespace

// Keep and WaitForReset leave the switch through break and share the error return, so a caller
// that must stay silent for them has to filter them out first, as relief_profile_prepare does with
// requires_confirmation.
Result<AutonomyPermissionKind> permission_for_action(ProfileTransitionAction action) {
  switch (action) {
    case ProfileTransitionAction::LowerEffort: return AutonomyPermissionKind::auto_mode_switch;
    case ProfileTransitionAction::SwitchModel: return AutonomyPermissionKind::auto_model_switch;
    case ProfileTransitionAction::SwitchAgent: return AutonomyPermissionKind::auto_agent_failover;
    case ProfileTransitionAction::SwitchLocal: return AutonomyPermissionKind::auto_local_fallback;
    case ProfileTransitionAction::Keep:
    case ProfileTransitionAction::WaitForReset: break;
  }
  return std::unexpected(std::string("aucune transition de profil à préparer"));
}

// With project id "my.app/v2" and agent "a1" the name starts "corvane-a1-profile-myappv2-". The
// hash suffix separates two profiles of the same agent in one project.
std::string relief_session_name(std::string_view project_id, const ExecutionProfile& target) {
  std::string project;
  for (const char c : project_id) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    // The limit counts kept characters only: dropped ones use up none of the 24.
    if (kept && project.size() < kProjectPartMax) project += c;
  }
  return "corvane-" + target.agent_id + "-profile-" + project + "-" +
         sha256_hex(execution_profile_label(target)).substr(0, 10);
}

// An empty vector is a success, meaning no ready worker; errors are kept for a missing project or
// a failed pane listing.
Result<std::vector<ExecutionProfile>> relief_ready_profiles(const std::filesystem::path& home,
                                                            const ContinuityState& state) {
  auto look = ready_worker_look(home, state);
  if (!look.project) return std::unexpected(std::string("projet de reprise introuvable"));
  if (!look.panes) return std::unexpected(look.panes.error());
  std::vector<ExecutionProfile> out;
  for (auto& pane : *look.panes) out.push_back(std::move(pane.profile));
  return out;
}

Result<bool> relief_profile_prepare(const std::filesystem::path& home, const ContinuityState& state) {
  // Read once, so the retry check, the grant check and the consumption all judge the same instant.
  const std::uint64_t now = unix_now_secs();
  // A retry due exactly now passes; with max_retries 3, a retry_count of 3 does not.
  if (state.status != ContinuityStatus::WaitingResources || now < state.next_retry_at ||
      state.retry_count >= state.max_retries)
    return false;

  auto policy = execution_policy_load(home);
  if (!policy) return std::unexpected(policy.error());
  if (policy->mode_change != kModeAdapterConfirmed) return false;
  auto policy_sha = execution_policy_sha256(*policy);
  if (!policy_sha) return std::unexpected(policy_sha.error());
  // The grant is checked against the hash held in the record, so the policy that makes the
  // proposal must be that same one.
  if (*policy_sha != state.execution_policy_sha256) return false;

  // A missing or non-matching grant is a quiet false; a valid grant that excludes this switch or
  // agent is an error further down.
  const auto grant = autonomy_load_grant(home, state.project_id);
  if (!grant) return false;
  if (!autonomy_grant_allows(*grant, state.project_id, state.run_id, state.execution_policy_sha256, now))
    return false;

  auto profiles = relief_ready_profiles(home, state);
  if (!profiles) return std::unexpected(profiles.error());
  const ExecutionProfile* constrained = recovery_constrained_profile(*profiles);
  if (constrained == nullptr) return false;
  const std::set<std::string> allowed(state.required_agents.begin(), state.required_agents.end());
  const ProfileTransition proposal =
      plan_profile_transition(*constrained, *profiles, *policy, allowed, "hard", "implementer");
  if (!proposal.requires_confirmation) return false;

  auto permission = permission_for_action(proposal.action);
  if (!permission) return std::unexpected(permission.error());
  if (!proposal.target) return std::unexpected(std::string("profil de relève absent"));
  const ExecutionProfile& target = *proposal.target;
  if (target.provider_id == "local") return false;
  // The earlier grant check covered the run; this one covers the particular switch and the agent
  // it leads to.
  if (!autonomy_grant_permits(*grant, *permission, target.agent_id))
    return std::unexpected(std::string("profil de relève hors consentement autonome"));

  // The client is resolved before any session opens, so a missing one costs neither a session nor
  // the consent.
  const auto command = official_cli_command_for_agent(target.agent_id);
  if (!command) return std::unexpected(std::string("aucun adaptateur officiel pour ce profil de relève"));
  const auto client_path = wsl_which(*command);
  if (!client_path)
    return std::unexpected("client " + *command + " non installé dans l'environnement de travail");

  const auto project = projects_find(home, state.project_id);
  if (!project) return std::unexpected(std::string("projet de reprise introuvable"));
  const std::string session = relief_session_name(state.project_id, target);
  auto panes = tmux_list_panes();
  if (!panes) return std::unexpected(panes.error());
  // A session already open under this name skips both the opening and the consumption, and goes
  // straight to the probe.
  auto pane = find_session_pane(*panes, session);
  if (!pane) {
    // The consent is spent only on a session that did open.
    auto opened = tmux_open_worker_session(session, target.agent_id, *client_path, project->local_path,
                                           target.model_id, target.mode_id);
    if (!opened) return std::unexpected(opened.error());
    auto consumed = autonomy_consume_transition(home, state.project_id, state.run_id, state.execution_policy_sha256,
                                                now, *permission, target.agent_id);
    if (!consumed) {
      tmux_kill_session(session);
      return std::unexpected(consumed.error());
    }
    pane = std::move(*opened);
  }

  // Runs for a found session as well as a new one. On failure the session stays open, and a later
  // call that gets this far probes it again.
  auto probe = pilot_probe_fable_profile(pane->target, target.agent_id, target.model_id, target.mode_id,
                                         kReliefConfirmLimit);
  if (!probe) return std::unexpected(probe.error());
  if (!probe->write_ready || !probe->managed_worker)
    return std::unexpected(std::string("profil confirmé mais worker d'écriture non prêt"));

  // The journal entry is best effort: its result is dropped, and the confirmed worker counts even
  // if the event is not written.
  DiagnosticEvent event = diag_event_new("continuity", "info", "autonomous_profile_confirmed",
                                         "Le client officiel a confirmé le profil de relève autorisé.");
  event = diag_event_with_run_id(std::move(event), state.run_id);
  event = diag_event_with_project_id(std::move(event), state.project_id);
  event = diag_event_with_agent(std::move(event), target.agent_id);
  event = diag_event_with_state(std::move(event), "ready");
  (void)diag_append_event(home, std::move(event));
  return true;
}

}  // namespace corvane
