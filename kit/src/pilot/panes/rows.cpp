/*
 * Turns one tmux pane into the row shown on the page. resolve_pane_execution_profile joins the
 * detected agent, the screen probe and the project that holds the pane's folder;
 * pilot_session_profile_probe repeats that until a new session has settled; pane_view_to_json
 * writes the result through a field table.
 */
#include "pilot/panes/rows.hpp"

#include <thread>

#include "pilot/panes/screen.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {
constexpr auto kSessionProbeLimit = std::chrono::seconds(12);
constexpr auto kSessionProbePause = std::chrono::milliseconds(250);

// The order here is the order of the keys in the JSON, and a member left out of this list would be
// missing from the page's row.
constexpr RecordField kPaneViewFields[] = {CORVANE_RECORD_FIELDS_CAMEL(
    PaneView, target, label, agent_id, project_id, current_path, current_command, state, detail, consultation_ready,
    write_ready, managed_worker, provider_id, client_id, model_id, mode_id, effort, quota_state, profile_source)};
constexpr RecordTable<PaneView> kPaneView{{.fields = kPaneViewFields, .name = "PaneView"}};

}  // namespace

Json pane_view_to_json(const PaneView& v) { return record_to_json(kPaneView, v); }

Result<PaneView> resolve_pane_execution_profile(TmuxPane pane, std::span<const ProjectProfile> projects) {
  const auto agent = detect_pane_agent(pane);
  auto probe = pilot_probe_pane(pane.target, agent.value_or(""));
  if (!probe) return std::unexpected(probe.error());
  const auto project = find_pane_for_project(pane.current_path, projects);
  const ExecutionProfile& profile = probe->execution_profile;
  PaneView v;
  // pane is the function's own copy, so its strings can be moved out. This has to follow the
  // detection, the probe and the project search, which still read them.
  v.target = std::move(pane.target);
  v.label = std::move(pane.label);
  v.agent_id = agent.value_or("");
  v.project_id = project;
  v.current_path = std::move(pane.current_path);
  v.current_command = std::move(pane.current_command);
  v.state = probe->state;
  v.detail = probe->reason;
  v.consultation_ready = probe->consultation_ready;
  v.write_ready = probe->write_ready;
  v.managed_worker = probe->managed_worker;
  v.provider_id = profile.provider_id;
  v.client_id = profile.client_id;
  v.model_id = profile.model_id;
  v.mode_id = profile.mode_id;
  v.effort = std::string(effort_level_name(profile.effort));
  v.quota_state = std::string(quota_state_name(profile.quota_state));
  v.profile_source = profile.source;
  return v;
}

Result<PaneView> pilot_session_profile_probe(const TmuxPane& pane) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionProbeLimit;
  for (;;) {
    // Read again on each pass, so a project saved while the client starts is found. The folder and
    // command stay those of the pane passed in.
    const auto projects = projects_list(state_home_dir());
    auto row = resolve_pane_execution_profile(pane, projects);
    if (!row) return row;
    // "unknown" counts as settling because a screen with nothing on it yet is classified that way.
    // A dialog or a busy client ends the wait at once.
    const bool settling = row->state == pane_state::kUnknown || row->state == pane_state::kStarting;
    // Tested after the probe, so there is at least one pass, and the return can come later than 12
    // s by the time of a pass and a pause.
    if (!settling || std::chrono::steady_clock::now() >= deadline) return row;
    std::this_thread::sleep_for(kSessionProbePause);
  }
}

}  // namespace corvane
