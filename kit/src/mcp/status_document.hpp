#pragma once
// The status document and what it shares with the snapshot and the
// incidents: the constant privacy section, the counts of state files and
// how many of them their owners can read, and the desktop relay's whole
// status behind a short process-wide cache.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "continuity/record.hpp"
#include "diagnostics_views/health.hpp"
#include "diagnostics_views/summaries.hpp"
#include "journey/queries.hpp"
#include "pilot/receipts/receipts.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"
#include "workplan/state.hpp"

namespace corvane {

inline constexpr std::string_view kMcpStatusSchema = "corvane.mcp.status.v1";
inline constexpr std::string_view kMcpRelaySchema = "corvane.desktop-relay.status.v1";
// The relay section is served again for this long (inclusive).
inline constexpr std::chrono::seconds kMcpRelayCacheAge{30};

// Files, readable and unreadable ones for five kinds of state file.
struct PersistenceCounts {
  std::uint64_t project_profile_files = 0;
  std::uint64_t configured_projects = 0;
  std::uint64_t unreadable_project_profiles = 0;
  std::uint64_t plan_state_files = 0;
  std::uint64_t plan_states = 0;
  std::uint64_t unreadable_plan_states = 0;
  std::uint64_t pilot_receipt_files = 0;
  std::uint64_t pilot_receipts = 0;
  std::uint64_t unreadable_pilot_receipts = 0;
  std::uint64_t journey_state_files = 0;
  std::uint64_t journeys = 0;
  std::uint64_t unreadable_journeys = 0;
  std::uint64_t continuity_state_files = 0;
  std::uint64_t continuity_states = 0;
  std::uint64_t unreadable_continuity_states = 0;

  bool operator==(const PersistenceCounts&) const = default;
};

// Seven booleans, all false.
Json mcp_privacy_flags();
// Entries of `folder` (folders included, not entered) whose extension is
// exactly `extension`; 0 when it cannot be listed.
std::uint64_t count_files_with_extension(const std::filesystem::path& folder, std::string_view extension);
// Each kind counted afresh; the readable ones are those its owner's lister
// returns.
PersistenceCounts mcp_count_state_files(const std::filesystem::path& home);

// The state files of one snapshot, each kind read once for every document
// that shows it: how many files of the kind lie in its folder and every
// record its owner reads, in its lister's order (newest first).
struct McpStateFiles {
  std::shared_ptr<const ProjectsScan> projects;  // never null
  std::uint64_t plan_state_files = 0;
  std::vector<PlanState> plan_states;
  std::uint64_t pilot_receipt_files = 0;
  std::vector<PilotReceipt> pilot_receipts;
  JourneyScan journeys;
  std::uint64_t continuity_state_files = 0;
  std::vector<ContinuityState> continuity_states;
};
McpStateFiles mcp_read_state_files(const std::filesystem::path& home);
// The counts of those files.
PersistenceCounts mcp_persistence_counts(const McpStateFiles& files);
// The fifteen counts under their field names, in declared order.
Json mcp_persistence_counts_json(const PersistenceCounts& counts);

Json mcp_status_document(const std::filesystem::path& home);
// The same over the counts, the journal's statistics and its health
// already taken for this home.
Json mcp_status_document_from(const std::filesystem::path& home, const PersistenceCounts& counts,
                              const DiagnosticStats& stats, const DiagnosticHealth& health);

// The relay's status record as JSON, the same for one state home for 30 s.
Json mcp_desktop_relay_section(const std::filesystem::path& home);
// The section of a conversion that failed.
Json mcp_desktop_relay_fallback();
// Makes the relay cache unusable, as a holder that failed would.
void mcp_poison_relay_cache_for_tests();

}  // namespace corvane
