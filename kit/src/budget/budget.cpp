/*
 * Keeps the per-agent budget table as a text file that is read and written whole. Each change
 * loads the rows, edits one in memory and writes them all back, with the mutex and the lease held
 * from the read to the write. Loading alone takes no lock and relies on the file being replaced in
 * one piece.
 */
#include "budget/budget.hpp"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/tab_table.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Far above any real table; a larger file is treated as damaged.
constexpr std::size_t kBudgetReadLimit = 64 * 1024 * 1024;

// Threads of this process queue here before contending for the lease.
std::mutex budget_mutex;

fs::path budget_path(const fs::path& folder) { return folder / kBudgetFileName; }

// The caller must already hold the mutex and the lease. Going through budget_save from inside an
// update would lock the same non-recursive mutex twice.
IoResult<void> save_unlocked(const fs::path& folder, const std::vector<BudgetEntry>& rows) {
  return write_file_whole(budget_path(folder), budget_render(rows));
}

}  // namespace

std::vector<BudgetEntry> budget_parse(std::string_view text) {
  std::vector<BudgetEntry> rows;
  for (const auto& fields : text_tab_rows<3>(text)) {
    // The two numbers fail differently: an unreadable total stays absent, an unreadable spent
    // amount counts as 0. "fable, 100, x" gives total 100, spent 0.
    rows.push_back(BudgetEntry{std::string(fields[0]), text_parse_u64(fields[1]),
                               text_parse_u64(fields[2]).value_or(0)});
  }
  return rows;
}

std::string budget_render(const std::vector<BudgetEntry>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += row.agent;
    out += '\t';
    out += row.total ? fmt::format("{}", *row.total) : std::string("?");
    out += '\t';
    out += fmt::format("{}", row.spent);
    out += '\n';
  }
  return out;
}

std::vector<BudgetEntry> budget_load(const fs::path& folder) {
  auto read = read_file_bounded(budget_path(folder), kBudgetReadLimit);
  if (!read || read->over_limit || !text_is_valid_utf8(read->bytes)) return {};
  return budget_parse(read->bytes);
}

IoResult<void> budget_save(const fs::path& folder, const std::vector<BudgetEntry>& rows) {
  return with_mutex_and_lease_io(budget_mutex, folder, kBudgetLeaseName, [&] { return save_unlocked(folder, rows); });
}

IoResult<void> budget_declare(const fs::path& folder, std::string_view agent, std::uint64_t total,
                              std::uint64_t spent) {
  return with_mutex_and_lease_io(budget_mutex, folder, kBudgetLeaseName, [&] {
    // Read inside the lease: rows loaded earlier could miss another process's change, and the save
    // would then erase it.
    auto rows = budget_load(folder);
    const std::uint64_t clamped = spent > total ? total : spent;
    bool found = false;
    for (auto& row : rows) {
      if (row.agent == agent) {
        row.total = total;
        row.spent = clamped;
        found = true;
        // Later rows with the same name are left as they are.
        break;
      }
    }
    if (!found) rows.push_back(BudgetEntry{std::string(agent), total, clamped});
    return save_unlocked(folder, rows);
  });
}

IoResult<void> budget_add_spent(const fs::path& folder, std::string_view agent, std::uint64_t amount) {
  return with_mutex_and_lease_io(budget_mutex, folder, kBudgetLeaseName, [&] {
    auto rows = budget_load(folder);
    bool found = false;
    for (auto& row : rows) {
      if (row.agent == agent) {
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Compares before adding, since the sum itself could wrap. With spent at kMax - 3 and
        // amount 10, kMax - 3 > kMax - 10, so the result is kMax.
        row.spent = row.spent > kMax - amount ? kMax : row.spent + amount;
        found = true;
        break;
      }
    }
    if (!found) rows.push_back(BudgetEntry{std::string(agent), std::nullopt, amount});
    return save_unlocked(folder, rows);
  });
}

}  // namespace corvane
