/*
 * Closes the gap between the runner and the seal of a bound mission: the stored Operator request
 * is loaded again and compared with what was bound, and the outcome of the Hermes review becomes
 * one journal event plus an answer. A successful review answers whatever the journal answers,
 * while a failed one answers one of two fixed texts even if its event is refused.
 */
#include "orchestration/mission_review.hpp"

#include <system_error>

#include "orchestration/seal.hpp"
#include "orchestration/trace.hpp"
#include "platform/text.hpp"

namespace corvane {

Result<OperatorRequest> orch_reload_bound_request(const std::filesystem::path& home, std::string_view request_id,
                                                  std::string_view request_sha256, std::uint64_t now) {
  // A failed load has its own text, which keeps a missing request apart from one that was changed,
  // released or has expired.
  auto request = operator_request_load(home, request_id);
  if (!request) return std::unexpected(orch_error::kOperatorGone.text());
  if (request->request_sha256 != request_sha256 || request->status != "claimed" ||
      operator_request_is_expired(*request, now))
    return std::unexpected(orch_error::kOperatorExpired.text());
  return *request;
}

Result<void> orch_hermes_reviewed(const OrchMissionEvents& at, bool reused) {
  return reused ? orch_diag_record(at.home, at.run_id, at.project_id, "info", "operator_hermes_contribution_reused",
                                   "running",
                                   "Avis Hermes privé vérifié et réutilisé ; synthèse consolidée localement", false,
                                   false, std::nullopt)
                : orch_diag_record(at.home, at.run_id, at.project_id, "info", "operator_hermes_contribution_recorded",
                                   "running",
                                   "Avis Hermes privé lié à la synthèse exacte ; consolidation locale terminée", false,
                                   false, std::nullopt);
}

std::string orch_hermes_failure(const OrchMissionEvents& at, std::string_view error,
                                const std::filesystem::path& stop_path) {
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent instead of throwing, and
  // the text decides. ASCII lowering is enough: "ANNULÉE" becomes "annulÉe", which still holds
  // "annul".
  if (std::filesystem::exists(stop_path, ec) || ascii_lower(error).find("annul") != std::string::npos) {
    (void)orch_diag_record(at.home, at.run_id, at.project_id, "warning", "operator_hermes_consultation_cancelled",
                           "cancelled", "Consultation Hermes annulée ; aucun reçu final scellé", true, false,
                           std::nullopt);
    return orch_error::kHermesCancelled.text();
  }
  (void)orch_diag_record(at.home, at.run_id, at.project_id, "error", "operator_hermes_consultation_failed", "failed",
                         "Consultation Hermes indisponible ; aucun fallback silencieux", true, true, std::nullopt);
  // The text received only chose the branch; it is neither journalled nor answered here.
  return orch_error::kHermes.text();
}

}  // namespace corvane
