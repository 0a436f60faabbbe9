/*
 * Turns the collected contributions into the returned outcome: a local model merges them into one
 * text, which is filtered, judged and recorded, and then the run's data moves into the result. A
 * failed or empty synthesis returns early, before the final files, the judge or the budget are
 * reached. With no contributions the synthesis is skipped, and the later steps work on an empty
 * final text.
 */
#include "runner/consult/outcome.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_catalog/catalog.hpp"
#include "control/credentials.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "provider/core/direct.hpp"
#include "runner/core/run_ids.hpp"
#include "runner/synthesis/judged_artifact.hpp"
#include "shadow/history.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Run files are written in place; a failure never stops the run.
void write_run_file(const fs::path& path, std::string_view bytes) {
  (void)write_file_in_place(path, bytes, 0644, /*sync=*/false);
}

struct Synthesis {
  std::string text;
  std::uint64_t tokens = 0;
};

// The synthesis model's answer is taken in as every agent's is: without its
// credential lines, which it may have made up or copied.
Result<Synthesis> synthesise(const CollectedRun& run, const ConsultationRequest& request,
                             const ConsultationOptions& options) {
  const auto prompt =
      runner_integrator_prompt(request.task, run.contributions, options.experimental_artefact, run.team);
  const std::string key = run.run_id + "-synth";
  // Short limits are raised: a request of 10 seconds still gives the model 30, one of 120 keeps
  // its 120.
  const auto limit = std::chrono::seconds(std::max<std::uint64_t>(request.time_limit_secs, 30));
  if (options.experimental_artefact) {
    auto answer = provider_ollama_repair(run.synthesis_model, prompt.prompt, prompt.system, key, limit,
                                         options.cancel_marker);
    if (!answer) return std::unexpected("synthèse locale indisponible : " + answer.error());
    return Synthesis{control_answer_without_credentials(answer->text), answer->tokens};
  }
  // A cancel marker or strict mode is enough to set this, the same condition that dispatch uses
  // for local contributions.
  const bool bounded = options.cancel_marker.has_value() || options.strict;
  auto answer = provider_ollama_direct_contribute(run.synthesis_model, prompt.prompt, prompt.system, key, limit,
                                                  options.cancel_marker, bounded);
  if (!answer) return std::unexpected("synthèse locale indisponible : " + answer.error().message);
  return Synthesis{control_answer_without_credentials(answer->text), contribution_tokens_from_counts(*answer)};
}

}  // namespace

// A verdict with none of these four set holds no evidence, so its grade is ignored. One set field
// is enough to let the grade decide: a verdict with a kind and any grade but ok gives "false".
std::string_view runner_judge_success(const JudgeVerdict& verdict) {
  if (!verdict.kind && !verdict.compiled && !verdict.ran && !verdict.test_counts) return "unknown";
  return verdict.grade == JudgeGrade::ok ? "true" : "false";
}

std::string runner_journal_markdown(const ConsultationRequest& request, const CollectedRun& run,
                                    std::uint64_t mean_delay_s) {
  std::string out = fmt::format("# Mission #{}\ntâche : {}\néquipe : {}\n\n", run.run_id, request.task,
                                fmt::join(request.team, ", "));
  for (const auto& c : run.contributions) {
    // A contribution carries the id of the agent that answered, which after a fallback can differ
    // from the one assigned; such an agent may have no entry in the team map.
    const auto it = run.team.find(c.agent);
    const std::string_view lot = it == run.team.end() ? std::string_view("lot non résolu") : it->second.role;
    out += fmt::format("- {} · {} : {}s\n", c.agent, lot, c.elapsed_s);
  }
  out += fmt::format(
      "\nplan : {} · réponses : {} · tokens mesurés localement ou estimés cloud : ~{} · délai moyen {}s\n",
      run.plan_sha256, run.contributions.size(), run.tokens_total, mean_delay_s);
  return out;
}

// Nothing is put between the header constant and the row. The row has six cells: team, task key,
// cloud tokens, local tokens, mean delay and judge result.
std::string runner_journal_table(const ConsultationRequest& request, const CollectedRun& run,
                                 std::uint64_t mean_delay_s, std::string_view judge_success) {
  return fmt::format("{}{}\t{}\t{}\t{}\t{}\t{}\n", kShadowTableHeader, fmt::join(request.team, "+"),
                     runner_task_key(request.task), run.tokens_cloud, run.tokens_local, mean_delay_s, judge_success);
}

// Answers are matched to assignments by agent name. With work for A and B and an answer only from
// A the result is unproven, and so it is when a fallback agent answers for B under its own name.
// The test for an empty list is needed because all_of is true on it.
std::string_view runner_work_marker(std::span<const WorkAssignment> assignments,
                                    std::span<const Contribution> contributions) {
  const bool all_answered = std::all_of(assignments.begin(), assignments.end(), [&](const WorkAssignment& a) {
    return std::any_of(contributions.begin(), contributions.end(),
                       [&](const Contribution& c) { return c.agent == a.agent; });
  });
  if (!all_answered || assignments.empty()) return kUnprovenWorkMarker;
  if (assignments.size() == 1) return kSoloWorkMarker;
  return runner_contracts_distinct(assignments) ? kPartitionedWorkMarker : kUnprovenWorkMarker;
}

Result<ConsultationOutcome> runner_consultation_outcome(CollectedRun run, const ConsultationRequest& request,
                                                        const ConsultationOptions& options,
                                                        const RunnerCallback& emit, const RunnerJudge& judge) {
  std::string final_text;
  if (!run.contributions.empty()) {
    auto synthesis = synthesise(run, request, options);
    if (!synthesis) return std::unexpected(std::move(synthesis.error()));
    run.tokens_total += synthesis->tokens;
    run.tokens_local += synthesis->tokens;
    if (text_trim_ws(synthesis->text).empty()) return std::unexpected(std::string("la synthèse locale est vide"));
    if (options.experimental_artefact) {
      auto artefact = runner_judged_artifact(synthesis->text, options.no_files);
      if (!artefact) return std::unexpected(std::move(artefact.error()));
      final_text = std::move(*artefact);
    } else {
      auto neutral = runner_neutralize_execution_claims(synthesis->text);
      // Nothing of the synthesis survived: its fixed stand-in is no result.
      if (neutral.kept_nothing || text_trim_ws(neutral.text).empty())
        return std::unexpected(
            std::string("la synthèse de consultation ne contenait que des revendications d'exécution"));
      if (neutral.neutralized) emit(RunnerEvent{RunnerEvent::Phase{"synthèse : revendications d'exécution neutralisées"}});
      final_text = std::move(neutral.text);
    }
    emit(RunnerEvent{RunnerEvent::Final{final_text}});
  }

  std::string_view judge_success = "unknown";
  if (!options.no_files) {
    // Written before the judge is handed the run directory, and written even when the text is
    // empty.
    write_run_file(run.run_dir / "final.md", final_text);
    std::optional<std::string> tests;
    // Blank tests reach the judge as none at all, not as an empty test text.
    if (!text_trim_ws(request.objective_tests).empty()) tests = request.objective_tests;
    judge_success = runner_judge_success(judge(run.run_dir, final_text, tests));
  }

  // Charges an agent's budget with a quarter of its characters as a token estimate: 1000
  // characters count as 250, and 3 as 0. Only a catalog entry of a kind other than Cloud is
  // exempt, so an agent the catalog does not know is charged too. This happens with no_files as
  // well.
  for (const auto& c : run.contributions) {
    if (auto entry = agent_catalog_find(c.agent); entry && entry->kind != AgentKind::Cloud) continue;
    (void)budget_add_spent(run.home, c.agent, text_char_count(c.text) / 4);
  }

  std::uint64_t delay_sum = 0;
  for (const auto& c : run.contributions) delay_sum += c.elapsed_s;
  // Whole seconds, rounded down: delays of 10 and 15 give 12. The test for an empty list avoids a
  // division by zero.
  const std::uint64_t mean_delay_s = run.contributions.empty() ? 0 : delay_sum / run.contributions.size();

  if (!options.no_files) {
    write_run_file(run.run_dir / "journal.md", runner_journal_markdown(request, run, mean_delay_s));
    write_run_file(run.run_dir / "journal.tsv", runner_journal_table(request, run, mean_delay_s, judge_success));
  }

  ConsultationOutcome outcome;
  // The marker needs the contributions, so it is worked out before they are moved out of the run.
  outcome.work_marker = std::string(runner_work_marker(run.assignments, run.contributions));
  outcome.contracts_distinct = runner_contracts_distinct(run.assignments);
  outcome.assignment_count = static_cast<std::uint32_t>(run.assignments.size());
  outcome.run_id = std::move(run.run_id);
  outcome.contributions = std::move(run.contributions);
  outcome.final_text = std::move(final_text);
  outcome.plan_sha256 = std::move(run.plan_sha256);
  outcome.tokens_total = run.tokens_total;
  outcome.mean_delay_s = mean_delay_s;
  return outcome;
}

}  // namespace corvane
