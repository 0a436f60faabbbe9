/*
 * Answers yes-or-no questions about an execution: whether it is over, whether a supervisor still
 * looks after it, and whether its error is worth retrying. The answers depend only on the
 * arguments, including the clock value the caller passes in. The supervisor checks share one
 * heartbeat rule, and the retry checks share two tables of text fragments in which the permanent
 * one has the last word.
 */
#include "operator_execution/checks.hpp"

#include <array>
#include <string>

#include "continuity/operations.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Never retried, whatever else the reason holds.
constexpr std::array<std::string_view, 23> kPermanentMarkers = {
    "boundary",
    "lecture seule violee",
    "pare-feu",
    "firewall",
    "empreinte",
    "modifiee depuis le go",
    "contrat projet modifie",
    "hors autorisation",
    "plan de construction invalide",
    "synthese finale indisponible",
    "project_not_configured",
    "project_profile_invalid",
    "not_git_repository",
    "write_scope_missing",
    "objective_gate_missing",
    "unknown_agent",
    "duplicate_agent",
    "two_cloud_agents_required",
    "unknown_intent",
    "demande operator expiree",
    "execution operator expiree",
    "client_attention_required",
    "review_independence_unavailable",
};

// Matching is by byte on lower-cased text, so entries must be lower case, and a word that occurs
// with and without its accent needs both spellings, as the two forms of "delai" show.
constexpr std::array<std::string_view, 25> kTransientMarkers = {
    "timeout",
    "d\xc3\xa9lai",
    "delai",
    "n'a pas termin\xc3\xa9",
    "n'a pas confirme son arr\xc3\xaat",
    "interromp",
    "indisponible",
    "can't find pane",
    "session",
    "quota",
    "engine_busy",
    "resources_unavailable",
    "agent_not_consult_ready",
    "agent_not_write_ready",
    "agent_approval_dialog",
    "agent_quota_dialog",
    "agent_trust_dialog",
    "agent_authentication",
    "agent_worker_ambiguous",
    "agent_target_ambiguous",
    "agent_managed_worker_required",
    "agent_manual_session_required",
    "cloud_session_probe_unavailable",
    "local_synthesizer_not_ready",
    "no_ready_agent",
};

// Finds a marker anywhere, even inside a longer word, so a short new entry can match more than
// intended.
template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// Needs both a lease and a heartbeat. The age must be strictly below the bound, and a heartbeat
// later than now counts as age 0, hence alive, instead of wrapping to a huge age.
bool heartbeat_alive(const OperatorExecution& e, std::uint64_t now) {
  if (!e.supervisor_lease_id || !e.supervisor_heartbeat_at) return false;
  return saturating_sub_u64(now, *e.supervisor_heartbeat_at) < kOperatorHeartbeatBoundSecs;
}

}  // namespace

// Paused and cancelling are not terminal: such an execution can still change.
bool operator_execution_is_terminal(const OperatorExecution& e) {
  namespace st = operator_execution_status;
  return e.status == st::failed || e.status == st::succeeded || e.status == st::cancelled;
}

bool operator_execution_waiting_supervised(const OperatorExecution& e, std::uint64_t now) {
  return e.status == operator_execution_status::paused && e.stage == kOperatorStageWaitingResources &&
         heartbeat_alive(e, now);
}

bool operator_execution_supervisor_live(const OperatorExecution& e, std::uint64_t now) {
  return !operator_execution_is_terminal(e) && heartbeat_alive(e, now);
}

// An execution without a reason is not retryable.
bool operator_execution_reason_retry_class(const OperatorExecution& e) {
  return e.reason && operator_error_retry_class(*e.reason);
}

bool operator_error_retry_class(std::string_view text) {
  const std::string copy = ascii_lower(text_trim_ws_view(text));
  // Must come before the other tests because the tables overlap: "synthese finale indisponible" is
  // permanent, yet it also contains the transient marker "indisponible". Text matching nothing at
  // all ends as not retryable.
  if (holds_any(copy, kPermanentMarkers)) return false;
  if (stop_reason_is_resumable(copy)) return true;
  return holds_any(copy, kTransientMarkers);
}

}  // namespace corvane
