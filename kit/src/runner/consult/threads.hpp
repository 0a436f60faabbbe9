#pragma once
// The team threads of a consultation: each carries out exactly one blocking
// contribution through the agent back-ends and hands back one outcome,
// measured and counted. They write no file and send no event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/core/runner_event.hpp"
#include "runner/core/work_lots.hpp"

namespace corvane {

// The runner's records of one thread, apart from the back-ends' own
// contribution records.
namespace runner {

enum class ContributionSource : std::uint8_t {
  OllamaCount = 0,          // counted by the local model
  TmuxEstimate = 1,         // characters / 4 of a pane or spool answer
  OfficialCliEstimate = 2,  // characters / 4 of an official client's answer
};

struct ContributionAnswer {
  std::string text;  // exactly as the back-end returned it
  std::string label;
  std::uint64_t elapsed_s = 0;
  std::uint64_t tokens = 0;
  ContributionSource source = ContributionSource::OllamaCount;
};

struct ContributionFailure {
  std::string message;
  AgentRunState kind = AgentRunState::Failed;  // Timeout, Cancelled or Failed
};

using ContributionOutcome = std::variant<ContributionAnswer, ContributionFailure>;

}  // namespace runner

struct TmuxContributionJob {
  std::string agent;
  std::string target;
  std::string team_line;
  std::string task;  // the agent's contribution prompt
  WorkAssignment assignment;
  std::string label;
  std::optional<std::string> cancel_marker;
  std::uint64_t time_limit_secs = 30;
  bool experimental_artefact = false;
};

struct CliContributionJob {
  std::string agent;
  std::string work_dir;
  std::string team_line;
  std::string task;
  WorkAssignment assignment;
  std::string label;
  std::optional<std::string> cancel_marker;
  std::uint64_t time_limit_secs = 30;
  bool experimental_artefact = false;
};

struct OllamaContributionJob {
  std::string model;
  std::string prompt;
  std::string run_nonce;
  std::string label;
  std::optional<std::string> cancel_marker;
  std::uint64_t time_limit_secs = 30;
  bool bounded = false;
};

// The system prompt of every direct local contribution (149 bytes).
extern const std::string_view kTeamContributionSystemPrompt;

runner::ContributionOutcome runner_thread_tmux(TmuxContributionJob job);
runner::ContributionOutcome runner_thread_official_cli(CliContributionJob job);
runner::ContributionOutcome runner_thread_ollama(OllamaContributionJob job);

}  // namespace corvane
