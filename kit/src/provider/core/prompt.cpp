/*
 * Builds the French text that asks an agent for one contribution, and the end marker that shows
 * the answer is complete. The builder appends its blocks in a fixed order: header, team and task,
 * lot, instruction, optional spool paragraph, then the request for the control line. In pane.cpp
 * the caller submits this text and then looks on the screen for the marker built from the same
 * nonce, so both must come from one run.
 */
#include "provider/core/prompt.hpp"

#include <fmt/format.h>

namespace corvane {
namespace {

// The lot-only text case needs both flags false and returns first, so the next test on `artifact`
// alone can only mean a text answer for the whole mission.
std::string_view instruction(bool artifact, bool whole_mission) {
  if (!artifact && !whole_mission) {
    return "Réponds uniquement sur ton lot. Ne refais ni la mission complète ni les lots des autres agents.";
  }
  if (!artifact) {
    return "Réponds directement dans cette session avec une contribution autonome, concrète et concise en français.";
  }
  if (!whole_mission) {
    return "Produis uniquement le code, les contrats ou les corrections de ton lot. Ne reconstruis pas le "
           "livrable complet : l'intégrateur fusionnera les lots.";
  }
  return "Produis le livrable mono-fichier complet, sans affirmation d'exécution ni de réussite des tests.";
}

}  // namespace

// Must equal the two halves quoted in the prompt once joined: "[CORVANE_REPONSE_" and "FIN_42]"
// give "[CORVANE_REPONSE_FIN_42]" for nonce 42.
std::string provider_end_marker(std::string_view run_nonce) {
  return fmt::format("[CORVANE_REPONSE_FIN_{}]", run_nonce);
}

// The 128 Kio told to the agent is literal text; it matches kSpoolMaxBytes (128 * 1024 = 131072),
// so the two change together.
std::string provider_spool_transport_paragraph(std::string_view linux_path, bool whole_mission) {
  return fmt::format(
      "\nTransport obligatoire pour éviter la troncature du terminal : écris uniquement {} en UTF-8 "
      "dans le fichier temporaire `{}` (128 Kio maximum). Tu es autorisé à créer ou remplacer ce "
      "fichier précis, hors du projet. Ne modifie aucun autre fichier. Dans la session, ne recopie "
      "pas le code : réponds seulement `{}`, puis la ligne de contrôle demandée.",
      whole_mission ? "le livrable final" : "la contribution exacte de ton lot", linux_path,
      kArtifactAcknowledgement);
}

std::string build_team_contribution_prompt(std::string_view team, std::string_view task, bool artifact,
                                           std::string_view run_nonce,
                                           const std::optional<std::string>& spool_path,
                                           const WorkAssignment& a) {
  std::string out;
  out += kTeamPromptHeader;
  out += fmt::format("\nÉquipe : {}\nTâche : {}\n\n", team, task);
  out += "Affectation : " + runner_lot_label(a) + "\n";
  out += fmt::format("Périmètre exclusif : {}\nSortie attendue : {}\n", a.scope, a.deliverable);
  out += "Dans ce mode, ne modifie aucun fichier du projet. ";
  out += instruction(artifact, a.solo);
  // The path alone decides this, not `artifact`. The paragraph brings its own line feed, so none
  // is added here.
  if (spool_path) out += provider_spool_transport_paragraph(*spool_path, a.solo);
  out += fmt::format(
      "\nTermine par une ligne de contrôle sans Markdown ni backticks. Forme-la en collant sans "
      "espace le préfixe [CORVANE_REPONSE_ puis le suffixe FIN_{}]. N'écris cette ligne qu'une fois.",
      run_nonce);
  return out;
}

}  // namespace corvane
