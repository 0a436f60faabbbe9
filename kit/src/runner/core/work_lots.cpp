/*
 * Splits a task among a team by giving each agent one lot with its own title, instruction and
 * deliverable. Planning starts in runner_plan_lots: it sorts the team, chooses the lot kinds from
 * the team's size, and guesses the task's domain from its words. runner_assign_lot_agents then
 * goes through the kinds in order and takes the best-scoring agent left for each, filling in the
 * text from runner_lot_brief. No state outlives a call, so the same task and the same team names
 * give the same plan, whatever order the team is listed in.
 */
#include "runner/core/work_lots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "platform/text.hpp"

namespace corvane {

Json work_assignments_json(std::span<const WorkAssignment> assignments) {
  Json out = Json::array();
  for (const auto& a : assignments) {
    Json j = Json::object();
    j["agent"] = a.agent;
    // Keeps the low 32 bits only, so a value of 2^32 or more wraps instead of failing.
    j["ordinal"] = static_cast<std::uint32_t>(a.ordinal);
    j["total"] = static_cast<std::uint32_t>(a.total);
    j["role"] = a.role;
    j["scope"] = a.scope;
    j["deliverable"] = a.deliverable;
    out.push_back(std::move(j));
  }
  return out;
}

// Puts the roles and scopes into sets and compares sizes: one duplicate makes a set smaller than
// the list. Roles and scopes are checked separately, so two lots sharing a role fail even if their
// scopes differ. An empty list passes. The sets hold views into the caller's assignments, which
// therefore must not change during the call.
bool runner_contracts_distinct(std::span<const WorkAssignment> assignments) {
  std::unordered_set<std::string_view> roles;
  std::unordered_set<std::string_view> scopes;
  for (const auto& a : assignments) {
    roles.insert(a.role);
    scopes.insert(a.scope);
  }
  return roles.size() == assignments.size() && scopes.size() == assignments.size();
}

namespace {

// Looked up as substrings of the lowercased task, so "jeux" matches through "jeu". Entries must be
// in lowercase to match, and a short new entry will also match inside longer words. Accented and
// plain spellings are separate entries because the search compares bytes.
constexpr std::string_view kGameWords[] = {"jeu",    "game",   "arkanoid", "breakout", "lode runner",
                                           "karate", "karaté", "canvas",   "sprite",   "plateforme"};
constexpr std::string_view kSoftwareWords[] = {"code",       "fonction",    "rust",        "python",
                                               "javascript", "html",        "css",         "api",
                                               "application", "logiciel",   "implémente",  "implemente"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// Agent families from most to least suited for each kind. The position sets the score in
// runner_lot_affinity, so reordering a list changes who gets which lot. The arrays are static,
// which keeps the returned span valid after the call. Standalone has no list and gives an empty
// span.
std::span<const std::string_view> preferences(LotKind kind) {
  static constexpr std::string_view foundation[] = {"fable", "kimi", "codex", "hermes", "grok", "qwen", "phi"};
  static constexpr std::string_view core[] = {"grok", "codex", "qwen", "hermes", "phi", "kimi", "fable"};
  static constexpr std::string_view experience[] = {"kimi", "fable", "grok", "qwen", "codex", "hermes", "phi"};
  static constexpr std::string_view verification[] = {"codex", "fable", "grok", "hermes", "qwen", "kimi", "phi"};
  static constexpr std::string_view resilience[] = {"codex", "grok", "hermes", "qwen", "fable", "phi", "kimi"};
  static constexpr std::string_view safety[] = {"codex", "fable", "hermes", "grok", "qwen", "kimi", "phi"};
  static constexpr std::string_view operability[] = {"codex", "grok", "hermes", "fable", "qwen", "kimi", "phi"};
  static constexpr std::string_view specialist[] = {"hermes", "qwen", "phi", "kimi", "grok", "codex", "fable"};
  switch (kind) {
    case LotKind::Foundation: return foundation;
    case LotKind::Core: return core;
    case LotKind::Experience: return experience;
    case LotKind::Verification: return verification;
    case LotKind::Resilience: return resilience;
    case LotKind::Safety: return safety;
    case LotKind::Operability: return operability;
    case LotKind::Specialist: return specialist;
    case LotKind::Standalone: break;
  }
  return {};
}

std::string_view lot_title(LotKind kind) {
  switch (kind) {
    case LotKind::Standalone: return "livraison complète";
    case LotKind::Foundation: return "socle et contrats";
    case LotKind::Core: return "cœur fonctionnel";
    case LotKind::Experience: return "expérience et interfaces";
    case LotKind::Verification: return "vérification indépendante";
    case LotKind::Resilience: return "performance et résilience";
    case LotKind::Safety: return "sécurité et accessibilité";
    case LotKind::Operability: return "observabilité et exploitation";
    case LotKind::Specialist: return "spécialité complémentaire";
  }
  // Reached only by a value outside the enum, since each kind returns above.
  return "";
}

std::string_view domain_instruction(TaskDomain domain, LotKind kind) {
  // The domain's numeric value picks the text, so the three entries of each table must stay in the
  // order of TaskDomain's values, and a new domain needs an entry in each table.
  const int d = static_cast<int>(domain);
  static constexpr std::string_view foundation[] = {
      "Produis le socle minimal complet et jouable : structure mono-fichier, état public, boucle unique, "
      "initialisation et flux principal simple. Fige les interfaces et points d'extension ; laisse la mécanique "
      "approfondie, le polish et la validation aux autres lots.",
      "Produis un socle minimal exécutable : structures, interfaces, flux de données, gestion d'erreurs de base et "
      "chemin nominal. Fige les contrats publics ; laisse les algorithmes approfondis, l'interface et la validation "
      "aux autres lots.",
      "Produis un socle cohérent et directement assemblable : hypothèses, structure, chemin nominal et interfaces "
      "entre contributions. Laisse l'approfondissement et la critique indépendante aux autres lots."};
  static constexpr std::string_view core[] = {
      "Implémente la mécanique centrale : état de partie, boucle temporelle, déplacements, collisions, règles, "
      "progression et conditions de fin. Laisse rendu, audio et validation aux autres lots.",
      "Implémente la logique métier et les algorithmes centraux derrière les interfaces prévues. Laisse présentation, "
      "documentation et validation indépendante aux autres lots.",
      "Développe la solution principale et son raisonnement opérationnel. Laisse cadrage, critique et validation "
      "indépendante aux autres lots."};
  static constexpr std::string_view experience[] = {
      "Prends exclusivement le rendu, les animations, les commandes clavier/tactiles, l'audio, les écrans et "
      "l'adaptation responsive. Branche-toi sur l'état public sans réécrire la mécanique centrale.",
      "Prends les adaptateurs, l'interface utilisateur, les entrées/sorties et la persistance autour du cœur. Ne "
      "duplique pas la logique métier.",
      "Traite l'usage concret, la présentation et les interactions avec la solution principale sans refaire son "
      "raisonnement central."};
  switch (kind) {
    case LotKind::Foundation: return foundation[d];
    case LotKind::Core: return core[d];
    case LotKind::Experience: return experience[d];
    // The other kinds have the same instruction in each domain, written directly in
    // runner_lot_brief.
    default: return "";
  }
}

}  // namespace

std::string_view lot_kind_id(LotKind kind) {
  switch (kind) {
    case LotKind::Standalone: return "standalone";
    case LotKind::Foundation: return "foundation";
    case LotKind::Core: return "core";
    case LotKind::Experience: return "experience";
    case LotKind::Verification: return "verification";
    case LotKind::Resilience: return "resilience";
    case LotKind::Safety: return "safety";
    case LotKind::Operability: return "operability";
    case LotKind::Specialist: return "specialist";
  }
  // A value outside the enum gets the id of the standalone lot.
  return "standalone";
}

// Games are tested before software because a game request often names a language too: "un jeu en
// python" matches both lists and comes out as Game. A task matching neither list, an empty one
// included, is General.
TaskDomain runner_task_domain(std::string_view task) {
  const std::string lowered = ascii_lower(task);
  if (contains_any(lowered, kGameWords)) return TaskDomain::Game;
  if (contains_any(lowered, kSoftwareWords)) return TaskDomain::Software;
  return TaskDomain::General;
}

WorkAssignment runner_standalone_assignment(std::string_view agent) {
  // The domain and ordinal passed here have no effect, as the standalone brief uses neither.
  auto brief = runner_lot_brief(TaskDomain::General, LotKind::Standalone, 1);
  return WorkAssignment{std::string(agent), std::move(brief.title), std::move(brief.instruction),
                        std::move(brief.deliverable), 1, 1, true, LotKind::Standalone};
}

// Builds the text of one lot. The domain changes the instruction of Foundation, Core and
// Experience only, and the ordinal is used by Specialist only. Title and deliverable do not depend
// on the domain.
LotBrief runner_lot_brief(TaskDomain domain, LotKind kind, std::uint64_t ordinal) {
  LotBrief brief;
  brief.title = std::string(lot_title(kind));
  switch (kind) {
    case LotKind::Standalone:
      brief.instruction = "Traite la mission complète de bout en bout.";
      brief.deliverable = "Une réponse complète respectant l'intégralité de la mission.";
      break;
    case LotKind::Foundation:
      brief.instruction = std::string(domain_instruction(domain, kind));
      brief.deliverable =
          "Un socle minimal autonome ou un squelette directement intégrable, avec les interfaces, invariants et "
          "points d'extension explicitement nommés.";
      break;
    case LotKind::Core:
      brief.instruction = std::string(domain_instruction(domain, kind));
      brief.deliverable =
          "Du code ou des étapes directement intégrables pour le cœur, avec les interfaces consommées et produites "
          "explicitement nommées.";
      break;
    case LotKind::Experience:
      brief.instruction = std::string(domain_instruction(domain, kind));
      brief.deliverable =
          "Des composants d'interface concrets et leur contrat de branchement au cœur, sans copie du cœur lui-même.";
      break;
    case LotKind::Verification:
      brief.instruction =
          "Construis les critères de réussite, cas limites et scénarios de rupture. Relève les conflits probables "
          "entre lots et propose uniquement les corrections ciblées nécessaires ; ne refais pas toute la solution.";
      brief.deliverable =
          "Une matrice de validation objective, une liste de défauts bloquants et des corrections précises ou "
          "snippets limités aux défauts détectés.";
      break;
    case LotKind::Resilience:
      brief.instruction =
          "Analyse la boucle critique, les coûts, la concurrence, les timeouts et les modes dégradés. N'interviens "
          "que sur les points de performance ou de continuité.";
      brief.deliverable =
          "Des budgets mesurables, des garde-fous et des optimisations localisées avec leurs conditions "
          "d'application.";
      break;
    case LotKind::Safety:
      brief.instruction =
          "Traite les entrées hostiles, la confidentialité, les permissions, l'accessibilité et les usages clavier. "
          "Ne réécris ni le cœur ni la présentation générale.";
      brief.deliverable =
          "Une revue bornée avec exigences vérifiables et correctifs strictement liés à la sécurité ou à "
          "l'accessibilité.";
      break;
    case LotKind::Operability:
      brief.instruction =
          "Définis diagnostics, états visibles, reprise, packaging et documentation d'exploitation. N'empiète pas "
          "sur l'implémentation fonctionnelle.";
      brief.deliverable =
          "Des événements, messages, procédures de reprise et critères d'exploitation directement intégrables.";
      break;
    case LotKind::Specialist:
      // Several specialists can be in one plan, so the ordinal goes into the title to keep their
      // roles distinct: the eighth lot becomes "spécialité complémentaire 8".
      brief.title = fmt::format("{} {}", lot_title(kind), ordinal);
      // Names the lots before this one, "1 à 7" for ordinal 8. Ordinal 0 is handled apart because
      // the unsigned subtraction would wrap to a huge number.
      brief.instruction = fmt::format(
          "Choisis un sous-problème encore non couvert par les lots 1 à {} et traite uniquement ce sous-problème. "
          "Commence par le nommer et explique son interface avec les autres lots.",
          ordinal == 0 ? 0 : ordinal - 1);
      brief.deliverable = "Une contribution non redondante, bornée, avec son point d'intégration explicite.";
      break;
  }
  return brief;
}

// Scores an agent for a kind by its family's place in the preference list: 100 for the first, then
// 10 less for each place, down to 40 for the seventh. For Core, "grok" gets 100 and "codex" 90. An
// unlisted agent gets 1, and so does any agent for Standalone. The result has to stay above 0,
// because runner_assign_lot_agents starts from 0; a list of more than ten families would break
// that.
std::uint8_t runner_lot_affinity(LotKind kind, std::string_view agent) {
  if (kind == LotKind::Standalone) return 1;
  const std::string name = ascii_lower(agent);
  std::uint8_t score = 100;
  for (auto family : preferences(kind)) {
    // Accepts the bare family name or the name followed by a dash: "codex-mini" belongs to
    // "codex", "codex2" does not.
    if (name == family || (name.starts_with(family) && name.size() > family.size() && name[family.size()] == '-'))
      return score;
    score -= 10;
  }
  return 1;
}

// Greedy: each kind in turn takes the best agent still in the pool and never gives it back, so
// earlier kinds choose first. With "codex" and "hermes", Foundation takes codex (80 against 70),
// and Core is left with hermes at 70 although codex would have scored 90 there. The order of
// `kinds` is therefore a priority order. A pool larger than `kinds` leaves agents without a lot; a
// smaller one throws.
std::vector<WorkAssignment> runner_assign_lot_agents(std::span<const LotKind> kinds, std::vector<std::string> pool,
                                                     TaskDomain domain, std::uint64_t total) {
  std::vector<WorkAssignment> plan;
  plan.reserve(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The pool and the kinds have the same length by construction.
    if (pool.empty()) throw std::logic_error("un type de lot possède encore un agent");
    std::size_t best = 0;
    // Below the lowest affinity, 1, so the first agent examined always becomes the candidate.
    std::uint8_t best_score = 0;
    for (std::size_t j = 0; j < pool.size(); ++j) {
      const auto score = runner_lot_affinity(kinds[i], pool[j]);
      // Equal scores go to the name that sorts first, which makes the choice independent of the
      // pool's order. This is what decides between two unlisted agents, both at 1.
      if (score > best_score || (score == best_score && pool[j] < pool[best])) {
        best = j;
        best_score = score;
      }
    }
    // The name is moved out before its slot is erased. Erasing it means each pool entry gets one
    // lot at most; a name listed twice in the team is two entries and can get two lots.
    std::string agent = std::move(pool[best]);
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    const std::uint64_t ordinal = i + 1;
    auto brief = runner_lot_brief(domain, kinds[i], ordinal);
    plan.push_back(WorkAssignment{std::move(agent), std::move(brief.title), std::move(brief.instruction),
                                  std::move(brief.deliverable), ordinal, total, false, kinds[i]});
  }
  return plan;
}

// Gives one lot per team entry, numbered from 1 in the order of the kinds, not of the team. For
// "codex", "grok" and "fable", Foundation goes to fable (100), Core to grok (100, against 90 for
// codex) and Verification to codex, the last one left.
std::vector<WorkAssignment> runner_plan_lots(std::string_view task, std::span<const std::string> team) {
  const std::size_t n = team.size();
  if (n == 0) return {};
  // A lone agent gets the whole mission, so neither the domain nor affinity is looked at.
  if (n == 1) return {runner_standalone_assignment(team.front())};
  const TaskDomain domain = runner_task_domain(task);
  std::vector<std::string> pool(team.begin(), team.end());
  std::stable_sort(pool.begin(), pool.end());
  std::vector<LotKind> kinds;
  if (n == 2) {
    kinds = {LotKind::Foundation, LotKind::Core};
  } else if (n == 3) {
    // The third agent checks the work; a separate Experience lot appears only from four agents on.
    kinds = {LotKind::Foundation, LotKind::Core, LotKind::Verification};
  } else {
    constexpr LotKind named[] = {LotKind::Foundation, LotKind::Core,   LotKind::Experience, LotKind::Verification,
                                 LotKind::Resilience, LotKind::Safety, LotKind::Operability};
    // The first seven lots take the named kinds in order and any beyond that are Specialist: nine
    // agents give seven named lots and specialists 8 and 9. This yields exactly n kinds, as many
    // as the pool has agents, so the pool cannot run out during assignment.
    for (std::size_t i = 0; i < n; ++i) kinds.push_back(i < std::size(named) ? named[i] : LotKind::Specialist);
  }
  return runner_assign_lot_agents(kinds, std::move(pool), domain, n);
}

}  // namespace corvane
