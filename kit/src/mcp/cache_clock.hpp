#pragma once
// The monotonic clock that ages the process-wide document caches. Tests
// may pin it to a chosen instant; the wall clock never plays a part.
#include <chrono>
#include <optional>

namespace corvane {

using McpCacheInstant = std::chrono::steady_clock::time_point;

McpCacheInstant mcp_cache_now();
// Pins the clock to `instant` (nothing: back to the real clock). An entry
// stored "in the future" of the clock read is never taken as fresh.
void mcp_set_cache_clock_for_tests(std::optional<McpCacheInstant> instant);

}  // namespace corvane
