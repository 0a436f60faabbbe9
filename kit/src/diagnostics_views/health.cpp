#include "diagnostics_views/health.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/record.hpp"

namespace corvane {

std::uint64_t diag_count_recent_events(const std::vector<DiagnosticEvent>& events, std::uint64_t start,
                                       std::uint64_t now, std::uint64_t window) {
  std::uint64_t count = start;
  for (const DiagnosticEvent& e : events) {
    const std::uint64_t age = e.timestamp > now ? 0 : now - e.timestamp;
    if (age <= window) ++count;
  }
  return count;
}

DiagnosticHealth diag_health_from(const std::vector<DiagnosticIncident>& open_incidents,
                                  const std::vector<RunSummary>& summaries,
                                  const std::vector<DiagnosticEvent>& error_events, std::uint64_t now) {
  DiagnosticHealth h;
  h.open_incidents = open_incidents.size();
  const std::uint64_t high = std::count_if(open_incidents.begin(), open_incidents.end(), [](const auto& i) {
    return i.severity == "critical" || i.severity == "error";
  });
  h.stale_runs = std::count_if(summaries.begin(), summaries.end(), [](const RunSummary& s) { return s.stale; });
  h.recent_errors = diag_count_recent_events(error_events, 0, now, kHealthLongWindowSecs);
  const std::uint64_t six_hours = diag_count_recent_events(error_events, 0, now, kHealthShortWindowSecs);

  unsigned deduction = 0;
  if (h.stale_runs > 0) {
    h.reasons.push_back(fmt::format("{} run(s) stale (deadline sans terminal)", h.stale_runs));
    deduction += static_cast<unsigned>(std::min<std::uint64_t>(12 * h.stale_runs, 40));
  }
  if (high > 0) {
    h.reasons.push_back(fmt::format("{} incident(s) ouverts de sévérité haute", high));
    deduction += static_cast<unsigned>(std::min<std::uint64_t>(10 * high, 35));
  }
  const std::uint64_t s = six_hours, r = h.recent_errors;
  if (s >= 13) {
    h.reasons.push_back(fmt::format("{} erreurs dans les 6 h · journal 48 h={}", s, r));
    deduction += 12;
  } else if (s >= 5) {
    h.reasons.push_back(fmt::format("{} erreurs dans les 6 h · journal 48 h={}", s, r));
    deduction += 6;
  } else if (r >= 31) {
    h.reasons.push_back(fmt::format("{} erreurs journal 48 h (fenêtre 6 h calme)", r));
    deduction += 2;
  } else if (s == 0 && r >= 1) {
    h.reasons.push_back(fmt::format("journal 48 h={} · aucune erreur dans les 6 h", r));
  }
  if (h.reasons.empty()) h.reasons.push_back("aucun signal dégradant détecté");

  h.score = static_cast<std::uint8_t>(100 - deduction);
  h.healthy = h.stale_runs == 0 && high == 0 && h.score >= 70;
  return h;
}

DiagnosticHealth diag_health_of_window(const std::vector<DiagnosticEvent>& window,
                                       const std::vector<RunSummary>& summaries,
                                       const std::vector<DiagnosticEvent>& error_events, std::uint64_t now) {
  return diag_health_from(diag_incidents_from(summaries, window, kDiagSummaryMax, false), summaries, error_events,
                          now);
}

DiagnosticHealth diag_health(const std::filesystem::path& home) {
  // One read gives every count: the newest events (incidents and run
  // summaries come from the same window) and the newest error events.
  const std::uint64_t now = unix_now_secs();
  const DiagnosticWindows windows = diag_read_windows(home, kDiagReadMax);
  const auto summaries =
      diag_summarize_runs(windows.recent, diag_terminal_receipts(home, windows.recent), now, kDiagSummaryMax);
  return diag_health_of_window(windows.recent, summaries, windows.errors, now);
}

namespace {

constexpr RecordField kHealthFields[] = {CORVANE_RECORD_FIELDS_CAMEL(DiagnosticHealth, score, healthy, open_incidents,
                                                                     stale_runs, recent_errors, reasons)};
constexpr RecordTable<DiagnosticHealth> kHealth{{.fields = kHealthFields, .name = "DiagnosticHealth"}};

}  // namespace

Json diag_health_to_json(const DiagnosticHealth& h) { return record_to_json(kHealth, h); }

}  // namespace corvane
