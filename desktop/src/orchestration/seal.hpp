#pragma once
// A mission's end: its coded errors, the classification of a runner failure,
// and the seal of a finished consultation (its journey, the registry entry,
// the page's receipt).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/build_go.hpp"
#include "orchestration/sinks.hpp"
#include "pilot/worktree/worktree.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct ActiveOperatorConsultation;

// Code, message and advice joined by " · ".
std::string orch_coded_error(std::string_view code, std::string_view message, std::string_view advice);

// The coded errors of a mission run.
struct OrchError {
  std::string_view code;
  std::string_view message;
  std::string_view advice;
  std::string text() const { return orch_coded_error(code, message, advice); }
};
namespace orch_error {
inline constexpr OrchError kOperatorBindingLost{"ORCH-OPERATOR-BINDING",
    "La consultation Operator n'est plus liée à la demande autorisée.",
    "Prépare puis autorise de nouveau la demande exacte."};
inline constexpr OrchError kOperatorDrift{"ORCH-OPERATOR-BINDING",
    "La mission, le projet, l'équipe ou une session diffère de la demande Operator autorisée.",
    "Ferme la lane puis autorise de nouveau la demande exacte."};
inline constexpr OrchError kProject{"ORCH-PROJECT", "Le projet sélectionné n'est pas accessible.",
    "Rafraîchis le registre puis relance le préflight."};
inline constexpr OrchError kReadonlyBoundary{"ORCH-READONLY-BOUNDARY",
    "La frontière Git de consultation n'est pas disponible dans ce projet.",
    "Prépare un worktree Git accessible ; seuls les modèles locaux peuvent consulter sans Git."};
inline constexpr OrchError kGitCheck{"ORCH-GIT-CHECK", "Le contrôle final de lecture seule a échoué.",
    "Inspecte le diagnostic local avant de relancer."};
inline constexpr OrchError kBoundary{"ORCH-BOUNDARY", "Une mutation Git a été détectée pendant la consultation.",
    "Inspecte le dépôt puis restaure ou accepte les changements manuellement."};
inline constexpr OrchError kCancelled{"ORCH-CANCELLED", "La consultation a été annulée.",
    "Tu peux la relancer quand l'équipe est prête."};
inline constexpr OrchError kCliAuth{"ORCH-CLI-AUTH", "Une CLI officielle exige une authentification.",
    "Vérifie la connexion dans le client officiel puis relance la consultation."};
inline constexpr OrchError kCli{"ORCH-CLI", "Une CLI officielle est indisponible ou a échoué.",
    "Vérifie son installation et son quota ; consulte Diagnostics puis relance."};
inline constexpr OrchError kRun{"ORCH-RUN", "La consultation n'a pas abouti.",
    "Ouvre Diagnostics pour la cause bornée puis relance le préflight."};
inline constexpr OrchError kNoSynthesis{"ORCH-NO-SYNTHESIS", "La consultation n'a produit aucune synthèse finale.",
    "Vérifie les contributions puis relance la mission."};
inline constexpr OrchError kOperatorGone{"ORCH-OPERATOR-EXPIRED",
    "La demande Operator n'existe plus au moment du scellement.", "Prépare puis autorise une nouvelle demande."};
inline constexpr OrchError kOperatorExpired{"ORCH-OPERATOR-EXPIRED",
    "La demande Operator a été annulée ou a expiré avant le scellement.",
    "Aucun Journey n'a été créé ; prépare une nouvelle demande."};
inline constexpr OrchError kHermesCancelled{"ORCH-CANCELLED", "La consultation Hermes a été annulée.",
    "Tu peux relancer la mission quand le provider est prêt."};
inline constexpr OrchError kHermes{"ORCH-HERMES", "L'avis Hermes demandé n'a pas pu être obtenu et consolidé.",
    "Ouvre Diagnostics puis relance la même demande ; aucun fallback n'a été utilisé."};
inline constexpr OrchError kCancelledBeforeSeal{"ORCH-CANCELLED", "La consultation a été annulée avant son scellement.",
    "Tu peux la relancer quand l'équipe est prête."};
}  // namespace orch_error

// The two errors naming an agent (trimmed, ASCII-lower-cased).
std::string orch_cli_target_error(std::string_view agent);
std::string orch_session_error(std::string_view agent);
// The journey store's failure at sealing.
std::string orch_receipt_error(std::string_view store_error);

// A runner failure as a coded error: a stop or "annul" first, then the word
// "cli" standing alone (with "authentification" or not), else ORCH-RUN.
std::string orch_classify_failure(std::string_view error, bool stop_requested);

// The mission's reading of its ended runner worker. `worker` is the worker's
// answer (a task that died without one already reads "worker Ruvezidoz
// interrompu : ..."). The read-only boundary, when a baseline was taken, is
// checked first, so a mutation wins over any runner error; then the worker's
// error, classified with the stop file as it stands now; then the slot. Errors
// are journalled under component "mission". Answers the final synthesis.
struct OrchRunnerEnd {
  std::filesystem::path home;
  std::string run_id;
  std::string project_id;
  std::filesystem::path stop_path;
  const WorktreeBaseline* baseline = nullptr;
};
Result<std::string> orch_after_runner(const OrchRunnerEnd& end, const Result<void>& worker,
                                      FinalSynthesisSlot& final_synthesis);

// Whether a target, trimmed, names an official client.
bool team_has_official_cli_target(const std::vector<TeamBinding>& targets);

// The page's receipt of a sealed consultation.
struct ConsultationSeal {
  std::string consultation_id;
  std::string consultation_run_id;
  std::string project_id;
  std::string task_sha256;
  std::string spec_sha256;
  std::string team_sha256;
  std::string intent;
  std::optional<std::string> operator_request_id;
  bool hermes_consultant_applied = false;
  std::string spec;
  std::uint64_t expires_at = 0;
};
// The keys in their fixed order.
Json consultation_seal_json(const ConsultationSeal& seal);

using SealPair = std::pair<SealedConsultation, ConsultationSeal>;
SealPair orch_build_consultation_seal(std::string_view run_id, std::string_view project_id, std::string_view task,
                                      std::string_view synthesis, std::string_view team_sha256,
                                      const ActiveOperatorConsultation* binding, std::uint64_t sealed_at);
void orch_force_consult_only(SealPair& pair);

// Everything the sealing needs of the mission.
struct MissionSealInput {
  std::string run_id;
  std::string project_id;  // trimmed
  std::string task;
  std::string synthesis;
  std::string team_sha256;
  const ActiveOperatorConsultation* binding = nullptr;
  bool official_cli_team = false;
  std::filesystem::path stop_file;
};
// Seals a finished consultation: a stop first cancels; then the journey, the
// registry entry (replacing the previous one) and the sealed event.
Result<ConsultationSeal> orch_seal_mission(const std::filesystem::path& home, const MissionSealInput& input);

}  // namespace corvane
