#pragma once
// The runs document: the newest runs seen from the journal, the pilot
// receipts, the plan states with their tasks, the journeys and the Work
// Plan bindings of the run folders, each cut to one maximum. Identifiers,
// counters, times, statuses and fingerprints; never a prompt, an output or
// a gate's output.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "diagnostics_views/summaries.hpp"
#include "journey/record.hpp"
#include "mcp/work_plan_rows.hpp"
#include "pilot/receipts/receipts.hpp"
#include "platform/json.hpp"
#include "workplan/state.hpp"

namespace corvane {

inline constexpr std::string_view kMcpRunsSchema = "corvane.mcp.runs.v1";

Json mcp_runs_document(const std::filesystem::path& home, std::size_t maximum);
// The same with the journal's run summaries already derived for `maximum`
// and the receipts, plan states and journeys already read, each in its
// lister's order (newest first) and cut here.
Json mcp_runs_document_from(const std::filesystem::path& home, std::size_t maximum,
                            const std::vector<RunSummary>& summaries, std::span<const PilotReceipt> receipts,
                            std::span<const PlanState> plan_states, std::span<const JourneyState> journeys);

Json mcp_receipt_row(PilotReceipt receipt);
Json mcp_plan_state_row(PlanState state);
// `expired` reads the clock: a "consulted" journey past its expiry.
Json mcp_journey_row(JourneyState journey);
// The same at a given time (whole Unix seconds; 0 stands for a clock before
// 1970, which never expires anything).
Json mcp_journey_row_at(JourneyState journey, std::uint64_t now);

// Every `work-plan-*.json` file of at most 64 KiB in the real folders of
// `<home>/runs`, newest first (stable); none is opened.
std::vector<WorkPlanCandidate> mcp_work_plan_candidates(const std::filesystem::path& home);

}  // namespace corvane
