#pragma once
// The concertation ("Vudizuz") of local Ollama models: the team (each
// planned member keeps its model when installed, otherwise gets the installed
// model closest by size and family, with a French note), the prompts of the
// proposal, reaction and synthesis stages, and one model call per step that
// turns every failure into a French text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ollama/operations.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kCoopCancelled = "vudizuz annulé";

struct CoopMember {
  std::string agent;
  std::string model;
  bool operator==(const CoopMember&) const = default;
};

struct CoopTeam {
  std::vector<CoopMember> members;  // one per planned member, planned order
  std::vector<std::string> notes;   // one per substituted member
};

// ---- Names and sizes (billions of parameters) -----------------------------
std::string coop_base_name(std::string_view name);
std::optional<double> coop_parse_size_text(std::string_view text);
std::optional<double> coop_tag_size(std::string_view name);
std::optional<double> coop_default_size(std::string_view name);
// Parameter size text, else tag, else bytes / 650 000 000, else family default.
std::optional<double> coop_installed_size(const OllamaModel& model);

// ---- The team --------------------------------------------------------------
// Lower is a better substitute for a planned model of size `planned_size`.
double coop_candidate_score(const OllamaModel& candidate, double planned_size,
                            const std::vector<CoopMember>& chosen, const std::vector<CoopMember>& planned,
                            std::string_view planned_model);
Result<CoopTeam> coop_select_team(const std::vector<CoopMember>& planned, const std::vector<OllamaModel>& installed);
// The first member of that agent, else the first member, else empty texts.
CoopMember coop_member_for_agent(const std::vector<CoopMember>& members, const std::optional<std::string>& agent);
// "agent.model" with ":" as "-", sorted, unique, joined with "+".
std::string coop_team_label(const std::vector<CoopMember>& members);

// ---- Prompts and model calls -----------------------------------------------
inline constexpr std::string_view kCoopProposalSystem =
    "Tu participes à une équipe de modèles IA qui résout une tâche ensemble. Donne ta MEILLEURE réponse à la "
    "tâche : concise, concrète, en français. Pas de préambule.";
inline constexpr std::string_view kCoopReactionSystem =
    "Tu es dans un atelier de modèles IA qui améliorent une réponse ENSEMBLE. On te donne la tâche et les "
    "propositions des AUTRES modèles. Réagis en 2 à 4 phrases : ce qui manque, les erreurs à corriger, et TA "
    "meilleure amélioration. Direct, concis, français. Ne réécris pas toute la réponse.";
inline constexpr std::string_view kCoopSynthesisSystem =
    "Tu es le SYNTHÉTISEUR d'une équipe de modèles IA. On te donne une tâche, les propositions de plusieurs "
    "modèles, et leur concertation. Produis LA meilleure réponse finale : combine les forces, corrige les "
    "erreurs, intègre les remarques, tranche les désaccords. Ne mentionne ni les brouillons ni les modèles. "
    "Français, clair, structuré.";

struct CoopReply {
  std::string text;  // trimmed
  std::optional<std::uint64_t> prompt_tokens;     // both present or both absent
  std::optional<std::uint64_t> generated_tokens;
};

// One draft or critique; also the payload of `coop:draft` and `coop:critique`.
struct CoopContribution {
  std::string agent;
  std::string model;
  std::string text;
  bool operator==(const CoopContribution&) const = default;
};

// The workshop's progress, handed one at a time to its caller's sink.
// One member's role; also an entry of `coop:dispatch`.
struct CoopDispatchEntry {
  std::string agent;
  std::string role;
};

struct CoopEvent {
  struct Phase { std::string text; };
  struct Dispatch { std::vector<CoopDispatchEntry> entries; };
  struct Draft { CoopContribution contribution; };
  struct Critique { CoopContribution contribution; };
  struct Final { std::string text; };

  using Kind = std::variant<Phase, Dispatch, Draft, Critique, Final>;
  Kind kind;
};

// "vudizuz annulé" once the stop file exists, whatever it holds.
Result<void> coop_check_cancelled(const std::optional<std::filesystem::path>& stop_file);
Result<CoopReply> coop_ask_model(std::string_view model, std::string_view prompt, std::string_view system,
                                 const std::optional<std::filesystem::path>& stop_file);
std::string coop_reaction_prompt(std::string_view task, const std::vector<CoopContribution>& drafts,
                                 std::string_view own_agent);
std::string coop_final_prompt(std::string_view task, const std::vector<CoopContribution>& drafts,
                              const std::vector<CoopContribution>& critiques);

}  // namespace corvane
