/*
 * Builds stop reasons and decides whether a run request may start. Validation goes from the run id
 * to the project folder, the contract's texts and paths, the turn count and the durations, and
 * returns at the first failure. The order matters twice: it fixes which message the caller sees,
 * and later checks rely on earlier ones having passed.
 */
#include "pilot/run/request.hpp"

#include <system_error>

#include <fmt/format.h>

#include "pilot/worktree/worktree.hpp"
#include "platform/text.hpp"

namespace corvane {

PilotStopReason pilot_stop(PilotStopKind kind) {
  PilotStopReason reason;
  reason.kind = kind;
  return reason;
}

PilotStopReason pilot_stop_with_text(PilotStopKind kind, std::string text) {
  PilotStopReason reason = pilot_stop(kind);
  reason.text = std::move(text);
  return reason;
}

PilotStopReason pilot_stop_with_items(PilotStopKind kind, std::vector<std::string> items) {
  PilotStopReason reason = pilot_stop(kind);
  reason.items = std::move(items);
  return reason;
}

bool pilot_run_id_is_valid(std::string_view run_id) {
  if (run_id.empty()) return false;
  // Only ASCII is admitted, so any byte of a multi-byte character refuses.
  for (unsigned char c : run_id) {
    // Explicit ranges keep the answer independent of the locale, which isalnum would not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> pilot_validate_request(const PilotRequest& request) {
  auto refuse = [](std::string text) -> Result<void> { return std::unexpected(std::move(text)); };

  if (!pilot_run_id_is_valid(request.run_id)) return refuse("identifiant de run invalide");

  // With an error code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(request.project, ec)) {
    return refuse("dossier projet introuvable : " + request.project.string());
  }
  if (text_trim_ws(request.contract.objective).empty()) return refuse("objectif vide");
  if (request.contract.allowed_paths.empty()) return refuse("aucun chemin autorisé");
  for (const auto& path : request.contract.allowed_paths) {
    if (auto ok = pilot_validate_allowed_path(path); !ok) return refuse(ok.error());
  }
  if (request.max_turns == 0 || request.max_turns > kPilotMaxTurns) {
    return refuse(fmt::format("max_turns doit être compris entre 1 et {}", kPilotMaxTurns));
  }
  const std::chrono::nanoseconds zero{0};
  if (request.total_timeout <= zero || request.turn_timeout <= zero ||
      request.gate_timeout <= zero || request.settle_for <= zero ||
      request.poll_interval <= zero) {
    return refuse("les durées doivent être strictement positives");
  }
  // A screen must stay unchanged for settle_for to end a turn, so at equality the turn's own
  // timeout would leave no room for it.
  if (request.settle_for >= request.turn_timeout) {
    return refuse("settle_for doit être inférieur au timeout d'un tour");
  }
  // The total is known to be positive here, so the unsigned cast cannot wrap. The fraction is
  // dropped: 600.5 s needs a contract of 600 s, while 599 is refused.
  const auto total_whole_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(request.total_timeout).count());
  if (request.contract.max_duration_secs == 0 ||
      request.contract.max_duration_secs < total_whole_secs) {
    return refuse("la durée du pilote dépasse le contrat");
  }
  return {};
}

}  // namespace corvane
