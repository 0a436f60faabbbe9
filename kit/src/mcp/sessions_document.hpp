#pragma once
// The sessions document: which agent clients run in the tmux panes and in
// what state, without a pane's id, target, folder, command or screen. A pane
// is named by an opaque reference that stays the same while the pane keeps
// its place and its program.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mcp/pane_view.hpp"
#include "pilot/panes/discovery.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kMcpSessionsSchema = "corvane.mcp.sessions.v1";
inline constexpr std::size_t kMcpSessionDetailChars = 180;
inline constexpr std::string_view kMcpSessionNoProbe = "client non attribué ou état indisponible";

// "session-" and the FNV-1a 64 of "<session:window.pane>:<command>" as 16
// lowercase hexadecimal digits.
std::string mcp_session_ref(const TmuxPane& pane);

// One entry per live pane in listing order; a listing that fails gives
// `available` false with its redacted error and no `count`.
Json mcp_sessions_document(const std::filesystem::path& home);
// The same from the profiles of `projects_list` and a snapshot's panes;
// `seen`, the stamps of the profiles' folders as projects_scan found them,
// spares resolving the folders of projects that cannot hold a pane.
Json mcp_sessions_document_from(std::span<const ProjectProfile> projects, McpPaneView& panes,
                                std::span<const FileStamp> seen = {});
// A pane's entry: the agent detected in it, probed only then (a failed
// probe counts as none), and the configured project holding its folder.
Json mcp_pilot_section(TmuxPane pane, std::span<const ProjectProfile> projects);

}  // namespace corvane
