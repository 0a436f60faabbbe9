/*
 * Builds the French brief sent to Hermes and turns the consultation that comes back into a
 * contribution tied to one mission by four values: the execution id and the digests of request,
 * task and primary synthesis. The filter cleans the answer, refuses a blank one or one whose
 * evidence shows a crossed boundary, then fills, hashes and validates the record. The binding
 * check later holds a stored record against the same four values. No state is shared, and refusals
 * come back as text.
 */
#include "hermes_operator/advice.hpp"

#include <fmt/format.h>

#include "control/credentials.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "runner/synthesis/prompts.hpp"

namespace corvane {

// Trimming comes before the cut, so outer blanks use up none of the limit: 12001 letters of task
// leave 12000. The digests are printed as given, not computed from the shortened texts.
std::string hermes_operator_brief(std::string_view task, std::string_view primary_synthesis,
                                  std::string_view task_sha256,
                                  std::string_view primary_synthesis_sha256) {
  return fmt::format(
      "ROLE : consultant critique indépendant de la mission Corvane.\n"
      "La réponse sera consolidée par un modèle local ; elle ne constitue ni une exécution ni une "
      "preuve.\n"
      "Mission SHA-256 : {}\n"
      "Synthèse relue SHA-256 : {}\n"
      "\n"
      "MISSION :\n"
      "{}\n"
      "\n"
      "SYNTHÈSE COURANTE À CHALLENGER :\n"
      "{}\n"
      "\n"
      "Réponds avec les oublis, risques, arbitrages et critères de validation les plus utiles.",
      task_sha256, primary_synthesis_sha256,
      truncate_chars(text_trim_ws_view(task), kHermesBriefTaskChars),
      truncate_chars(text_trim_ws_view(primary_synthesis), kHermesBriefSynthesisChars));
}

Result<HermesOperatorContribution> hermes_operator_filter_advice(
    std::string_view execution_id, std::string_view request_sha256, std::string_view task_sha256,
    std::string_view primary_synthesis_sha256, HermesAcpConsultation consultation) {
  // Credential lines go first, whole: the neutralising cuts sentences at every
  // dot, and a webhook's host name holds two.
  auto neutral = runner_neutralize_execution_claims(control_answer_without_credentials(consultation.answer));
  std::string answer = text_trim_ws(neutral.text);
  if (answer.empty()) return std::unexpected(std::string("avis Hermes ACP vide après filtrage"));
  const auto& evidence = consultation.evidence;
  // One observed tool call is enough to refuse, as is flag 1, 4 or 5; an answer that is also blank
  // has already been refused as empty.
  if (evidence.tool_calls_observed != 0 || evidence.strict_flags[1] || evidence.strict_flags[4] ||
      evidence.strict_flags[5]) {
    return std::unexpected(std::string("Hermes ACP a franchi la frontiere de consultation stricte"));
  }
  HermesOperatorContribution c;
  c.execution_id = std::string(execution_id);
  c.request_sha256 = std::string(request_sha256);
  c.task_sha256 = std::string(task_sha256);
  c.primary_synthesis_sha256 = std::string(primary_synthesis_sha256);
  // Hashed before the move below, which leaves the string unspecified.
  c.answer_sha256 = sha256_hex(answer);
  c.answer = std::move(answer);
  c.selected_model_sha256 = sha256_hex(evidence.selected_model);
  c.usage_kind = consultation.usage_kind == HermesAcpUsageKind::measured ? "measured" : "unknown";
  c.prompt_tokens = consultation.prompt_tokens;
  c.generated_tokens = consultation.generated_tokens;
  c.context_cost_class = evidence.context_cost_class;
  c.claims_neutralized = neutral.neutralized;
  c.permission_requests_denied = evidence.permission_requests_denied;
  c.client_method_requests_rejected = evidence.client_method_requests_rejected;
  c.created_at = unix_now_secs();
  // Taken from the record itself, so it comes after the other fields.
  c.contribution_sha256 = hermes_operator_contribution_sha256(c);
  // The validation has the last word: 65537 letters pass the checks above and are refused here.
  if (auto invalid = hermes_operator_validate_contribution(c)) return std::unexpected(std::move(*invalid));
  return c;
}

std::optional<std::string> hermes_operator_check_binding(
    const HermesOperatorContribution& contribution, std::string_view execution_id,
    std::string_view request_sha256, std::string_view task_sha256,
    std::string_view primary_synthesis_sha256) {
  // An invalid record gets the validator's message, before any comparison.
  if (auto invalid = hermes_operator_validate_contribution(contribution)) return invalid;
  // The comparison is exact, so the same digest in upper case counts as another mission; the
  // caller must pass normalised values.
  if (contribution.execution_id != execution_id || contribution.request_sha256 != request_sha256 ||
      contribution.task_sha256 != task_sha256 ||
      contribution.primary_synthesis_sha256 != primary_synthesis_sha256) {
    return "contribution Hermes liée à une autre mission Operator";
  }
  return std::nullopt;
}

}  // namespace corvane
