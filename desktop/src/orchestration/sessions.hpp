#pragma once
// Agent sessions for projects: whether a pane is really that agent's ready
// session for a project, the dedicated sessions opened on demand, and the
// short-lived pane listing the page reads.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pilot/panes/rows.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// The pane listing is served from here while younger than this many whole
// seconds.
inline constexpr std::uint64_t kPaneCacheSecs = 2;
inline constexpr std::string_view kPaneCachePoisoned = "cache tmux indisponible";

// The pane rows, from the cache while fresh; a listing is made under the
// cache's lock and stored only when every row succeeded.
Result<std::vector<PaneView>> pane_views_cached();
// Drops the cached listing (a poisoned cache is left as it is).
void tmux_pane_cache_clear();
// The rows of listed panes; a pane closed since the listing is left out, any
// other failure ends the listing.
Result<std::vector<PaneView>> pane_views_of(std::vector<TmuxPane> panes, std::span<const ProjectProfile> projects);

// Checks, in order, that `pane_id` is a live pane running `agent`, inside
// `project_folder` (when given), owned by `project_id` (when given), and
// ready for consultation (and writing, when required).
Result<void> resolve_project_sessions(std::string_view agent, std::string_view pane_id, bool write_required,
                                      const std::optional<std::string>& project_folder,
                                      const std::optional<std::string>& project_id);

// Opens or reuses "corvane-<agent>-worker[-<project>]" and gives its row.
Result<PaneView> orch_launch_session(std::string_view agent, const std::optional<std::string>& project_id);

// One official client consulted one-shot, read-only.
Json official_cli_readonly_label(std::string_view agent, std::string_view command, bool paused);
// The rows of fable, grok and codex whose client is installed.
std::vector<Json> official_cli_views();
// The inventory answer: panes and null error, or no panes and the redacted
// failure.
Json inventory_error_text(const Result<std::vector<PaneView>>& panes, const std::vector<Json>& official);

}  // namespace corvane
