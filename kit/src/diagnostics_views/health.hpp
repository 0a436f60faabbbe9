#pragma once
// The journal's health: one score from 13 to 100, a verdict, three counts
// and one to three French reasons, from the open incidents, the stale runs
// and the recent error events.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics_views/incidents.hpp"
#include "diagnostics/journal.hpp"
#include "diagnostics_views/summaries.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::uint64_t kHealthLongWindowSecs = 172'800;  // 48 h
inline constexpr std::uint64_t kHealthShortWindowSecs = 21'600;  // 6 h

struct DiagnosticHealth {
  std::uint8_t score = 100;
  bool healthy = true;
  std::uint64_t open_incidents = 0;
  std::uint64_t stale_runs = 0;
  std::uint64_t recent_errors = 0;  // error events of the last 48 h
  std::vector<std::string> reasons;
};

DiagnosticHealth diag_health(const std::filesystem::path& home);
// From what the journal gave: open incidents, run summaries, the newest error
// events, and the current time in Unix seconds.
DiagnosticHealth diag_health_from(const std::vector<DiagnosticIncident>& open_incidents,
                                  const std::vector<RunSummary>& summaries,
                                  const std::vector<DiagnosticEvent>& error_events, std::uint64_t now);
// The same from the window of newest events, its run summaries (at most 50)
// and the newest error events: the open incidents are derived here.
DiagnosticHealth diag_health_of_window(const std::vector<DiagnosticEvent>& window,
                                       const std::vector<RunSummary>& summaries,
                                       const std::vector<DiagnosticEvent>& error_events, std::uint64_t now);

// start + the number of events at most `window` seconds old (an event stamped
// after `now` is 0 seconds old).
std::uint64_t diag_count_recent_events(const std::vector<DiagnosticEvent>& events, std::uint64_t start,
                                       std::uint64_t now, std::uint64_t window);

// The page command's answer: score, healthy, openIncidents, staleRuns,
// recentErrors, reasons.
Json diag_health_to_json(const DiagnosticHealth& health);

}  // namespace corvane
