/*
 * Runs one task through a team of local models in three rounds: each member drafts, the members
 * other than the synthesizer criticise, and the synthesizer writes the final answer. The drafts
 * feed the critique prompts, and both feed the final one, while events tell the page about each
 * step. The stop file is checked before each question to a model and also handed to the call. An
 * error or a stop returns at once without a partial result, and usage is recorded only when a
 * final answer exists.
 */
#include <fmt/format.h>

#include <limits>

#include "cooperate/cooperate.hpp"
#include "lib/page_events.hpp"
#include "local_work_commands/local_work_commands.hpp"
#include "orchestration/sinks.hpp"
#include "platform/clock.hpp"
#include "roles/roles.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {

// Sums the counts of the replies that gave both numbers; a reply lacking either is skipped whole.
// Replies of (10, 5), none and (7, 3) give 17 and 8. `measured` tells a real total of zero from no
// count at all.
struct TokenCounters {
  std::uint64_t prompt = 0;
  std::uint64_t generated = 0;
  bool measured = false;

  void count(const CoopReply& reply) {
    if (!reply.prompt_tokens || !reply.generated_tokens) return;
    prompt = saturating_add_u64(prompt, *reply.prompt_tokens);
    generated = saturating_add_u64(generated, *reply.generated_tokens);
    measured = true;
  }
};

Json contributions_json(const std::vector<CoopContribution>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

// Must be called after the final reply, since the finish time is taken here and the status is read
// from the answer's text.
void record_usage(const CoopRunInput& input, const std::vector<CoopMember>& members, std::size_t drafts,
                  std::size_t critiques, const std::string& final_answer, const TokenCounters& tokens) {
  UsageObservationInput in;
  in.project_id = "vudizuz-local";
  in.run_id = input.run_id;
  in.intent = "consult_only";
  in.task_class = "simple";
  in.agents = input.agent_ids;
  in.started_at = input.started_at;
  in.finished_at = unix_now_secs();
  // One turn per draft, one per critique and one for the synthesis. Three members give 3 + 2 + 1 =
  // 6. The sum is held to the 32-bit maximum before the cast.
  in.turns_total = static_cast<std::uint32_t>(std::min<std::size_t>(drafts + critiques + 1,
                                                                     std::numeric_limits<std::uint32_t>::max()));
  in.human_interventions = 1;
  // A call that fails never gets this far, so failure is recognised here only by how the answer
  // text begins.
  const bool failed = final_answer.starts_with("(erreur");
  in.terminal_status = failed ? "failed" : "succeeded";
  in.gate_success = !failed;
  in.quota_before = "unlimited";
  in.quota_after = "unlimited";
  in.monthly_cost_status = "not_applicable";
  // Without a measured reply the two fields stay unset, so the ledger does not show zeros as if
  // they had been counted.
  if (tokens.measured) {
    in.measured_prompt_tokens = tokens.prompt;
    in.measured_generated_tokens = tokens.generated;
  }
  in.token_kind = tokens.measured ? "measured" : "unknown";
  in.surface = "cooperate";
  in.arrangement = coop_team_label(members);
  // The page gets its result even when the ledger cannot take the line.
  (void)usage_append_observation(input.home, in, std::nullopt);
}

}  // namespace

Result<Json> coop_concertation_run(const CoopRunInput& input) {
  const std::optional<std::filesystem::path> stop = input.stop_file;
  // Checked before the model list is requested, so a run stopped early makes no call to the
  // server.
  if (auto c = coop_check_cancelled(stop); !c) return std::unexpected(c.error());
  auto installed = ollama_list_models(ollama_endpoint(""));
  if (!installed) return std::unexpected(installed.error());
  std::vector<CoopMember> planned;
  for (const auto& [agent, model] : input.local_agents) planned.push_back({agent, model});
  // From here on the selected team counts, not the planned one; its notes are sent to the page as
  // phases.
  auto team = coop_select_team(planned, *installed);
  if (!team) return std::unexpected(team.error());
  for (const auto& note : team->notes) coop_emit_event({CoopEvent::Phase{note}});

  // The workshop is given no ledger rows, so no agent is named and the first
  // member synthesises.
  const auto named = roles_best_agent_for({}, AgentRole::Synthesizer);
  const CoopMember synthesizer = coop_member_for_agent(team->members, named);
  std::vector<CoopDispatchEntry> dispatch;
  for (const auto& m : team->members) {
    // The label names the synthesizer's last role only: it also writes a draft in the first round.
    dispatch.push_back({m.agent, m.agent == synthesizer.agent ? "synthétiseur" : "proposeur + critique"});
  }
  coop_emit_event({CoopEvent::Phase{"répartition des rôles"}});
  coop_emit_event({CoopEvent::Dispatch{dispatch}});

  TokenCounters tokens;
  std::vector<CoopContribution> drafts;
  // Members are asked one after another and see only the task, not each other's drafts.
  for (const auto& m : team->members) {
    if (auto c = coop_check_cancelled(stop); !c) return std::unexpected(c.error());
    coop_emit_event({CoopEvent::Phase{"proposition — " + m.agent}});
    auto reply = coop_ask_model(m.model, input.task, kCoopProposalSystem, stop);
    if (!reply) return std::unexpected(reply.error());
    tokens.count(*reply);
    drafts.push_back({m.agent, m.model, std::move(reply->text)});
    // The draft is stored first, so the event and the later prompts carry the same text.
    coop_emit_event({CoopEvent::Draft{drafts.back()}});
  }

  std::vector<CoopContribution> critiques;
  // Starts once all drafts are in, because each critique prompt is built from the full list. A
  // team of one skips this loop, and its final prompt has one draft and no critiques, for two
  // turns in all.
  for (const auto& m : team->members) {
    if (m.agent == synthesizer.agent) continue;
    if (auto c = coop_check_cancelled(stop); !c) return std::unexpected(c.error());
    coop_emit_event({CoopEvent::Phase{"concertation — " + m.agent}});
    auto reply = coop_ask_model(m.model, coop_reaction_prompt(input.task, drafts, m.agent), kCoopReactionSystem, stop);
    if (!reply) return std::unexpected(reply.error());
    tokens.count(*reply);
    critiques.push_back({m.agent, m.model, std::move(reply->text)});
    coop_emit_event({CoopEvent::Critique{critiques.back()}});
  }

  if (auto c = coop_check_cancelled(stop); !c) return std::unexpected(c.error());
  coop_emit_event({CoopEvent::Phase{"synthèse — " + synthesizer.agent}});
  auto final_reply = coop_ask_model(synthesizer.model, coop_final_prompt(input.task, drafts, critiques),
                                    kCoopSynthesisSystem, stop);
  if (!final_reply) return std::unexpected(final_reply.error());
  tokens.count(*final_reply);
  coop_emit_event({CoopEvent::Final{final_reply->text}});

  // The page has already received the final answer as an event, so writing the ledger does not
  // delay it.
  record_usage(input, team->members, drafts.size(), critiques.size(), final_reply->text, tokens);

  Json out = Json::object();
  out["task"] = input.task;
  out["dispatch"] = to_json(dispatch);
  out["drafts"] = contributions_json(drafts);
  out["critiques"] = contributions_json(critiques);
  out["final_answer"] = final_reply->text;
  out["synthesizer"] = synthesizer.agent;
  return out;
}

}  // namespace corvane
