#include "mcp/snapshot.hpp"

#include "mcp/continuity_document.hpp"
#include "mcp/hermes_documents.hpp"
#include "mcp/incidents_document.hpp"
#include "mcp/journal_documents.hpp"
#include "mcp/projects_document.hpp"
#include "mcp/runs_document.hpp"
#include "mcp/sessions_document.hpp"
#include "mcp/status_document.hpp"

namespace corvane {

Json mcp_diagnostic_snapshot(const std::filesystem::path& home) {
  // The order decides which files are read first.
  Json sessions = mcp_sessions_document(home);
  // The state files are counted once for the incidents and the status.
  auto journal_incidents = mcp_journal_incidents(home, false);
  const PersistenceCounts counts = mcp_count_state_files(home);
  Json incidents = mcp_incidents_document_from(std::move(journal_incidents), counts, sessions, 30, false);
  Json snapshot = Json::object();
  snapshot["schema"] = kMcpSnapshotSchema;
  snapshot["status"] = mcp_status_document_from(home, counts);
  snapshot["projects"] = mcp_projects_document(home);
  snapshot["sessions"] = std::move(sessions);
  snapshot["traces"] = mcp_traces_document(home, 20);
  snapshot["runs"] = mcp_runs_document(home, 12);
  snapshot["continuity"] = mcp_continuity_document(home, 20);
  snapshot["desktop_relay"] = mcp_desktop_relay_section(home);
  snapshot["hermes"] = mcp_hermes_status_document(home);
  snapshot["hermes_acp"] = mcp_hermes_acp_status_cached();
  snapshot["errors"] = mcp_errors_document(home, 20, std::nullopt);
  snapshot["incidents"] = std::move(incidents);
  snapshot["read_only"] = true;
  snapshot["privacy"] = mcp_privacy_flags();
  return json_sorted_keys(snapshot);
}

Json mcp_diagnostic_snapshot_entry(const std::filesystem::path& home) { return mcp_diagnostic_snapshot(home); }

}  // namespace corvane
