/*
 * Pins the exact wording of the contribution prompt, since agents act on it and the pane reader
 * recognises parts of it. One test compares a whole prompt for a lot, and the others search longer
 * fragments for the remaining instructions and the spool paragraph. The prompts are plain strings
 * built from the shared test lot, so no terminal or file is involved.
 */
#include "provider/core/prompt.hpp"

#include <gtest/gtest.h>

#include "provider/core/test_support.hpp"

namespace corvane {
namespace {

using testing::core_lot;

TEST(TeamPrompt, LinesInOrderWithTheMarkerInTwoHalves) {
  const std::string prompt =
      build_team_contribution_prompt("fable, codex, qwen", "Écris un casse-briques", false, "42", std::nullopt, core_lot(false));
  EXPECT_EQ(prompt,
            "[CORVANE · CONTRIBUTION D'ÉQUIPE]\n"
            "Équipe : fable, codex, qwen\n"
            "Tâche : Écris un casse-briques\n"
            "\n"
            "Affectation : lot 2/3 · cœur fonctionnel\n"
            "Périmètre exclusif : la logique du jeu\n"
            "Sortie attendue : le module de jeu\n"
            "Dans ce mode, ne modifie aucun fichier du projet. Réponds uniquement sur ton lot. Ne refais ni "
            "la mission complète ni les lots des autres agents.\n"
            "Termine par une ligne de contrôle sans Markdown ni backticks. Forme-la en collant sans espace le "
            "préfixe [CORVANE_REPONSE_ puis le suffixe FIN_42]. N'écris cette ligne qu'une fois.");
  // 33 characters but 35 bytes: "·" and "É" each take two bytes in UTF-8.
  EXPECT_EQ(kTeamPromptHeader.size(), 35u);
  // The words between "[CORVANE_REPONSE_" and "FIN_42]" keep the whole marker out of the prompt;
  // joined there, an echo would pass for a finished answer.
  EXPECT_EQ(prompt.find(provider_end_marker("42")), std::string::npos);
  EXPECT_EQ(provider_end_marker("42"), "[CORVANE_REPONSE_FIN_42]");
}

// Covers three of the four flag pairs; the text answer for a single lot is in the full comparison
// above.
TEST(TeamPrompt, InstructionByArtifactAndWholeMission) {
  const std::tuple<bool, bool, std::string> cases[] = {
      {false, true, "Réponds directement dans cette session avec une contribution autonome, concrète et concise en français."},
      {true, false, "Produis uniquement le code, les contrats ou les corrections de ton lot. Ne reconstruis pas le livrable complet : l'intégrateur fusionnera les lots."},
      {true, true, "Produis le livrable mono-fichier complet, sans affirmation d'exécution ni de réussite des tests."},
  };
  for (const auto& [artifact, solo, text] : cases) {
    const auto prompt = build_team_contribution_prompt("t", "k", artifact, "1", std::nullopt, core_lot(solo));
    // Searching with the sentence before and "\nTermine" after also proves that nothing slips in
    // between when there is no spool path.
    EXPECT_NE(prompt.find("Dans ce mode, ne modifie aucun fichier du projet. " + text + "\nTermine"), std::string::npos)
        << text;
  }
}

TEST(TeamPrompt, SpoolParagraphFollowsTheInstruction) {
  // The path is only quoted in the text, so it need not exist.
  const auto prompt = build_team_contribution_prompt("t", "k", true, "7", std::string("/tmp/s/7-fable.artifact"), core_lot(true));
  EXPECT_NE(prompt.find("réussite des tests.\nTransport obligatoire pour éviter la troncature du terminal : "
                        "écris uniquement le livrable final en UTF-8 dans le fichier temporaire "
                        "`/tmp/s/7-fable.artifact` (128 Kio maximum). Tu es autorisé à créer ou remplacer ce "
                        "fichier précis, hors du projet. Ne modifie aucun autre fichier. Dans la session, ne "
                        "recopie pas le code : réponds seulement `CORVANE_ARTEFACT_DEPOSE`, puis la ligne de "
                        "contrôle demandée.\nTermine par"),
            std::string::npos)
      << prompt;
  // Called directly, because the prompt above is for a whole mission and never shows the lot
  // wording.
  EXPECT_NE(provider_spool_transport_paragraph("/x", false).find("écris uniquement la contribution exacte de ton lot en"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
