/*
 * Keeps a ledger of how often each agent ran and won in each role, and picks the best agent for a
 * role from it. The ledger is a text file with one tab-separated row per agent and role. Writers
 * go through a process mutex and then a lease on the folder, and an update holds both from its
 * read to its write so that no other update is lost in between. Recording and choosing work on
 * rows in memory and touch no file.
 */
#include "roles/roles.hpp"

#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/enum_names.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/tab_table.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of AgentRole, so the order must match the enum. These names are
// also what the ledger file stores: renaming one makes its existing rows unreadable.
constexpr std::array<std::string_view, 8> kRoleNames{
    "reasoner", "coder", "researcher", "verifier", "bulk", "proposer", "critic", "synthesizer",
};

constexpr std::size_t kLedgerReadLimit = 64 * 1024 * 1024;

// Threads of this process queue here before contending for the lease.
std::mutex ledger_mutex;

fs::path ledger_path(const fs::path& folder) { return folder / kLedgerFileName; }

// Takes no lock itself: the caller must already hold the mutex and the lease.
IoResult<void> save_unlocked(const std::vector<RoleLedgerRow>& rows, const fs::path& folder) {
  return write_file_whole(ledger_path(folder), roles_render_ledger(rows));
}

// Stops at the largest 32-bit value; wrapping to 0 would make the row look as if it had never run.
void bump(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

std::string_view agent_role_name(AgentRole role) {
  const auto i = static_cast<std::size_t>(role);
  // A value outside the table yields the first name, reasoner, instead of reading past the end.
  return i < kRoleNames.size() ? kRoleNames[i] : kRoleNames[0];
}

std::optional<AgentRole> agent_role_parse(std::string_view name) { return enum_from_name<AgentRole>(kRoleNames, name); }

std::vector<RoleLedgerRow> roles_parse_ledger(std::string_view text) {
  std::vector<RoleLedgerRow> rows;
  for (const auto& fields : text_tab_rows<4>(text)) {
    const auto role = agent_role_parse(fields[1]);
    // A row with an unknown role is left out, whereas an unreadable count below keeps its row and
    // becomes 0.
    if (!role) continue;
    rows.push_back(RoleLedgerRow{std::string(fields[0]), *role, text_parse_u32(fields[2]).value_or(0),
                                 text_parse_u32(fields[3]).value_or(0)});
  }
  return rows;
}

std::string roles_render_ledger(const std::vector<RoleLedgerRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += fmt::format("{}\t{}\t{}\t{}\n", row.agent, agent_role_name(row.role), row.runs, row.wins);
  }
  return out;
}

// A file that cannot be read, exceeds the limit or is not valid UTF-8 gives an empty ledger, so
// the caller cannot tell these cases from one without rows. No lock is taken.
std::vector<RoleLedgerRow> roles_load_ledger(const fs::path& folder) {
  auto read = read_file_bounded(ledger_path(folder), kLedgerReadLimit);
  if (!read || read->over_limit || !text_is_valid_utf8(read->bytes)) return {};
  return roles_parse_ledger(read->bytes);
}

IoResult<void> roles_save_ledger(const std::vector<RoleLedgerRow>& rows, const fs::path& folder) {
  return with_mutex_and_lease_io(ledger_mutex, folder, kLedgerLeaseName, [&] { return save_unlocked(rows, folder); });
}

// The change runs with the mutex held, so it must not call roles_save_ledger or
// roles_update_ledger: the mutex is not recursive.
IoResult<void> roles_update_ledger(const fs::path& folder,
                                   const std::function<void(std::vector<RoleLedgerRow>&)>& change) {
  return with_mutex_and_lease_io(ledger_mutex, folder, kLedgerLeaseName, [&] {
    auto rows = roles_load_ledger(folder);
    change(rows);
    return save_unlocked(rows, folder);
  });
}

// Adds to the first row matching agent and role, or appends one: a first win gives runs 1 and wins
// 1, a first loss runs 1 and wins 0.
void roles_record_outcome(std::vector<RoleLedgerRow>& rows, std::string_view agent, AgentRole role, bool won) {
  for (auto& row : rows) {
    if (row.agent == agent && row.role == role) {
      bump(row.runs);
      if (won) bump(row.wins);
      return;
    }
  }
  rows.push_back(RoleLedgerRow{std::string(agent), role, 1, won ? 1u : 0u});
}

std::optional<std::string> roles_best_agent_for(const std::vector<RoleLedgerRow>& rows, AgentRole role) {
  const RoleLedgerRow* best = nullptr;
  double best_ratio = 0.0;
  for (const auto& row : rows) {
    // Skipping rows without runs also avoids a division by zero.
    if (row.role != role || row.runs == 0) continue;
    const double ratio = static_cast<double>(row.wins) / static_cast<double>(row.runs);
    // With >= a tie goes to the later row: 1 of 2 followed by 2 of 4 picks the second. The number
    // of runs carries no weight, so 1 of 1 beats 9 of 10.
    if (!best || ratio >= best_ratio) {
      best = &row;
      best_ratio = ratio;
    }
  }
  if (!best) return std::nullopt;
  return best->agent;
}

}  // namespace corvane
