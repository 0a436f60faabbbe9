#pragma once
// The page's row for one tmux pane: the agent detected in it, its project,
// its screen state and the execution profile its client shows.
#include <optional>
#include <span>
#include <string>

#include "pilot/panes/discovery.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

struct PaneView {
  std::string target;
  std::string label;
  std::string agent_id;                   // empty when no agent is detected
  std::optional<std::string> project_id;  // null when no project holds the folder
  std::string current_path;
  std::string current_command;
  std::string state;
  std::string detail;
  bool consultation_ready = false;
  bool write_ready = false;
  bool managed_worker = false;
  std::string provider_id;
  std::string client_id;
  std::optional<std::string> model_id;
  std::optional<std::string> mode_id;
  std::string effort;       // effort level name
  std::string quota_state;  // quota state name
  std::string profile_source;

  bool operator==(const PaneView&) const = default;
};

// The row as sent to the page: camelCase keys in the row's order, absent
// values as null.
Json pane_view_to_json(const PaneView& view);

// Probes the pane (its error is returned and no row is made) and fills the
// row; agent detection and the project search never fail.
Result<PaneView> resolve_pane_execution_profile(TmuxPane pane, std::span<const ProjectProfile> projects);

// The row of a freshly opened session once it leaves "starting" and
// "unknown", polled every 250 ms for at most 12 s; at the limit the last row
// is returned as it is.
Result<PaneView> pilot_session_profile_probe(const TmuxPane& pane);

}  // namespace corvane
