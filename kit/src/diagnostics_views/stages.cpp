/*
 * Turns a journal event code into French text for the operator: the stage that the code marks in a
 * run, or the diagnosis of a failure. Constant tables hold the wording and the two public
 * functions search them. A stage is found in two hops, from code to row index and from index to
 * row, so several codes can share one stage. A failure is found in one hop, with the general
 * incident classifier as fallback. The lookups are independent: "operator_claim_blocked" is in
 * both, "operator_claim_failed" only among the failures.
 */
#include "diagnostics_views/stages.hpp"

namespace corvane {
namespace {

// One step on a run's road with its wording. The views point at string literals, so they stay
// valid for the life of the program.
struct StageRow {
  // Tells how far along the road a stage lies, but does not identify it: the declined and revoked
  // requests share 22, two build stages share 180 and two completions share 200. Code that
  // compares ranks must expect ties.
  std::uint16_t rank;
  // The name that other rows use in next_stage. It is usually not the journal code: "agent_queued"
  // and "mission_phase" both lead to "agents_started".
  std::string_view stage;
  std::string_view label;
  // Worded for a run that has got this far and no further, so it mostly says what is still
  // awaited. It reads wrongly for a stage the run has already passed.
  std::string_view cause;
  std::string_view action;
  // The step expected after this one, which may lie behind it: "operator_binding_rejected" at rank
  // 95 points back to "request_prepared" at 10, and "session_rejected" at 105 to
  // "preflight_started" at 70. It is empty where nothing more is expected, as after a declined
  // request or a completed journey. Code that follows these names must cope with loops and with a
  // name that has no row.
  std::optional<std::string_view> next_stage;
  // Set exactly when next_stage is set. The text belongs to this row and can differ from the
  // target's own label: "authorization_requested" is "Confirmation native ouverte" in its own row
  // but "Autorisation humaine demandée" as the step after the first row.
  std::optional<std::string_view> next_label;
};

// Links a journal code to a stage, so the wording is stated once however many codes lead to it.
struct StageCode {
  std::string_view code;
  // Zero-based position in kStages, not a rank: 13 selects the row with rank 95. Inserting,
  // removing or moving a row shifts the positions behind it, and the entries here must then be
  // renumbered, or codes would report a neighbouring stage.
  std::size_t row;
};

// The diagnosis for one exact code. Its members are views too, so handing it out by value copies
// no text.
struct FailureRow {
  std::string_view code;
  IncidentClassification classification;
};

// The road of a run, in ascending rank. "build_running" is only ever an
// expected next stage.
constexpr StageRow kStages[] = {
    {10, "request_prepared", "Demande préparée",
     "La demande existe, mais aucune action du cockpit n'a encore atteint le backend d'autorisation.",
     "Afficher la mission puis déclencher son autorisation depuis le cockpit.",
     "authorization_requested", "Autorisation humaine demandée"},
    {20, "authorization_requested", "Confirmation native ouverte",
     "La confirmation native attend une décision humaine.",
     "Autoriser ou annuler explicitement la demande affichée.",
     "lane_armed", "Lane one-shot armée"},
    {21, "authorization_cancelled", "Autorisation annulée",
     "La dernière autorisation native a été annulée ; aucun agent n'a été lancé.",
     "Relire la mission puis demander une nouvelle autorisation si elle est correcte.",
     "authorization_requested", "Nouvelle autorisation humaine"},
    {22, "request_declined", "Demande refusée",
     "La demande a été refusée avant toute exécution.",
     "Aucune reprise automatique ; préparer une nouvelle demande si nécessaire.",
     std::nullopt, std::nullopt},
    {22, "request_revoked", "Demande révoquée",
     "La demande a été révoquée avant toute prise en charge.",
     "Préparer une nouvelle demande si la mission reste nécessaire.",
     std::nullopt, std::nullopt},
    {30, "lane_armed", "Lane one-shot armée",
     "La lane est armée, mais la demande n'a pas encore été prise en charge.",
     "Vérifier le poll desktop et l'éligibilité des sessions exactes.",
     "request_claimed", "Demande prise en charge"},
    {35, "claim_blocked", "Prise en charge bloquée",
     "La lane est armée, mais l'état courant du cockpit interdit encore la prise en charge.",
     "Libérer l'action active ou recharger le registre ; aucun agent n'a été lancé.",
     "claim_started", "Préflight Operator"},
    {40, "claim_started", "Préflight Operator",
     "Le préflight Operator vérifie les sessions et le projet.",
     "Inspecter les sessions si aucune prise en charge ne suit.",
     "request_claimed", "Demande prise en charge"},
    {50, "request_claimed", "Demande prise en charge",
     "La demande est liée au desktop, mais le préflight Ruvezidoz n'a pas encore démarré.",
     "Vérifier la transmission de la mission prise en charge vers Ruvezidoz.",
     "ui_submit", "Préflight Ruvezidoz"},
    {60, "ui_submit", "Clic reçu",
     "Le backend a reçu le clic, mais le préflight n'a pas encore commencé.",
     "Vérifier le rafraîchissement des sessions dans le frontend.",
     "preflight_started", "Préflight démarré"},
    {70, "preflight_started", "Préflight démarré",
     "Le préflight a commencé et attend l'inventaire des sessions.",
     "Vérifier tmux, WSL et les clients officiels si cette étape ne progresse pas.",
     "sessions_resolved", "Sessions résolues"},
    {80, "sessions_resolved", "Sessions résolues",
     "Les sessions sont prêtes, mais l'appel de consultation n'a pas atteint le moteur.",
     "Vérifier l'appel de la commande run_orch par le shell desktop et ses paramètres de corrélation.",
     "backend_received", "Mission reçue par le moteur"},
    {90, "backend_received", "Mission reçue par le moteur",
     "Le moteur a reçu la mission et vérifie le projet.",
     "Vérifier le profil projet et la conversion du chemin hôte/WSL.",
     "project_ready", "Projet résolu"},
    {95, "operator_binding_rejected", "Liaison Operator refusée",
     "La mission, l'équipe ou une session ne correspond plus à la capacité one-shot autorisée.",
     "Préparer une nouvelle demande après avoir figé la mission et les sessions exactes.",
     "request_prepared", "Nouvelle demande exacte"},
    {100, "project_ready", "Projet résolu",
     "Le projet est accessible, mais toutes les sessions exactes ne sont pas encore validées.",
     "Inspecter la première session refusée et son état officiel.",
     "sessions_validated", "Sessions validées"},
    {105, "session_rejected", "Session refusée",
     "Une session sélectionnée n'est plus prête ou ne correspond pas au projet exact.",
     "Raccorder la session au projet, puis relancer un préflight avant toute nouvelle autorisation.",
     "preflight_started", "Nouveau préflight"},
    {110, "sessions_validated", "Sessions validées",
     "Les sessions sont valides et la frontière Git est en préparation.",
     "Vérifier le dépôt Git et le bridge de chemin si la progression s'arrête ici.",
     "boundary_ready", "Frontière lecture seule prête"},
    {120, "boundary_ready", "Frontière lecture seule prête",
     "Le contrat read-only est prêt, mais le run n'est pas encore réservé.",
     "Vérifier les verrous globaux et les runs déjà actifs.",
     "run_reserved", "Run réservé"},
    {130, "run_reserved", "Run réservé",
     "Le run est réservé et attend la première contribution.",
     "Inspecter les états queued/injected des agents et leurs deadlines.",
     "agents_started", "Agents démarrés"},
    {140, "agents_started", "Agents démarrés",
     "Les agents sont lancés et Corvane attend leurs contributions bornées.",
     "Inspecter l'agent sans état settled, son dialogue et sa deadline.",
     "responses_collected", "Contributions collectées"},
    {150, "responses_collected", "Contributions collectées",
     "Les contributions sont collectées et la synthèse est attendue.",
     "Vérifier le synthétiseur local et son runtime.",
     "synthesis_ready", "Synthèse produite"},
    {160, "synthesis_ready", "Synthèse produite",
     "La synthèse existe, mais son reçu n'est pas encore scellé.",
     "Vérifier l'identité mission/projet/équipe avant le scellement.",
     "consultation_sealed", "Consultation scellée"},
    {170, "consultation_sealed", "Consultation scellée",
     "La consultation est terminée ; aucune écriture ne démarre avant le GO humain.",
     "Relire la synthèse puis autoriser ou abandonner explicitement la construction.",
     "build_authorized", "GO humain de construction"},
    {175, "mission_authorized", "Mission autorisée",
     "La synthèse est scellée et l'autorisation native initiale couvre la construction bornée.",
     "Corvane doit poursuivre automatiquement ; inspecter la reprise si aucune tâche ne démarre.",
     "build_authorized", "Construction bornée"},
    {180, "build_authorized", "Construction démarrée",
     "La construction est active et attend ses gates objectifs.",
     "Inspecter la première tâche ou session qui ne termine pas.",
     "gate_checked", "Gates évalués"},
    {180, "build_handoff_ready", "Plan de construction scellé",
     "Le handoff durable est prêt et la construction doit être reprise automatiquement.",
     "Inspecter le Work Plan lié et la tâche active.",
     "build_running", "Construction en cours"},
    {190, "gate_checked", "Gate vert observé",
     "Un gate est vert, mais le parcours complet n'est pas encore terminal.",
     "Vérifier les tâches restantes du plan.",
     "journey_completed", "Parcours terminé"},
    {200, "consultation_completed", "Consultation terminée",
     "La consultation read-only est terminée.",
     "Aucune action requise.",
     std::nullopt, std::nullopt},
    {200, "journey_completed", "Parcours terminé",
     "Le parcours est terminé.",
     "Aucune action requise.",
     std::nullopt, std::nullopt},
    {210, "operator_completed", "Mission Operator terminée",
     "La mission Operator et ses gates sont terminés.",
     "Aucune action requise.",
     std::nullopt, std::nullopt},
};

// The 30 rows are reached only through this table, so a new row needs at least one code here. A
// code should appear once, because the search stops at the first match. The entries follow the row
// numbers, which makes renumbering easier, but the lookup does not rely on that order.
constexpr StageCode kStageCodes[] = {
    {"operator_request_deduplicated", 0},
    {"operator_request_prepared", 0},
    {"operator_native_authorization_requested", 1},
    {"operator_native_authorization_cancelled", 2},
    {"operator_request_declined", 3},
    {"operator_request_revoked", 4},
    {"operator_lane_armed", 5},
    {"operator_claim_blocked", 6},
    {"operator_claim_started", 7},
    {"operator_request_claimed", 8},
    {"orch_ui_submit", 9},
    {"orch_preflight_started", 10},
    {"orch_sessions_resolved", 11},
    {"orch_backend_received", 12},
    {"operator_binding_expired_before_start", 13},
    {"operator_binding_rejected", 13},
    {"operator_request_drift", 13},
    {"orch_project_ready", 14},
    {"consultation_session_rejected", 15},
    {"orch_sessions_validated", 16},
    {"orch_boundary_ready", 17},
    {"orch_run_reserved", 18},
    {"agent_injected", 19},
    {"agent_queued", 19},
    {"mission_phase", 19},
    {"agent_response_collected", 20},
    {"agent_settled", 20},
    {"synthesis_ready", 21},
    {"operator_request_consulted", 22},
    {"orch_consultation_sealed", 22},
    {"operator_consultation_linked", 23},
    {"operator_mission_consultation_sealed", 23},
    {"plan_started", 24},
    {"operator_build_handoff_prepared", 25},
    {"operator_build_handoff_recovered", 25},
    {"gate_green", 26},
    {"plan_gate_green", 26},
    {"operator_consult_only_completed", 27},
    {"plan_completed", 28},
    {"operator_headless_succeeded", 29},
};

// Codes specific enough for confidence "high" in every row. Severity varies: a blocked claim is a
// "warning" because the lane stays armed, and declined or revoked requests are "info" because
// somebody chose to stop them, so users of the result must accept more than "error". Codes with
// the same cause repeat the same text, as "consultation_project_missing" and
// "consultation_project_unavailable" do, and a change of wording has to be made in each of them.
constexpr FailureRow kFailures[] = {
    {"consultation_boundary_unavailable", {"error", "La frontière Git lecture seule du projet n'a pas pu être établie.",
      "Vérifier le profil projet et la conversion du chemin hôte/WSL avant Git.", "high"}},
    {"consultation_git_preflight_failed", {"error", "La frontière Git lecture seule du projet n'a pas pu être établie.",
      "Vérifier le profil projet et la conversion du chemin hôte/WSL avant Git.", "high"}},
    {"consultation_project_missing", {"error", "Le profil projet ou son chemin hôte/WSL n'est pas résolvable.",
      "Vérifier le registre projet et la conversion canonique du chemin avant Git.", "high"}},
    {"consultation_project_unavailable", {"error", "Le profil projet ou son chemin hôte/WSL n'est pas résolvable.",
      "Vérifier le registre projet et la conversion canonique du chemin avant Git.", "high"}},
    {"consultation_session_rejected", {"error", "Une session sélectionnée ne correspond pas au projet ou n'est pas prête.",
      "Inspecter l'état officiel de cette session puis refaire le préflight.", "high"}},
    {"consultation_target_duplicated", {"error", "Les liaisons de sessions ne correspondent pas exactement à l'équipe sélectionnée.",
      "Actualiser les sessions, resélectionner l'équipe puis relancer le préflight.", "high"}},
    {"consultation_target_not_selected", {"error", "Les liaisons de sessions ne correspondent pas exactement à l'équipe sélectionnée.",
      "Actualiser les sessions, resélectionner l'équipe puis relancer le préflight.", "high"}},
    {"operator_binding_expired_before_start", {"error", "La capacité one-shot ne correspond plus exactement à la mission, au projet, à l'équipe ou aux sessions visibles.",
      "Fermer la lane, relire la mission visible puis autoriser une nouvelle demande exacte.", "high"}},
    {"operator_binding_rejected", {"error", "La capacité one-shot ne correspond plus exactement à la mission, au projet, à l'équipe ou aux sessions visibles.",
      "Fermer la lane, relire la mission visible puis autoriser une nouvelle demande exacte.", "high"}},
    {"operator_request_drift", {"error", "La capacité one-shot ne correspond plus exactement à la mission, au projet, à l'équipe ou aux sessions visibles.",
      "Fermer la lane, relire la mission visible puis autoriser une nouvelle demande exacte.", "high"}},
    {"operator_claim_blocked", {"warning", "La lane est armée, mais le cockpit n'est pas dans un état permettant le claim immédiat.",
      "Libérer l'action active ou recharger le registre ; la capacité one-shot reste bornée.", "high"}},
    {"operator_claim_failed", {"error", "La lane était appelée, mais le projet ou une session n'a pas franchi le préflight Operator.",
      "Lire l'état borné des sessions du projet et la deadline de la demande.", "high"}},
    {"operator_lane_arm_failed", {"error", "La confirmation a été acceptée, mais la capacité one-shot n'a pas pu être liée à la demande exacte.",
      "Vérifier l'expiration et l'empreinte de la demande avant un nouvel armement.", "high"}},
    {"operator_request_declined", {"info", "La demande a été refusée volontairement avant toute exécution.",
      "Aucune action requise ; préparer une nouvelle demande si nécessaire.", "high"}},
    {"operator_request_revoked", {"info", "La demande a été révoquée volontairement avant sa prise en charge.",
      "Aucune action requise ; préparer une nouvelle demande si nécessaire.", "high"}},
    {"orch_cancel_tombstone_cleanup_failed", {"error", "Le moteur n'a pas pu préparer atomiquement l'état local du run.",
      "Vérifier l'état local Corvane et les processus actifs avant toute relance.", "high"}},
    {"orch_reservation_lock_failed", {"error", "Le moteur n'a pas pu préparer atomiquement l'état local du run.",
      "Vérifier l'état local Corvane et les processus actifs avant toute relance.", "high"}},
    {"orch_consultation_seal_failed", {"error", "La synthèse a été produite, mais son reçu local n'a pas pu être persisté.",
      "Vérifier la santé du stockage local avant de relancer une consultation.", "high"}},
    {"orch_preflight_failed", {"error", "Le desktop n'a pas pu actualiser l'inventaire des sessions avant l'appel du moteur.",
      "Vérifier tmux, le bridge WSL et le rafraîchissement des clients officiels.", "high"}},
    {"orch_preflight_rejected", {"error", "L'équipe visible n'était pas entièrement prête au terme du préflight.",
      "Identifier la première session non prête, résoudre son dialogue puis actualiser.", "high"}},
    {"orch_reservation_conflict", {"error", "Un autre parcours détient déjà la capacité d'exécution globale.",
      "Terminer ou annuler le parcours actif avant de relancer cette mission.", "high"}},
};

}  // namespace

// Finds the stage by exact, case-sensitive comparison of the event's code; level, state and time
// play no part. For example, "gate_green" gives index 26, the row "gate_checked" with rank 190,
// whose next stage is "journey_completed".
std::optional<TraceStage> diag_stage_of_code(const DiagnosticEvent& event) {
  for (const StageCode& entry : kStageCodes) {
    if (entry.code != event.code) continue;
    // The index is used as it stands, so it must name an existing row; 29 is the last one.
    const StageRow& row = kStages[entry.row];
    // The values are matched to the members of TraceStage by position, so the order matters: rank
    // opens a StageRow but comes near the end here. The result keeps the address of the event and
    // no copy, so the event must outlive it. Do not pass a temporary, and do not let a vector that
    // holds the event reallocate while the stage is in use.
    return TraceStage{row.stage, row.label, row.cause, row.action, row.next_stage, row.next_label, row.rank, &event};
  }
  // An empty result is normal and not an error. "orch_preflight_failed", for instance, has a
  // diagnosis but marks no stage, so callers must check before reading.
  return std::nullopt;
}

// Prefers the exact wording of the table to the general classifier. "operator_request_declined"
// therefore comes back as "info" with no action required, whatever the classifier would make of
// that code.
IncidentClassification diag_classify_trace_failure(std::string_view code) {
  for (const FailureRow& row : kFailures) {
    // The whole code must be equal: a longer one that only begins like a listed code does not
    // match and goes on to the fallback.
    if (row.code == code) return row.classification;
  }
  // Has to come after the loop. The classifier returns an answer for whatever code it is given, so
  // asking it first would leave the table unused.
  return diag_classify_error_code(code);
}

}  // namespace corvane
