/*
 * Obtains the Hermes advice for a mission and has the local model merge it with the primary
 * synthesis. A record already on disk is loaded and checked against the mission; otherwise one
 * consultation runs and its filtered answer is stored. Storage comes before consolidation, so a
 * failure of the local model costs no second consultation. At the first error a step returns its
 * text and the later ones do not run.
 */
#include "hermes_operator/consolidate.hpp"

#include <system_error>

#include <fmt/format.h>

#include "hermes_acp/consult.hpp"
#include "hermes_operator/advice.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "runner/synthesis/prompts.hpp"

namespace corvane {

std::string hermes_operator_failure_text(const HermesFailure& failure) {
  return fmt::format("Hermes ACP {}: {}", hermes_state_label(failure.state), failure.message);
}

// Depends on the id alone, so a new attempt for the same execution carries the same 24-character
// nonce.
std::string hermes_operator_run_nonce(std::string_view execution_id) {
  return "hop-" + sha256_hex(execution_id).substr(0, 20);
}

Result<HermesOperatorObtained> hermes_operator_obtain_contribution(
    const HermesOperatorMission& mission, const HermesOperatorConsultant& consultant) {
  const HermesAcpSettings settings = hermes_operator_acp_settings(consultant);
  if (auto invalid = hermes_operator_validate_consultant(consultant)) {
    return std::unexpected(std::move(*invalid));
  }
  // From here on the checked values replace the mission's own: " exec-7 " becomes "exec-7", and an
  // upper-case digest becomes lower case, which the exact binding comparison needs.
  auto execution_id = hermes_operator_check_identifier(mission.execution_id, "execution");
  if (!execution_id) return std::unexpected(execution_id.error());
  auto request_sha256 = hermes_operator_normalize_sha256(mission.request_sha256);
  if (!request_sha256) return std::unexpected(request_sha256.error());
  auto task_sha256 = hermes_operator_normalize_sha256(mission.task_sha256);
  if (!task_sha256) return std::unexpected(task_sha256.error());
  // Trimmed before hashing, so blanks around the synthesis do not make it another mission.
  const auto primary = text_trim_ws_view(mission.primary_synthesis);
  if (primary.empty()) {
    return std::unexpected(std::string("synthese principale vide avant consultation Hermes"));
  }
  const std::string primary_sha256 = sha256_hex(primary);
  const auto path = hermes_operator_contribution_path(mission.home, *execution_id);

  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as an existing record
  // and leads to no new consultation.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto stored = hermes_operator_load_contribution(mission.home, *execution_id);
    // An unreadable record ends the run instead of being replaced; the loader's own message is
    // dropped.
    if (!stored) {
      return std::unexpected(std::string("contribution Hermes Operator existante mais corrompue"));
    }
    if (auto other = hermes_operator_check_binding(*stored, *execution_id, *request_sha256,
                                                   *task_sha256, primary_sha256)) {
      return std::unexpected(std::move(*other));
    }
    return HermesOperatorObtained{std::move(*stored), true};
  }

  const std::string brief = hermes_operator_brief(mission.task, primary, *task_sha256, primary_sha256);
  auto consultation =
      hermes_acp_consult(settings, brief, hermes_operator_run_nonce(*execution_id),
                         std::chrono::seconds(consultant.timeout_seconds), mission.stop_file);
  if (!consultation) return std::unexpected(hermes_operator_failure_text(consultation.error()));
  auto contribution = hermes_operator_filter_advice(*execution_id, *request_sha256, *task_sha256,
                                                    primary_sha256, std::move(*consultation));
  if (!contribution) return std::unexpected(contribution.error());
  if (auto stored = hermes_operator_store_contribution(mission.home, *contribution); !stored) {
    return std::unexpected(stored.error());
  }
  return HermesOperatorObtained{std::move(*contribution), false};
}

Result<HermesOperatorOutcome> hermes_operator_consolidate_with_advice(
    const HermesOperatorMission& mission, const HermesOperatorConsultant& consultant,
    std::string_view synthesizer, std::chrono::nanoseconds consolidation_limit) {
  auto obtained = hermes_operator_obtain_contribution(mission, consultant);
  if (!obtained) return std::unexpected(obtained.error());
  // The primary synthesis goes first and the advice second, and the prompt keeps that order.
  const ConsolidationSource sources[] = {
      {std::string(kHermesPrimarySource), mission.primary_synthesis},
      {std::string(kHermesConsultantProvider), obtained->contribution.answer},
  };
  auto synthesis = runner_consolidate_synthesis(synthesizer, mission.task, sources,
                                                consolidation_limit, mission.stop_file);
  if (!synthesis) return std::unexpected(synthesis.error());
  // The contribution is moved out only now that the consolidation has read its answer.
  return HermesOperatorOutcome{std::move(obtained->contribution), std::move(*synthesis),
                               obtained->reused};
}

}  // namespace corvane
