/*
 * Builds the French prompts given to the agents and to the integrator, and cleans what a local
 * model writes when several syntheses are merged. An experimental flag switches the prompts
 * between a code artefact and a plain consultation. The consolidation checks its sources, asks a
 * local Ollama model for one text, then removes credentials and sentences that claim work was
 * executed. Sources that cannot be used end in an error before the model is called.
 */
#include "runner/synthesis/prompts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent_catalog/catalog.hpp"
#include "control/credentials.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "provider/core/direct.hpp"

namespace corvane {

// The five headings recur in the consultation closing, in the neutralised fallback and in the
// wrapper built around filtered text, so a change here has to be made there as well. Also used by
// the consolidation.
const std::string_view kConsultationSystemPrompt =
    "Tu produis une synthèse de CONSULTATION (cahier des charges), pas un compte-rendu d'exécution.\n"
    "Autorisé uniquement : contraintes, recommandations, risques, critères de validation, inconnues.\n"
    "Interdit formellement : prétendre avoir créé, modifié, testé, validé, compilé, exécuté, commit, déployé ou "
    "livré un fichier/artefact ; affirmer que des gates ou tests ont déjà passé.\n"
    "Structure attendue (Markdown) :\n## Contraintes\n## Recommandations\n## Risques\n## Critères de validation\n"
    "## Inconnues\nFrançais, concis, sans inventer de résultats d'exécution.";

// Asks for exactly one tagged block and nothing around it, the form the strict artefact reading
// accepts directly.
const std::string_view kArtifactIntegratorSystemPrompt =
    "Tu es l'intégrateur d'une expérience contrôlée de génération de code.\n"
    "Produis le LIVRABLE FINAL lui-même, pas une consultation, un plan ou un compte-rendu.\n"
    "Retourne exactement un bloc Markdown de code, annoté avec son langage, contenant un artefact \n"
    "mono-fichier complet et autonome. Aucun texte avant ou après ce bloc.\n"
    "Utilise les contributions comme matériau, résous leurs contradictions et respecte les tests objectifs.\n"
    "Si une contribution contient déjà un artefact mono-fichier complet, conserve-la comme base et corrige-la au "
    "lieu de la remplacer par une implémentation plus courte.\n"
    "Avant de répondre, vérifie silencieusement chaque exigence de la tâche publique et l'initialisation runtime.\n"
    "Tout identifiant, clé JSON ou chemin pointé écrit dans la tâche est un contrat exact : ne le renomme pas.\n"
    "Interdit : prétendre avoir exécuté, testé, validé, compilé, déployé ou livré le résultat. \n"
    "Le juge déterministe de Corvane établira ces faits après la génération.";

namespace {

// Ends the prompt of a shared lot in a consultation; a solo agent does not receive it.
constexpr std::string_view kConsultationRule =
    "Cette phase est une consultation : ne prétends ni avoir modifié le projet ni avoir exécuté des tests.";
constexpr std::string_view kArtifactRule =
    "Un juge objectif déjà scellé évaluera seulement l'artefact assemblé. Ses assertions restent cachées.";

// Placed after the contributions, so the expected format is the last thing the model reads.
constexpr std::string_view kConsultationClosing =
    "Assemble les lots sans refaire leur travail. Vérifie que chaque périmètre assigné est couvert et rends les "
    "dépendances entre lots explicites. Toute lacune doit rester déclarée comme inconnue.\n\n"
    "Produis une synthèse de CONSULTATION structurée en sections Markdown :\n## Contraintes\n## Recommandations\n"
    "## Risques\n## Critères de validation\n## Inconnues\n"
    "Interdit : prétendre avoir créé, modifié, testé, validé, compilé, exécuté ou livré un artefact.";
// The experimental counterpart: the lots have to be joined into one file, not summarised.
constexpr std::string_view kArtifactClosing =
    "Assemble maintenant les lots complémentaires en un artefact mono-fichier complet. Respecte leurs interfaces, "
    "résous les conflits et comble uniquement les raccords nécessaires ; ne remplace pas l'ensemble par une "
    "nouvelle solution abrégée. \nRéponds avec exactement un bloc Markdown de code annoté et aucun autre texte. \n"
    "Ne rapporte aucun résultat de test : le juge Corvane les exécutera ensuite.";

// Compared with text lowered for ASCII only, so entries must be in lower case. Accents are not
// folded, which is why many phrases appear both with and without them.
constexpr std::string_view kClaimPhrases[] = {
    "j'ai créé",        "j'ai cree",        "j'ai modifié",      "j'ai modifie",     "j'ai testé",
    "j'ai teste",       "j'ai validé",      "j'ai valide",       "j'ai compilé",     "j'ai compile",
    "j'ai exécuté",     "j'ai execute",     "j'ai produit",      "nous avons créé",  "nous avons cree",
    "nous avons testé", "nous avons teste", "déjà été créé",     "deja ete cree",    "déjà été testé",
    "deja ete teste",   "déjà été validé",  "deja ete valide",   "le jeu a déjà",    "le jeu a deja",
    "artefact créé",    "artefact cree",    "fichier créé",      "fichier cree",     "gates verts",
    "tests passent",    "tests ont passé",  "tests ont passe",   "i have created",   "i created",
    "i implemented",    "i tested",         "i validated",       "already created",  "already tested",
    "already validated"};

// Stands in for the whole synthesis when filtering leaves nothing, and keeps the usual five
// headings.
constexpr std::string_view kNeutralizedFallback =
    "## Contraintes\n- (synthèse d'origine neutralisée : revendications d'exécution)\n\n## Recommandations\n"
    "- Reprendre la consultation sans prétendre d'avoir livré d'artefacts.\n\n## Risques\n"
    "- Contamination de preuve dans la synthèse d'origine.\n\n## Critères de validation\n"
    "- Aucun critère d'exécution inventé.\n\n## Inconnues\n"
    "- Contenu utile de la synthèse d'origine non récupérable sans re-consultation.";
// Added after each text from which something was removed, the fallback included.
constexpr std::string_view kNeutralizedNote =
    "\n\n> Note Corvane : des revendications d'exécution ont été neutralisées. Cette synthèse reste une "
    "consultation, pas une preuve de livraison.";

constexpr std::chrono::nanoseconds kConsolidationFloor = std::chrono::seconds(30);

// The name goes into a heading line of the prompt, so it is held to 1 to 80 bytes of identifier
// characters.
bool is_source_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  return std::all_of(name.begin(), name.end(), is_identifier_char);
}

}  // namespace

std::string runner_contribution_prompt(std::string_view task, const WorkAssignment& assignment, bool experimental) {
  if (assignment.solo) {
    // A lone agent in a consultation gets the task word for word, with no sharing rules, as there
    // is nobody to share with.
    if (!experimental) return std::string(task);
    return fmt::format(
        "TÂCHE À IMPLÉMENTER :\n{}\n\nFournis une contribution concrète à l'artefact mono-fichier final. \n"
        "Un jeu de tests objectif déjà scellé sera exécuté séparément par Corvane. \n"
        "Tu ne le vois pas : n'invente ni son contenu ni son résultat.",
        task);
  }
  // A shared lot gets the whole task as context, followed by its own place, role, scope and
  // expected output. The rules then hold the agent to that part so the lots can be assembled
  // without overlap.
  return fmt::format(
      "CONTEXTE GLOBAL (pour comprendre les interfaces, pas pour tout refaire) :\n{}\n\n"
      "LOT DE TRAVAIL EXCLUSIF {}/{}\nRôle : {}\nPérimètre : {}\nSortie attendue : {}\n\n"
      "RÈGLES DE PARTAGE :\n- traite uniquement ce lot ;\n- ne produis pas une seconde solution complète ;\n"
      "- nomme les interfaces ou dépendances nécessaires aux autres lots ;\n- ne répète pas leur travail ;\n"
      "- si une information manque, formule une hypothèse bornée au lieu d'élargir ton périmètre.\n{}",
      task, assignment.ordinal, assignment.total, assignment.role, assignment.scope, assignment.deliverable,
      experimental ? kArtifactRule : kConsultationRule);
}

// Lists the contributions in the order given, each under its agent and lot, and returns the text
// with the matching system prompt. Agents are looked up in the assignments by exact name.
IntegratorPrompt runner_integrator_prompt(std::string_view task, std::span<const Contribution> contributions,
                                          bool experimental,
                                          const std::map<std::string, WorkAssignment>& assignments) {
  std::string prompt =
      experimental ? fmt::format("TÂCHE À LIVRER :\n{}\n\nTESTS : jeu objectif scellé, volontairement non exposé aux "
                                 "participants.\n\nLOTS DE TRAVAIL ET CONTRIBUTIONS :\n",
                                 task)
                   : fmt::format("TÂCHE (consultation uniquement) :\n{}\n\nLOTS DE TRAVAIL ET CONTRIBUTIONS :\n", task);
  for (const auto& c : contributions) {
    if (auto it = assignments.find(c.agent); it != assignments.end()) {
      const auto& a = it->second;
      prompt += fmt::format("— {} · {}\nPérimètre assigné : {}\nSortie attendue : {}\nContribution :\n{}\n\n", c.agent,
                            runner_lot_label(a), a.scope, a.deliverable, c.text);
    } else {
      // A contribution without an assignment is still passed on, marked as unresolved, so no
      // agent's work is lost.
      prompt += fmt::format("— {} · lot non résolu :\n{}\n\n", c.agent, c.text);
    }
  }
  prompt += experimental ? kArtifactClosing : kConsultationClosing;
  // The same flag picks the opening, the closing and the system prompt, so they cannot ask for
  // different kinds of output.
  return {std::move(prompt), experimental ? kArtifactIntegratorSystemPrompt : kConsultationSystemPrompt};
}

// One listed phrase anywhere in the text is enough; neither its place nor the words around it are
// considered.
bool runner_detect_execution_claim(std::string_view text) {
  // Accented bytes pass through unchanged: "J'ai Créé" becomes "j'ai créé" and matches.
  const std::string lowered = ascii_lower(text);
  for (auto phrase : kClaimPhrases)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

// Cuts the text into sentences, drops those that claim execution and joins the rest. "Bon plan.
// J'ai testé le code. Reste à voir" keeps "Bon plan" and "Reste à voir"; as no heading is left,
// the two are then placed under the standard ones.
NeutralizedText runner_neutralize_execution_claims(std::string_view text) {
  std::string trimmed = text_trim_ws(text);
  // Empty input does not get the fallback text, so a caller can still tell a missing answer from a
  // filtered one.
  if (trimmed.empty()) return {};
  std::vector<std::string> kept;
  bool dropped = false;
  std::size_t start = 0;
  // The start may equal the size when the text ends with a separator; the search then finds
  // nothing and the loop stops at the break.
  while (start <= trimmed.size()) {
    // All separators are ASCII, so a cut cannot fall inside a multi-byte UTF-8 character.
    const auto end = trimmed.find_first_of("\n.!?", start);
    const auto piece_end = end == std::string::npos ? trimmed.size() : end;
    std::string piece = text_trim_ws(std::string_view(trimmed).substr(start, piece_end - start));
    if (!piece.empty()) {
      // Headings are kept even when they contain a listed phrase, because dropping one would break
      // the structure of the synthesis.
      if (piece.front() != '#' && runner_detect_execution_claim(piece))
        dropped = true;
      else
        kept.push_back(std::move(piece));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With nothing dropped the trimmed original is returned, its punctuation and layout intact; the
  // pieces serve only after a removal.
  if (!dropped) return {std::move(trimmed), false};
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The original separators were lost in the cut, so a dot and a line break replace them between
    // pieces.
    if (i) joined += ".\n";
    joined += kept[i];
  }
  std::string out;
  const bool kept_nothing = text_trim_ws(joined).empty();
  // Happens when each sentence was a claim, for example an answer made only of "J'ai testé."
  if (kept_nothing) {
    out = kNeutralizedFallback;
  } else if (joined.find("## ") != std::string::npos) {
    // A remaining heading means the synthesis has its own structure, so it is not wrapped a second
    // time.
    out = std::move(joined);
  } else {
    // Without headings the kept sentences go under Recommandations, and the other four sections
    // get fixed text so the expected format is complete.
    out = "## Contraintes\n- Voir synthèse filtrée ci-dessous.\n\n## Recommandations\n" + joined +
          "\n\n## Risques\n- Passages d'exécution revendiqués neutralisés.\n\n## Critères de validation\n"
          "- À établir lors de la construction après GO.\n\n## Inconnues\n"
          "- Vérifier les points non prouvés avant d'implémenter.";
  }
  out += kNeutralizedNote;
  // The last flag tells the caller that the text is only the fallback and holds nothing from the
  // answer.
  return {std::move(out), true, kept_nothing};
}

std::chrono::nanoseconds runner_consolidation_limit(std::chrono::nanoseconds limit) {
  // A shorter limit is raised to the floor: 5 seconds become 30, while 120 stay 120.
  return std::max(limit, kConsolidationFloor);
}

// Resolves the model, checks and adds each source to one prompt, calls the local provider, then
// filters the answer. The first bad source refuses the whole request, so a synthesis is not built
// from part of the material.
Result<std::string> runner_consolidate_synthesis(std::string_view synthesizer, std::string_view task,
                                                 std::span<const ConsolidationSource> sources,
                                                 std::chrono::nanoseconds limit,
                                                 const std::optional<std::filesystem::path>& cancel_marker) {
  if (sources.empty()) return std::unexpected(std::string("aucune contribution à consolider"));
  std::string model;
  // A catalog id gives its model; otherwise the trimmed argument is itself taken as the model
  // name.
  if (auto entry = agent_catalog_find(synthesizer); entry && entry->model)
    model = *entry->model;
  else
    model = text_trim_ws(synthesizer);
  if (model.empty()) return std::unexpected(std::string("synthétiseur local invalide"));

  std::string prompt =
      fmt::format("TÂCHE (consultation uniquement) :\n{}\n\nSYNTHÈSES À CONSOLIDER :\n", text_trim_ws(task));
  for (const auto& source : sources) {
    const std::string name = text_trim_ws(source.name);
    if (!is_source_name(name)) return std::unexpected(std::string("source de consultation invalide"));
    // Every source is an agent's answer; one stored before answers were
    // filtered still carries its credentials.
    const std::string body = text_trim_ws(control_answer_without_credentials(source.text));
    // Tested after the credential filter, so a source left with nothing once its credentials are
    // gone is refused as empty. A NUL byte is refused as well.
    if (body.empty() || body.find('\0') != std::string::npos)
      return std::unexpected(std::string("contribution de consultation invalide"));
    prompt += fmt::format("\n— {} :\n{}\n", name, body);
  }
  prompt +=
      "\nProduis un seul cahier des charges cohérent. Préserve les désaccords utiles, élimine les répétitions et "
      "n'invente aucune exécution.";

  // A fresh timestamp for each call, so repeating the same request does not reuse an earlier key.
  const std::string key = fmt::format("bundle-{}", unique_timestamp_nanos());
  // The time limit goes through the floor here, so callers can pass theirs as it is.
  auto answer = provider_ollama_direct_contribute(model, prompt, kConsultationSystemPrompt, key,
                                                  runner_consolidation_limit(limit), cancel_marker, true);
  if (!answer) return std::unexpected("consolidation locale indisponible : " + answer.error().message);
  // Credential lines go before the neutralising cuts sentences at dots.
  auto neutralized = runner_neutralize_execution_claims(control_answer_without_credentials(answer->text));
  // Reached when the answer is empty once credentials are removed. An answer made only of claims
  // does not end here, because it has become the fallback text and counts as a success.
  if (text_trim_ws(neutralized.text).empty())
    return std::unexpected(std::string("la consolidation locale ne contient aucune synthèse exploitable"));
  return std::move(neutralized.text);
}

}  // namespace corvane
