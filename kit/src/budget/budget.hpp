#pragma once
// The budget table `budgets.tsv`: per agent a declared ceiling and the amount
// spent so far, one tab-separated line per agent (agent, total or "?", spent).
// Every change is a read-modify-write under a process mutex and the
// cross-process lease "budgets", and the file is replaced whole, so no update
// is lost and a crash never leaves a truncated table.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kBudgetFileName = "budgets.tsv";
inline constexpr std::string_view kBudgetLeaseName = "budgets";

struct BudgetEntry {
  std::string agent;                  // exactly as written, case kept
  std::optional<std::uint64_t> total;  // absent: not declared or unreadable
  std::uint64_t spent = 0;

  bool operator==(const BudgetEntry&) const = default;
};

// Rows in file order. Never fails: a missing, unreadable or non-UTF-8 file is
// an empty table; lines with fewer than three fields are skipped.
std::vector<BudgetEntry> budget_load(const std::filesystem::path& folder);
// The rows, in order, as the whole new content of the file.
IoResult<void> budget_save(const std::filesystem::path& folder, const std::vector<BudgetEntry>& rows);
// Sets the first row of `agent` (byte-for-byte match) to the ceiling and the
// spent amount, the latter clamped to the ceiling; appends a row when absent.
IoResult<void> budget_declare(const std::filesystem::path& folder, std::string_view agent,
                              std::uint64_t total, std::uint64_t spent);
// Adds to the first row of `agent`, or appends (agent, "?", amount). The sum
// stops at the largest unsigned 64-bit value.
IoResult<void> budget_add_spent(const std::filesystem::path& folder, std::string_view agent,
                                std::uint64_t amount);

// The text form of the table (for tests and diagnostics).
std::vector<BudgetEntry> budget_parse(std::string_view text);
std::string budget_render(const std::vector<BudgetEntry>& rows);

}  // namespace corvane
