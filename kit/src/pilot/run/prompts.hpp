#pragma once
// What the pilot types into the agent's client each turn, and the write
// passport check every prompt passes before it leaves. The texts are fixed
// byte for byte: clients, tests and people reading transcripts rely on them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/gates/gates.hpp"
#include "pilot/run/request.hpp"

namespace corvane {

// Each begins with a line break.
inline constexpr std::string_view kPilotImplementationConstraint =
    "\nCONTRAINTE require_agent_run : meme si un gate generique parait deja vert, execute "
    "reellement ton role (implementation / revue / validation). Produis ou corrige des artefacts "
    "dans les chemins autorises ; ne te contente pas d'observer ni de declarer already_green.";
inline constexpr std::string_view kPilotReviewConstraint =
    "\nCONTRAINTE require_agent_run : Relis les fichiers courants et recherche les regressions. "
    "Examine les criteres meme si un gate initial est vert. Si aucun defaut n'est constate, aucune "
    "modification n'est requise : termine avec les controles examines et leurs limites. Ne reecris "
    "pas du code correct pour prouver ton activite et n'invente pas un test execute.";
inline constexpr std::string_view kPilotDeliveryGateNote =
    "\nCe critere est un controle interne execute par le moteur Corvane apres ton tour. Ce n'est "
    "pas une commande shell. Ne cherche pas de serveur MCP pour le lancer. Tu peux faire des "
    "controles locaux bornes sans modifier les criteres ; termine ton tour pour que Corvane "
    "execute son banc externe et transmette les echecs eventuels.";

// The whole prompt of turn 1: folder, objective, allowed paths, criterion,
// then the role constraint (with require_agent_run) and the delivery gate
// note (when the criterion is a delivery gate command).
std::string pilot_require_agent_run_constraint(const PilotRequest& request);

// The prompt of turn `turn` after a red gate: the gate, its code and its
// bounded diagnostic.
std::string pilot_gate_failure_prompt(const PilotRequest& request, std::uint32_t turn,
                                      const GateRun& last_gate);

// The passport's violations for this prompt now, in the foundation's order;
// empty when the prompt may leave.
std::vector<std::string> pilot_check_write_passport(const PilotRequest& request,
                                                    std::string_view prompt);
// The same at a given Unix time in whole seconds.
std::vector<std::string> pilot_check_write_passport_at(const PilotRequest& request,
                                                       std::string_view prompt,
                                                       std::uint64_t now_secs);

// How long a run's passport outlasts its time budget. The budget only starts
// with the first gate check, after the caller's session checks and the
// worktree baseline (bounded tmux and git runs), and whole seconds round
// down; without this margin a run still inside its budget could meet an
// expired passport and stop as "firewall".
inline constexpr std::uint64_t kPilotPassportMarginSecs = 300;

// `now_secs` plus the budget rounded up to whole seconds plus the margin,
// saturating, in decimal: the expiry to give the passport of a run.
std::string pilot_passport_expires_at(std::uint64_t now_secs,
                                      std::chrono::nanoseconds total_timeout);

}  // namespace corvane
