#pragma once
// The usage ledger `usage/observations.jsonl` of the state home: one
// observation per finished run, appended under the cross-process lease
// "usage-ledger"; readers take no lock and look only at the newest lines.
//
//   UsageObservationInput in;  // figures of the run, fixed values of the caller
//   auto stored = usage_append_run_observation(home, in);   // or an error text
//   auto summary = usage_ledger_summary(home);              // never fails
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "usage_ledger/observation.hpp"

namespace corvane {

inline constexpr std::string_view kUsageLeaseName = "usage-ledger";
inline constexpr std::string_view kUsageLedgerSchema = "corvane.usage-ledger.v1";
// Reads parse at most this many of the file's last lines...
inline constexpr std::size_t kUsageReadLines = 5000;
// ...and count at most this many of their newest valid observations.
inline constexpr std::size_t kUsageTailMax = 500;
inline constexpr std::size_t kUsageRankingMax = 16;
// An append that finds more lines than this rewrites the ledger down to the
// observations of its last kUsageReadLines lines.
inline constexpr std::size_t kUsageBoundLines = 10000;

std::filesystem::path usage_dir(const std::filesystem::path& home);
std::filesystem::path usage_ledger_file(const std::filesystem::path& home);

// What a finished run hands over; the ledger normalises and completes it.
struct UsageObservationInput {
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> finished_at;  // absent: the time of the append
  std::optional<std::uint64_t> measured_prompt_tokens;
  std::optional<std::uint64_t> measured_generated_tokens;
  std::string project_id;
  std::string run_id;
  std::string intent;
  std::string task_class;
  std::vector<std::string> agents;
  std::string terminal_status;
  std::string monthly_cost_status;
  std::string token_kind;
  std::string surface;
  std::string arrangement;  // blank: the agents joined by "+"
  std::optional<std::string> execution_id;
  std::optional<std::string> quota_before;
  std::optional<std::string> quota_after;
  std::uint32_t turns_total = 0;
  std::uint32_t gate_runs = 0;
  std::uint32_t retries = 0;
  std::uint32_t failovers = 0;
  std::uint32_t human_interventions = 0;
  bool gate_success = false;
};

// Fingerprints of the task and of the project contract, lowercase hex.
struct UsageComparisonContext {
  std::string task_sha256;
  std::string project_contract_sha256;
};

// Appends one observation and returns it as stored, or one French text
// (nothing is written then). A ledger whose last line was torn gets a line
// feed first, so the torn line costs only itself.
Result<UsageObservation> usage_append_observation(const std::filesystem::path& home,
                                                  const UsageObservationInput& input,
                                                  const std::optional<UsageComparisonContext>& context);
Result<UsageObservation> usage_append_run_observation(const std::filesystem::path& home,
                                                      const UsageObservationInput& input);

// "grok", "kimi", "fable" or "codex" once trimmed and lowered.
bool usage_is_cloud_agent(std::string_view agent);

// The newest valid observations of the ledger's last 5000 lines, newest
// first (stable on equal seconds), at most `limit` (0 counts as 1) and never
// more than 500. A missing or unreadable ledger, or one whose read lines are
// not UTF-8, gives nothing.
std::vector<UsageObservation> usage_read_tail(const std::filesystem::path& home, std::size_t limit);

struct UsageLedgerSummary {
  std::string schema{kUsageLedgerSchema};
  std::uint64_t count = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t projects = 0;
  std::uint64_t mean_elapsed_secs = 0;
  std::uint64_t measured_token_observations = 0;
  std::uint64_t measured_prompt_tokens_total = 0;
  std::uint64_t measured_generated_tokens_total = 0;
  std::uint64_t cloud_runs = 0;
  std::uint64_t local_only_runs = 0;
  std::uint64_t cloud_gate_success = 0;
  std::uint64_t cloud_mean_elapsed_secs = 0;
  std::uint64_t arrangements = 0;
  bool ready_for_ml = false;
  std::string ready_for_ml_reason;

  bool operator==(const UsageLedgerSummary&) const = default;
};

struct UsageAgentRank {
  std::string agent;  // as stored in the observations
  double rate = 0;
  double wilson_lo = 0;  // 95 % Wilson score interval, clamped to 0..1
  double wilson_hi = 0;
  std::uint32_t trials = 0;  // saturating
  std::uint32_t wins = 0;
  bool local = false;  // a local model or the GPU worker of the catalog

  bool operator==(const UsageAgentRank&) const = default;
};

UsageLedgerSummary usage_ledger_summary(const std::filesystem::path& home);
// The summary of a list of observations, as the ledger computes it.
UsageLedgerSummary usage_summarize(const std::vector<UsageObservation>& observations);
// Best agents by gate success, at most `limit` (0 counts as 1), never more
// than 16; test agents ("correct_", "broken_") are left out.
std::vector<UsageAgentRank> usage_agent_ranking(const std::filesystem::path& home, std::size_t limit);

namespace detail {
// Keeps the ledger within bounds; the caller holds the lease. Returns whether
// it rewrote the file.
IoResult<bool> usage_bound_ledger_locked(const std::filesystem::path& ledger);
}  // namespace detail

}  // namespace corvane
