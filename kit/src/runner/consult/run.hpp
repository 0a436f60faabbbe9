#pragma once
// One consultation of a team of agents on one task: set-up (targets, run id,
// run folder, work lots and their receipt), one thread per agent reached
// directly and a written mission over the bus for the others, collection,
// the bounded wait for bus answers, then the outcome: local synthesis,
// neutralising or judged artefact, the judge, budgets and the run's journal.
// Every answer, the synthesis model's too, is taken in without its lines that
// hold or name a credential, whatever brought it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/verdict.hpp"
#include "platform/error.hpp"
#include "runner/core/consultation_options.hpp"
#include "runner/core/runner_event.hpp"
#include "runner/synthesis/prompts.hpp"

namespace corvane {

using RunnerCallback = std::function<void(RunnerEvent)>;
// The objective judge as the outcome calls it: run folder, final text, tests.
using RunnerJudge = std::function<JudgeVerdict(const std::filesystem::path&, std::string_view,
                                               const std::optional<std::string>&)>;

inline constexpr std::string_view kSoloWorkMarker = "corvane.solo-work.v3";
inline constexpr std::string_view kPartitionedWorkMarker = "corvane.partitioned-work.v3";
inline constexpr std::string_view kUnprovenWorkMarker = "corvane.unproven-work.v1";

struct ConsultationOutcome {
  std::string run_id;
  std::vector<Contribution> contributions;  // in collection order
  std::string final_text;  // empty when nobody contributed
  std::string work_marker;
  std::string plan_sha256;
  std::uint64_t tokens_total = 0;
  std::uint64_t mean_delay_s = 0;
  std::uint32_t assignment_count = 0;
  bool contracts_distinct = true;
};

// Synchronous and long: returns once every thread has ended and the outcome
// phase is over. Events reach `callback` one at a time on this thread.
Result<ConsultationOutcome> runner_run_consultation(const std::filesystem::path& home,
                                                    const std::filesystem::path& bus,
                                                    const ConsultationRequest& request,
                                                    const ConsultationOptions& options,
                                                    const RunnerCallback& callback);
// The same run for the arena: every event is dropped.
Result<ConsultationOutcome> runner_run_consultation_arena(const std::filesystem::path& home,
                                                          const std::filesystem::path& bus,
                                                          const ConsultationRequest& request,
                                                          const ConsultationOptions& options);
// The same run with the judge given (tests script one).
Result<ConsultationOutcome> runner_run_consultation_judged(const std::filesystem::path& home,
                                                           const std::filesystem::path& bus,
                                                           const ConsultationRequest& request,
                                                           const ConsultationOptions& options,
                                                           const RunnerCallback& callback, const RunnerJudge& judge);

// "true", "false" or "unknown" (nothing objective in the verdict).
std::string_view runner_judge_success(const JudgeVerdict& verdict);

}  // namespace corvane
