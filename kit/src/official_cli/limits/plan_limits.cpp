/*
 * Screens a plan run's configuration and returns the first refusal as text, or success. Scalar
 * fields come first, then the Work Plan, the execution profiles and the policy, whose verdict is
 * the function's own result. The order matters to the code as well: total_timeout is known to be
 * positive by the time it is cast to unsigned.
 */
#include "official_cli/limits/plan_limits.hpp"

#include <limits>

#include "execution_profile/profile.hpp"
#include "official_cli/core/target.hpp"

namespace corvane {

Result<void> validate_plan_run_limits(const PlanRunConfig& config) {
  if (auto id = plan_validate_id(config.run_id); !id) return id;
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined is refused here instead of
  // throwing.
  if (!std::filesystem::is_directory(config.project_path, ec)) {
    return std::unexpected("dossier projet introuvable : " + config.project_path.string());
  }
  if (config.default_max_turns == 0 || config.default_max_turns > kPlanMaxTurns) {
    return std::unexpected("default_max_turns doit être compris entre 1 et " +
                           std::to_string(kPlanMaxTurns));
  }
  for (auto d : {config.total_timeout, config.turn_timeout, config.gate_timeout, config.settle_for,
                 config.poll_interval}) {
    if (d.count() <= 0) return std::unexpected(std::string("les durées doivent être strictement positives"));
  }
  if (config.settle_for >= config.turn_timeout) {
    return std::unexpected(std::string("settle_for doit être inférieur au timeout d'un tour"));
  }
  if (auto faults = workplan_validate(config.plan); !faults.empty()) {
    std::string text = "Work Plan invalide : ";
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (i) text += "; ";
      text += faults[i];
    }
    return std::unexpected(std::move(text));
  }
  const std::uint64_t minutes = config.plan.max_duration_min;
  // Zero means no limit, and a value whose product with 60 would overflow is skipped. Fractions of
  // a second are dropped: with 10 minutes, 600.9 s counts as 600 and passes, 601 s is refused.
  if (minutes != 0 && minutes <= std::numeric_limits<std::uint64_t>::max() / 60) {
    const auto total_secs = std::chrono::duration_cast<std::chrono::seconds>(config.total_timeout).count();
    if (minutes * 60 < static_cast<std::uint64_t>(total_secs)) {
      return std::unexpected(std::string("la durée demandée dépasse la limite du Work Plan"));
    }
  }
  for (const auto& [agent, profile] : config.profiles) {
    if (auto valid = execution_profile_validate(profile); !valid) return valid;
    // Only the map key is normalised; the profile's own agent_id must already be in normal form.
    if (official_cli_agent_name(agent) != profile.agent_id) {
      return std::unexpected(std::string("profil d'exécution associé au mauvais agent"));
    }
  }
  return execution_policy_validate(config.policy);
}

}  // namespace corvane
