#pragma once
// Incidents: short, deterministic diagnoses derived from the journal on
// demand. A deadline incident per stale run; an error incident per distinct
// recent error event, classified by substrings of its code. Two maintenance
// operations close them by appending journal events.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/journal.hpp"
#include "diagnostics_views/summaries.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDiagIncidentSchema = "corvane-diagnostic-incident-v1";
inline constexpr std::size_t kDiagIncidentMax = 100;

struct IncidentClassification {
  std::string_view severity;
  std::string_view likely_cause;
  std::string_view next_check;
  std::string_view confidence;
};

struct DiagnosticIncident {
  std::string schema{kDiagIncidentSchema};
  std::string incident_id;
  std::string severity;  // "critical" or "error"
  std::string status;    // "open" or "resolved"
  std::string component;
  std::string code;
  std::optional<std::string> run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent;
  std::uint64_t detected_at = 0;
  std::optional<std::uint64_t> deadline_at;
  std::string likely_cause;
  std::string next_check;
  std::string confidence;  // "high", "medium" or "low"
  bool retryable = false;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;
};

IncidentClassification diag_classify_error_code(std::string_view code);

// Open first, then higher severity, newer detection, smaller id. Used
// through a stable sort; the JSON form serves documents that mix these
// incidents with their own.
bool incident_order(const DiagnosticIncident& a, const DiagnosticIncident& b);
bool incident_order(const Json& a, const Json& b);

// At most min(max(limit, 1), 100); resolved error incidents only on request.
std::vector<DiagnosticIncident> diag_incidents(const std::filesystem::path& home, std::size_t limit,
                                               bool include_resolved);
// The same from the run summaries and the window already read (newest first).
std::vector<DiagnosticIncident> diag_incidents_from(const std::vector<RunSummary>& summaries,
                                                    const std::vector<DiagnosticEvent>& window,
                                                    std::size_t limit, bool include_resolved);

// One "incident_archived" event per run with an open error incident; the
// number appended, or the first append's error text.
Result<std::uint64_t> diag_archive_incidents(const std::filesystem::path& home);
// One "deadline_expired_resolved" event per stale run.
Result<std::uint64_t> diag_resolve_stale_deadlines(const std::filesystem::path& home);

Json diag_incident_to_json(const DiagnosticIncident& incident);

}  // namespace corvane
