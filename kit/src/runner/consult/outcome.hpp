#pragma once
// The second half of a consultation run: from the collected contributions
// to the returned outcome. Internal to the run.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "budget/budget.hpp"
#include "runner/consult/run.hpp"
#include "runner/core/work_plan.hpp"

namespace corvane {

// What the collection hands over.
struct CollectedRun {
  std::filesystem::path home;
  std::string run_id;
  std::filesystem::path run_dir;
  std::string synthesis_model;
  std::vector<WorkAssignment> assignments;
  std::map<std::string, WorkAssignment> team;  // agent name to assignment
  std::string plan_sha256;
  std::vector<Contribution> contributions;
  std::uint64_t tokens_total = 0;
  std::uint64_t tokens_local = 0;
  std::uint64_t tokens_cloud = 0;
};

Result<ConsultationOutcome> runner_consultation_outcome(CollectedRun run, const ConsultationRequest& request,
                                                        const ConsultationOptions& options,
                                                        const RunnerCallback& emit, const RunnerJudge& judge);

// The run's `journal.md` and `journal.tsv` texts.
std::string runner_journal_markdown(const ConsultationRequest& request, const CollectedRun& run,
                                    std::uint64_t mean_delay_s);
std::string runner_journal_table(const ConsultationRequest& request, const CollectedRun& run,
                                 std::uint64_t mean_delay_s, std::string_view judge_success);

// The work marker of the assignments given who contributed.
std::string_view runner_work_marker(std::span<const WorkAssignment> assignments,
                                    std::span<const Contribution> contributions);

}  // namespace corvane
