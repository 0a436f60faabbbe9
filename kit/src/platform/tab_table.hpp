#pragma once
// Small tables kept as tab-separated text files: reading their rows, and
// changing them under a process-wide mutex and a lease.
#include <array>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/lease.hpp"

namespace corvane {

// A line of a tab-separated table cut at its tabs into at most
// `fields.size()` fields (any further ones dropped); gives how many it filled.
std::size_t text_tab_fields(std::string_view line, std::span<std::string_view> fields);

// The rows of a tab-separated table: every line (a carriage return ending it
// dropped) that holds at least N fields, cut into its first N.
template <std::size_t N>
std::vector<std::array<std::string_view, N>> text_tab_rows(std::string_view text) {
  std::vector<std::array<std::string_view, N>> rows;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::array<std::string_view, N> fields;
    if (text_tab_fields(line, fields) == N) rows.push_back(fields);
  }
  return rows;
}

// Runs `body()` (an IoResult) with `mutex` held, then the lease `name` in
// `folder`: threads of this process queue on the mutex rather than polling
// the lease, which only serialises processes. A busy lease is WouldBlock.
template <class F>
auto with_mutex_and_lease_io(std::mutex& mutex, const std::filesystem::path& folder, std::string_view name,
                             F&& body) -> decltype(body()) {
  std::lock_guard lock(mutex);
  auto lease = lease_lock_acquire(folder, name);
  if (!lease) return std::unexpected(io_error_from_message(ErrorKind::WouldBlock, lease.error()));
  return body();
}

}  // namespace corvane
