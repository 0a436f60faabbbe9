/*
 * Supplies the time for cache ages: the steady clock, unless an instant has been pinned in a
 * shared atomic.
 */
#include "mcp/cache_clock.hpp"

#include <atomic>

namespace corvane {
namespace {

// Nanoseconds since the steady clock's epoch; -1 while not pinned.
std::atomic<std::int64_t> pinned{-1};

}  // namespace

// The acquire load pairs with the setter's release store. Instant 0 counts as pinned; a negative
// value reads as not pinned.
McpCacheInstant mcp_cache_now() {
  const std::int64_t at = pinned.load(std::memory_order_acquire);
  if (at < 0) return std::chrono::steady_clock::now();
  return McpCacheInstant(std::chrono::duration_cast<McpCacheInstant::duration>(std::chrono::nanoseconds(at)));
}

void mcp_set_cache_clock_for_tests(std::optional<McpCacheInstant> instant) {
  pinned.store(instant ? std::chrono::duration_cast<std::chrono::nanoseconds>(instant->time_since_epoch()).count()
                       : -1,
               std::memory_order_release);
}

}  // namespace corvane
