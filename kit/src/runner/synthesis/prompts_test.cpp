/*
 * Pins the texts of a consultation byte for byte: the prompt for each agent, the integrator
 * prompt, the rewriting of texts that claim an execution, and the consolidation by the local
 * model. The prompt and claim tests call pure string functions and compare whole strings or byte
 * counts, so a changed word or accent in a fixed text shows up here. The consolidation tests point
 * OLLAMA_HOST at a scripted local server, call the function, then read back the requests the
 * server recorded. Expected results there reuse kNote, because the model's answer goes through the
 * same neutralising as a direct call.
 */
#include "runner/synthesis/prompts.hpp"

#include <gtest/gtest.h>

#include "ollama_double.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using namespace std::chrono_literals;

// The closing note begins with its own blank line, so expected texts append it straight after
// their last character, with no separator.
constexpr std::string_view kNote =
    "\n\n> Note Corvane : des revendications d'exécution ont été neutralisées. Cette synthèse reste une "
    "consultation, pas une preuve de livraison.";

// The braces fill WorkAssignment by position: agent, role, scope, deliverable, ordinal, total,
// solo, kind. Four neighbouring fields are strings, so swapping two of them would still compile
// and only show up as wrong prompt text.
WorkAssignment lot(std::string agent, std::uint64_t ordinal, std::uint64_t total) {
  return WorkAssignment{std::move(agent), "cœur fonctionnel", "Périmètre P", "Sortie S", ordinal, total, false,
                        LotKind::Core};
}

// Sizes are in bytes, not characters, so each accented letter of these UTF-8 texts counts for two.
// With no contributions the prompt is just header plus closing instructions, and subtracting the
// header size leaves the length of the instructions: 463 in consultation mode, 403 in experimental
// mode.
TEST(ConsultationPrompts, FixedTextsHaveTheirByteCounts) {
  EXPECT_EQ(kConsultationSystemPrompt.size(), 570u);
  EXPECT_EQ(kArtifactIntegratorSystemPrompt.size(), 1001u);
  const std::map<std::string, WorkAssignment> none;
  const std::string header = "TÂCHE (consultation uniquement) :\nT\n\nLOTS DE TRAVAIL ET CONTRIBUTIONS :\n";
  const auto consult = runner_integrator_prompt("T", {}, false, none);
  EXPECT_EQ(consult.prompt.size() - header.size(), 463u);
  EXPECT_EQ(consult.system, kConsultationSystemPrompt);
  const std::string header_x =
      "TÂCHE À LIVRER :\nT\n\nTESTS : jeu objectif scellé, volontairement non exposé aux participants.\n\n"
      "LOTS DE TRAVAIL ET CONTRIBUTIONS :\n";
  const auto artifact = runner_integrator_prompt("T", {}, true, none);
  ASSERT_TRUE(artifact.prompt.starts_with(header_x));
  EXPECT_EQ(artifact.prompt.size() - header_x.size(), 403u);
  EXPECT_EQ(artifact.system, kArtifactIntegratorSystemPrompt);

  // Takes what follows the last newline, which is the closing sentence that depends on the mode.
  // This relies on the prompt not ending in a newline, else the result would be empty.
  const auto body = [](bool experimental) {
    const std::string p = runner_contribution_prompt("T", lot("codex", 2, 3), experimental);
    return p.substr(p.rfind('\n') + 1);
  };
  EXPECT_EQ(body(false).size(), 105u);
  EXPECT_EQ(body(true).size(), 106u);
}

// A standalone assignment outside experimental mode gives the task back untouched, outer blanks
// included; experimental mode puts a heading before it. A lot that is one of several wraps the
// task as context and adds its own role, scope and deliverable, again without trimming the task.
TEST(ConsultationPrompts, AgentPromptForms) {
  auto solo = runner_standalone_assignment("codex");
  EXPECT_EQ(runner_contribution_prompt("  tâche  ", solo, false), "  tâche  ");
  EXPECT_TRUE(runner_contribution_prompt("tâche", solo, true).starts_with("TÂCHE À IMPLÉMENTER :\ntâche\n\n"));
  const auto p = runner_contribution_prompt(" t ", lot("codex", 2, 3), false);
  EXPECT_TRUE(p.starts_with("CONTEXTE GLOBAL (pour comprendre les interfaces, pas pour tout refaire) :\n t \n\n"
                            "LOT DE TRAVAIL EXCLUSIF 2/3\nRôle : cœur fonctionnel\nPérimètre : Périmètre P\n"
                            "Sortie attendue : Sortie S\n\nRÈGLES DE PARTAGE :\n"));
  EXPECT_TRUE(p.ends_with("au lieu d'élargir ton périmètre.\nCette phase est une consultation : ne prétends ni avoir "
                          "modifié le projet ni avoir exécuté des tests."));
}

// The sender is looked up in the lot map by agent id. "codex" is found and gets its full lot
// block, while "chef-bus" has no entry and is still listed, marked as unresolved. The text " A "
// keeps its blanks, so contributions enter the prompt as received.
TEST(ConsultationPrompts, IntegratorListsContributionsUnderTheirLots) {
  const std::map<std::string, WorkAssignment> lots{{"codex", lot("codex", 2, 3)}};
  const std::vector<Contribution> contributions{{"codex", " A ", 3}, {"chef-bus", "B", 1}};
  const auto p = runner_integrator_prompt("T", contributions, false, lots).prompt;
  EXPECT_NE(p.find("LOTS DE TRAVAIL ET CONTRIBUTIONS :\n— codex · lot 2/3 · cœur fonctionnel\nPérimètre assigné : "
                   "Périmètre P\nSortie attendue : Sortie S\nContribution :\n A \n\n— chef-bus · lot non résolu :\nB\n\n"
                   "Assemble les lots"),
            std::string::npos);
}

TEST(ExecutionClaims, DetectionAndNeutralising) {
  // Lowering touches ASCII letters only. "J'AI CREE" becomes "j'ai cree" and matches, but the
  // capital "É" in "CRÉÉ" stays as it is and the phrase is not recognised.
  EXPECT_TRUE(runner_detect_execution_claim("J'AI CREE le fichier"));
  EXPECT_FALSE(runner_detect_execution_claim("J'AI CRÉÉ le fichier"));
  EXPECT_TRUE(runner_detect_execution_claim("Les tests passent tous."));
  EXPECT_FALSE(runner_detect_execution_claim("Il faudra tester."));

  struct Case {
    std::string input;
    std::string text;
    bool neutralized;
    bool kept_nothing = false;
  };
  const std::string fixed =
      "## Contraintes\n- (synthèse d'origine neutralisée : revendications d'exécution)\n\n## Recommandations\n"
      "- Reprendre la consultation sans prétendre d'avoir livré d'artefacts.\n\n## Risques\n"
      "- Contamination de preuve dans la synthèse d'origine.\n\n## Critères de validation\n"
      "- Aucun critère d'exécution inventé.\n\n## Inconnues\n"
      "- Contenu utile de la synthèse d'origine non récupérable sans re-consultation.";
  // These two check the expected strings of the test itself, so a typing slip in them stops the
  // test before the cases are compared.
  ASSERT_EQ(fixed.size(), 404u);
  ASSERT_EQ(kNote.size(), 144u);
  // Expected form when sentences survive but none of them is a "## " heading: the kept text is
  // placed under Recommandations in a full five-section document, and the note closes it.
  const auto wrap = [](std::string joined) {
    return "## Contraintes\n- Voir synthèse filtrée ci-dessous.\n\n## Recommandations\n" + joined +
           "\n\n## Risques\n- Passages d'exécution revendiqués neutralisés.\n\n## Critères de validation\n"
           "- À établir lors de la construction après GO.\n\n## Inconnues\n"
           "- Vérifier les points non prouvés avant d'implémenter." + std::string(kNote);
  };
  // Text without a claim is only trimmed, so "a.b.c!" survives whole. Once a claim is found the
  // text is cut at sentence marks and line ends: "index.html" splits at its dot, "J'ai créé le
  // fichier index" goes, and "html" stays as a piece of its own. Kept pieces are joined by a dot
  // and a newline, without a final dot. The last two cases differ by one "#": a "## " heading
  // leaves the result unwrapped, a "# " heading survives but still gets the template.
  const Case cases[] = {
      {"  \n ", "", false},
      {"  Voir a.b.c! Puis? Fin.\n ", "Voir a.b.c! Puis? Fin.", false},
      {"J'ai créé le fichier index.html. La page doit être testée.",
       wrap("html.\nLa page doit être testée"), true},
      {"J'ai testé. Les tests passent!", fixed + std::string(kNote), true, true},
      {"## J'ai créé ceci\nJ'ai testé tout.", "## J'ai créé ceci" + std::string(kNote), true},
      {"# J'ai créé ceci\nJ'ai testé tout.", wrap("# J'ai créé ceci"), true},
  };
  for (const auto& c : cases) {
    const auto got = runner_neutralize_execution_claims(c.input);
    EXPECT_EQ(got.text, c.text) << c.input;
    EXPECT_EQ(got.neutralized, c.neutralized) << c.input;
    EXPECT_EQ(got.kept_nothing, c.kept_nothing) << c.input;
  }
}

// The JSON body of a raw HTTP request.
Json request_body(const std::string& raw) {
  // The body starts after the blank line that ends the headers, hence the 4 bytes of "\r\n\r\n" to
  // skip. A body that does not parse gives a default Json instead of stopping the test here.
  auto body = json_parse_strict(raw.substr(raw.find("\r\n\r\n") + 4));
  return body ? *body : Json();
}

// Keeps the generation calls alone, in the order the server recorded them, so that other requests
// to it do not disturb the counts.
std::vector<Json> generations(const OllamaDouble& server) {
  std::vector<Json> out;
  for (const auto& raw : server.requests())
    if (raw.starts_with("POST /api/generate")) out.push_back(request_body(raw));
  return out;
}

TEST(Consolidation, OneBoundedGenerationWithTheConsultationSystemPrompt) {
  OllamaDouble server;
  ScopedEnv host("OLLAMA_HOST", server.host());
  // The scripted answer mixes one usable line with one claim, which makes the returned text prove
  // that the model's output is neutralised too, not only the sources.
  server.script({{"generate_response", "## Contraintes\n- Une seule page. J'ai testé la page."}});
  const std::vector<ConsolidationSource> sources{{" fable ", " synthèse A "}, {"qwen:1", "synthèse B"}};
  auto got = runner_consolidate_synthesis("qwen", "  la tâche  ", sources, 5s, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // The dot after "Contraintes" comes from rejoining the pieces: heading and list item were split
  // at the newline and are joined again with ".\n". The heading starts with "## ", so no template
  // is added.
  EXPECT_EQ(*got, "## Contraintes.\n- Une seule page" + std::string(kNote));
  const auto sent = generations(server);
  ASSERT_EQ(sent.size(), 1u);
  // "qwen" is a catalog id and is replaced by its model tag. The prompt below also shows that the
  // task, the source names and the source texts are trimmed before use, unlike the task in an
  // agent's prompt.
  EXPECT_EQ(sent[0].value("model", ""), "qwen2.5:latest");
  EXPECT_EQ(sent[0].value("system", ""), kConsultationSystemPrompt);
  EXPECT_EQ(sent[0].value("prompt", ""),
            "TÂCHE (consultation uniquement) :\nla tâche\n\nSYNTHÈSES À CONSOLIDER :\n\n— fable :\nsynthèse A\n"
            "\n— qwen:1 :\nsynthèse B\n\nProduis un seul cahier des charges cohérent. Préserve les désaccords utiles, "
            "élimine les répétitions et n'invente aucune exécution.");
  // The lower bound of 30 seconds raises 5s to 30s and leaves 45s alone.
  EXPECT_EQ(runner_consolidation_limit(5s), 30s);
  EXPECT_EQ(runner_consolidation_limit(45s), 45s);
}

TEST(Consolidation, BadInputsAreRefusedBeforeAnyRequest) {
  OllamaDouble server;
  ScopedEnv host("OLLAMA_HOST", server.host());
  // Parentheses are needed: with braces, 80 and 'a' would be read as a list of two characters.
  const std::string name80(80, 'a'), name81(81, 'a');
  struct Case {
    std::string synthesizer;
    std::vector<ConsolidationSource> sources;
    std::string error;
  };
  // Each case holds a single fault, so the message tells which check refused it. The string with a
  // NUL needs its explicit length, or it would end at "x". In the last case the first source is
  // valid and the second is not, so one good source does not let the rest through.
  const Case cases[] = {
      {"qwen", {}, "aucune contribution à consolider"},
      {"  ", {{"a", "b"}}, "synthétiseur local invalide"},
      {"qwen", {{"a b", "x"}}, "source de consultation invalide"},
      {"qwen", {{"é", "x"}}, "source de consultation invalide"},
      {"qwen", {{" ", "x"}}, "source de consultation invalide"},
      {"qwen", {{name81, "x"}}, "source de consultation invalide"},
      {"qwen", {{"a", "  \n"}}, "contribution de consultation invalide"},
      {"qwen", {{"a", std::string("x\0y", 3)}}, "contribution de consultation invalide"},
      {"qwen", {{"a", "ok"}, {"b/c", "ok"}}, "source de consultation invalide"},
  };
  for (const auto& c : cases) {
    auto got = runner_consolidate_synthesis(c.synthesizer, "t", c.sources, 5s, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Must stay before the valid call below, which does reach the server.
  EXPECT_TRUE(server.requests().empty());
  // 80 bytes are a valid name.
  EXPECT_TRUE(runner_consolidate_synthesis("qwen", "t", std::vector<ConsolidationSource>{{name80, "x"}}, 5s,
                                           std::nullopt));
}

TEST(Consolidation, FailuresAndOnlyClaims) {
  OllamaDouble server;
  ScopedEnv host("OLLAMA_HOST", server.host());
  const std::vector<ConsolidationSource> sources{{"a", "x"}};
  server.script({{"routes", {{"POST /api/generate", {{"status", 500}, {"json", {{"error", "panne"}}}}}}}});
  auto failed = runner_consolidate_synthesis("qwen", "t", sources, 5s, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("consolidation locale indisponible : ")) << failed.error();
  // A model name that is no catalog id goes as given, trimmed.
  server.script({{"models", {{{"name", "llama3:8b"}}}}, {"generate_response", "J'ai testé la page. Les tests passent."}});
  // An answer made of claims alone is still a success: the caller receives the fixed fallback text
  // with the note, not an error.
  auto claims = runner_consolidate_synthesis(" llama3:8b ", "t", sources, 5s, std::nullopt);
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_TRUE(claims->starts_with("## Contraintes\n- (synthèse d'origine neutralisée"));
  EXPECT_TRUE(claims->ends_with(kNote));
  // The failed call above went to the same server, so the latest generation is the one to look at.
  EXPECT_EQ(generations(server).back().value("model", ""), "llama3:8b");
}

}  // namespace
}  // namespace corvane
