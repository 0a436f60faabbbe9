/*
 * Builds the text the agent receives, for the first turn and for each corrective turn, and puts a
 * prompt through the passport check. Everything comes from the request, plus the last gate run for
 * a correction. Times go to the control layer as decimal seconds, the same form in which the
 * expiry is produced here.
 */
#include "pilot/run/prompts.hpp"

#include <limits>

#include <fmt/format.h>

#include "control/control.hpp"
#include "pilot/gate/gate_command.hpp"
#include "platform/clock.hpp"
#include "platform/saturating.hpp"

namespace corvane {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string pilot_require_agent_run_constraint(const PilotRequest& request) {
  std::string prompt = fmt::format("[CORVANE PILOT {} · tour 1/{}", request.run_id, request.max_turns);
  prompt += "]\nDossier de travail obligatoire : ";
  prompt += request.project.string();
  prompt += "\nObjectif borné : ";
  prompt += request.contract.objective;
  prompt += "\nChemins modifiables uniquement : ";
  prompt += join(request.contract.allowed_paths, ", ");
  prompt += "\nCritère objectif : ";
  prompt += request.contract.criterion;
  prompt += "\nTravaille uniquement dans le projet déjà ouvert. Termine ce tour quand le critère peut passer.";
  // Reviewer and validator roles get the review wording; any other role falls through to the
  // implementation one.
  if (request.require_agent_run) {
    const bool reviews = request.passport.role == "reviewer" || request.passport.role == "validator";
    prompt += reviews ? kPilotReviewConstraint : kPilotImplementationConstraint;
  }
  if (delivery_parse_gate_command(request.contract.criterion)) prompt += kPilotDeliveryGateNote;
  return prompt;
}

// Leaves out the objective and the list of allowed paths, so it only makes sense in a session that
// already received the first prompt.
std::string pilot_gate_failure_prompt(const PilotRequest& request, std::uint32_t turn,
                                      const GateRun& last_gate) {
  std::string prompt =
      fmt::format("[CORVANE PILOT {} · tour {}/{}", request.run_id, turn, request.max_turns);
  prompt +=
      "]\nLe gate objectif reste rouge. Corrige uniquement la cause observable dans les chemins "
      "autorisés.\nGate : ";
  prompt += last_gate.command;
  prompt += "\nCode : ";
  // A run without an exit code prints "indisponible"; if it also timed out, the line reads "Code :
  // indisponible (timeout)".
  prompt += last_gate.exit_code ? std::to_string(*last_gate.exit_code) : std::string("indisponible");
  if (last_gate.timed_out) prompt += " (timeout)";
  prompt += "\nDiagnostic borné :\n";
  prompt += pilot_bound_gate_diagnostic(last_gate.output);
  return prompt;
}

// Takes the time as a parameter, so a result can be reproduced for a fixed moment.
std::vector<std::string> pilot_check_write_passport_at(const PilotRequest& request,
                                                       std::string_view prompt,
                                                       std::uint64_t now_secs) {
  return control_check_passport(request.contract, request.passport, std::to_string(now_secs), prompt);
}

std::vector<std::string> pilot_check_write_passport(const PilotRequest& request,
                                                    std::string_view prompt) {
  return pilot_check_write_passport_at(request, prompt, unix_now_secs());
}

std::string pilot_passport_expires_at(std::uint64_t now_secs,
                                      std::chrono::nanoseconds total_timeout) {
  std::uint64_t budget_secs = 0;
  // A zero or negative budget adds nothing; cast to unsigned, a negative one would become
  // enormous.
  if (total_timeout.count() > 0) {
    const auto ns = static_cast<std::uint64_t>(total_timeout.count());
    // Rounds up so the passport never expires before the budget: 1.5 s counts as 2, exactly 4 s
    // stays 4.
    budget_secs = ns / 1'000'000'000u + (ns % 1'000'000'000u != 0 ? 1 : 0);
  }
  return std::to_string(
      saturating_add_u64(saturating_add_u64(now_secs, budget_secs), kPilotPassportMarginSecs));
}

}  // namespace corvane
