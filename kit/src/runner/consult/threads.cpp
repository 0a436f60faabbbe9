/*
 * Runs one blocking contribution per call through the tmux, official client or Ollama back-end and
 * turns what comes back into an answer or a failure. Each entry point owns its job by value, reads
 * the clock before and after the back-end call, and gives up the job's label only once that call
 * has returned. The first two share one conversion, which estimates tokens from the text. The
 * Ollama path does its own, because it receives counts and has to work out the failure state
 * itself.
 */
#include "runner/consult/threads.hpp"

#include <chrono>
#include <filesystem>

#include "platform/clock.hpp"
#include "provider/core/direct.hpp"
#include "provider/panes/pane.hpp"

namespace corvane {

const std::string_view kTeamContributionSystemPrompt =
    "Tu participes à une équipe qui résout une tâche ENSEMBLE. Donne ta MEILLEURE contribution, concise et "
    "concrète, en français. Pas de préambule.";

namespace {

// Only an absent marker gives nullopt; an empty string still becomes a path, an empty one.
std::optional<std::filesystem::path> marker_path(const std::optional<std::string>& marker) {
  if (!marker) return std::nullopt;
  return std::filesystem::path(*marker);
}

// Tmux and official client: the back-end already set the failure's state.
runner::ContributionOutcome from_text_answer(std::expected<std::string, ContributionFailure> got,
                                             std::uint64_t started, std::string label,
                                             runner::ContributionSource source) {
  // Read first, so that counting the tokens does not add to the measured time.
  const std::uint64_t ended = unix_now_nanos();
  if (!got) return runner::ContributionFailure{std::move(got.error().message), got.error().state};
  // Has to come before the return, whose first initialiser moves the text out of `got`; a count
  // made after that would read a moved-from string.
  const std::uint64_t tokens = contribution_tokens_from_text(*got);
  return runner::ContributionAnswer{std::move(*got), std::move(label), contribution_elapsed_secs(started, ended),
                                    tokens, source};
}

}  // namespace

runner::ContributionOutcome runner_thread_tmux(TmuxContributionJob job) {
  const std::uint64_t started = unix_now_nanos();
  auto got = provider_collect_spool_artifact(job.agent, job.target, job.team_line, job.task, job.experimental_artefact,
                                             std::chrono::seconds(job.time_limit_secs),
                                             marker_path(job.cancel_marker), job.assignment);
  return from_text_answer(std::move(got), started, std::move(job.label), runner::ContributionSource::TmuxEstimate);
}

runner::ContributionOutcome runner_thread_official_cli(CliContributionJob job) {
  const std::uint64_t started = unix_now_nanos();
  auto got = provider_official_cli_contribute(job.agent, job.work_dir, job.team_line, job.task,
                                              job.experimental_artefact, std::chrono::seconds(job.time_limit_secs),
                                              marker_path(job.cancel_marker), job.assignment);
  return from_text_answer(std::move(got), started, std::move(job.label),
                          runner::ContributionSource::OfficialCliEstimate);
}

runner::ContributionOutcome runner_thread_ollama(OllamaContributionJob job) {
  const std::uint64_t started = unix_now_nanos();
  // Kept in a local because it is needed twice: by the call, and afterwards to classify a failure.
  const auto marker = marker_path(job.cancel_marker);
  auto got = provider_ollama_direct_contribute(job.model, job.prompt, kTeamContributionSystemPrompt, job.run_nonce,
                                               std::chrono::seconds(job.time_limit_secs), marker, job.bounded);
  const std::uint64_t ended = unix_now_nanos();
  if (!got) {
    // Classified while the error is still whole; the next line moves its message away.
    const AgentRunState kind = classify_contribution_failure(got.error(), marker);
    return runner::ContributionFailure{std::move(got.error().message), kind};
  }
  return runner::ContributionAnswer{std::move(got->text), std::move(job.label),
                                    contribution_elapsed_secs(started, ended), contribution_tokens_from_counts(*got),
                                    runner::ContributionSource::OllamaCount};
}

}  // namespace corvane
