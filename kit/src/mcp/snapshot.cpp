#include "mcp/snapshot.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <span>
#include <vector>

#include "diagnostics_views/health.hpp"
#include "diagnostics_views/incidents.hpp"
#include "diagnostics_views/summaries.hpp"
#include "diagnostics_views/traces.hpp"
#include "execution_profile/policy.hpp"
#include "mcp/continuity_document.hpp"
#include "mcp/hermes_documents.hpp"
#include "mcp/incidents_document.hpp"
#include "mcp/journal_documents.hpp"
#include "mcp/pane_view.hpp"
#include "mcp/projects_document.hpp"
#include "mcp/runs_document.hpp"
#include "mcp/sessions_document.hpp"
#include "mcp/status_document.hpp"
#include "platform/parallel.hpp"
#include "projects/project.hpp"

namespace corvane {

Json mcp_diagnostic_snapshot(const std::filesystem::path& home) {
  // Each shared source is read once and handed to every document that
  // shows it: the state files (the projects first), the tmux panes (listed
  // once, each agent's screen captured once) and the journal. The order
  // decides which files are read first; tmux lists the panes while the
  // state files are read, and captures them while the journal is read. The
  // journal stays on this thread: its megabytes would have to be mapped
  // afresh in a new thread's memory on every call.
  McpPaneView panes;
  panes.start_listing();
  const McpStateFiles files = mcp_read_state_files(home);
  const std::vector<ProjectProfile>& projects = files.projects->profiles;
  const auto sessions_of = [&] { return mcp_sessions_document_from(projects, panes, files.projects->folders); };
  std::future<Json> matching;
  std::optional<Json> sessions;
  if (panes.listing_pending()) {
    matching = started(sessions_of);
  } else {
    sessions = sessions_of();
  }
  const McpJournalRead journal = mcp_journal_read(home);
  if (!sessions) sessions = matching.get();
  const std::vector<DiagnosticEvent>& window = journal.windows.recent;
  const auto summaries = diag_summarize_runs(window, journal.receipts, journal.now, kDiagSummaryMax);
  const PersistenceCounts counts = mcp_persistence_counts(files);
  Json incidents = mcp_incidents_document_from(
      mcp_journal_incident_rows(diag_incidents_from(summaries, window, kMcpIncidentsMax, false)), counts, *sessions,
      30, false);
  const std::span<const DiagnosticEvent> errors(journal.windows.errors);
  Json snapshot = Json::object();
  snapshot["schema"] = kMcpSnapshotSchema;
  snapshot["status"] =
      mcp_status_document_from(home, counts, diag_compute_stats(window, diag_bounded_files(home)),
                               diag_health_of_window(window, summaries, journal.windows.errors, journal.now));
  snapshot["projects"] = mcp_projects_document_from(projects);
  snapshot["sessions"] = std::move(*sessions);
  snapshot["traces"] = mcp_traces_document_from(diag_traces_from(window, journal.receipts, journal.now, 20));
  snapshot["runs"] = mcp_runs_document_from(home, 12, diag_summarize_runs(window, journal.receipts, journal.now, 12),
                                            files.pilot_receipts, files.plan_states, files.journeys.states);
  snapshot["continuity"] = mcp_continuity_document_from(execution_policy_load(home), 20, journal.now,
                                                        files.plan_states, files.continuity_states, projects, panes);
  snapshot["desktop_relay"] = mcp_desktop_relay_section(home);
  snapshot["hermes"] = mcp_hermes_status_document(home);
  snapshot["hermes_acp"] = mcp_hermes_acp_status_cached();
  snapshot["errors"] = mcp_errors_document_from(errors.first(std::min<std::size_t>(errors.size(), 20)));
  snapshot["incidents"] = std::move(incidents);
  snapshot["read_only"] = true;
  snapshot["privacy"] = mcp_privacy_flags();
  return json_sorted_keys(snapshot);
}

Json mcp_diagnostic_snapshot_entry(const std::filesystem::path& home) { return mcp_diagnostic_snapshot(home); }

}  // namespace corvane
