#pragma once
// The diagnostic snapshot: every diagnostic document at once, for the
// page. It only reads; whatever cannot be read shows inside a document.
#include <filesystem>
#include <string_view>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kMcpSnapshotSchema = "corvane.mcp.diagnostic_snapshot.v1";

// One object of fourteen keys; the sessions document is built once and
// also feeds the incidents.
Json mcp_diagnostic_snapshot(const std::filesystem::path& home);
// What the command surface runs.
Json mcp_diagnostic_snapshot_entry(const std::filesystem::path& home);

}  // namespace corvane
