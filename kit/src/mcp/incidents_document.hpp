#pragma once
// The incidents document: what needs a person's attention, from the
// journal's incidents, the state files that no longer read and the
// official-client sessions that wait on a human, in one fixed order.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "diagnostics_views/incidents.hpp"
#include "mcp/status_document.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kMcpIncidentsSchema = "corvane.mcp.incidents.v1";
// How many journal incidents are asked for, and the most kept.
inline constexpr std::size_t kMcpIncidentsMax = 100;

// `sessions` is the sessions document of the same snapshot.
Json mcp_incidents_document(const std::filesystem::path& home, const Json& sessions, std::size_t maximum,
                            bool include_resolved);
// The journal's incidents as rows of the document, before the state-file
// and session ones.
std::vector<Json> mcp_journal_incidents(const std::filesystem::path& home, bool include_resolved);
// The same rows from incidents the journal already gave.
std::vector<Json> mcp_journal_incident_rows(const std::vector<DiagnosticIncident>& incidents);
// The same over incidents and counts already read.
Json mcp_incidents_document_from(std::vector<Json> journal_incidents, const PersistenceCounts& counts,
                                 const Json& sessions, std::size_t maximum, bool include_resolved);

}  // namespace corvane
