#pragma once
// The role ledger `ledger.tsv`: per agent and role, runs and wins, one
// tab-separated line per row (agent, role, runs, wins). Loaded whole, changed
// in memory, saved whole. `roles_update_ledger` does the whole cycle under a
// process mutex and the cross-process lease "ledger" so that concurrent
// updates are never lost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kLedgerFileName = "ledger.tsv";
inline constexpr std::string_view kLedgerLeaseName = "ledger";

enum class AgentRole : std::uint8_t {
  Reasoner,
  Coder,
  Researcher,
  Verifier,
  Bulk,
  Proposer,
  Critic,
  Synthesizer,
};

// "reasoner", "coder", ... "synthesizer".
std::string_view agent_role_name(AgentRole role);
// Exact names only (lower case, no trimming).
std::optional<AgentRole> agent_role_parse(std::string_view name);

struct RoleLedgerRow {
  std::string agent;  // exactly as written, case kept
  AgentRole role = AgentRole::Reasoner;
  std::uint32_t runs = 0;
  std::uint32_t wins = 0;

  bool operator==(const RoleLedgerRow&) const = default;
};

// Rows in file order. Never fails: missing, unreadable or non-UTF-8 gives an
// empty ledger; a line with fewer than four fields or an unknown role is
// skipped; a count that is not a 32-bit decimal reads as 0.
std::vector<RoleLedgerRow> roles_load_ledger(const std::filesystem::path& folder);
// Every row, in order, as the whole new content of the file.
IoResult<void> roles_save_ledger(const std::vector<RoleLedgerRow>& rows, const std::filesystem::path& folder);
// Load, change and save as one step guarded against other threads and processes.
IoResult<void> roles_update_ledger(const std::filesystem::path& folder,
                                   const std::function<void(std::vector<RoleLedgerRow>&)>& change);

// Counts one run (and one win when won) on the first row of that agent and
// role, or appends one. Counts stop at the largest 32-bit value.
void roles_record_outcome(std::vector<RoleLedgerRow>& rows, std::string_view agent, AgentRole role, bool won);
// The agent with the best wins/runs ratio in the role among rows with runs;
// equal ratios go to the later row. None when no row qualifies.
std::optional<std::string> roles_best_agent_for(const std::vector<RoleLedgerRow>& rows, AgentRole role);

std::vector<RoleLedgerRow> roles_parse_ledger(std::string_view text);
std::string roles_render_ledger(const std::vector<RoleLedgerRow>& rows);

}  // namespace corvane
