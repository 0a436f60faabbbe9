#pragma once
// An event emission measured with a page listening, for the benchmarks of the
// sinks that journal an event and then hand it to the page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "lib/page_events.hpp"

namespace corvane::bench {

// Calls `emit()` once an iteration while a page sink counts what it hears;
// the count is the "emitted" counter.
template <class Emit>
void measure_with_page_listening(benchmark::State& state, Emit emit) {
  std::atomic<std::size_t> heard{0};
  set_page_event_sink([&](std::string_view, const Json&) { heard.fetch_add(1); });
  for (auto _ : state) emit();
  set_page_event_sink({});
  state.SetItemsProcessed(state.iterations());
  state.counters["emitted"] = static_cast<double>(heard.load());
}

}  // namespace corvane::bench
