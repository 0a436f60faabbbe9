/*
 * Turns the tmux panes into the sessions document. The pane view supplies the listing, the agents
 * and their probes, the project profiles supply the owner of each folder, and one entry builder
 * joins them for both the whole document and a single pane, so both have the same shape. Probing
 * and folder matching run side by side and must both be finished before the entries are built. A
 * listing that fails becomes a document too, not an error for the caller.
 */
#include "mcp/sessions_document.hpp"

#include <future>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "mcp/conventions.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/fnv1a.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

Json profile_section(const ExecutionProfile& profile) {
  Json p = Json::object();
  p["provider_id"] = mcp_identifier(profile.provider_id);
  p["client_id"] = mcp_identifier(profile.client_id);
  p["source"] = mcp_identifier(profile.source);
  p["model_id"] = mcp_optional_identifier(profile.model_id);
  p["mode_id"] = mcp_optional_identifier(profile.mode_id);
  p["effort"] = effort_level_name(profile.effort);
  p["quota_state"] = quota_state_name(profile.quota_state);
  return p;
}

// Both outcomes start from this head, so a failed listing carries the same schema and privacy
// flags as a good one.
Json document_head() {
  Json doc = Json::object();
  doc["schema"] = kMcpSessionsSchema;
  doc["local_paths_included"] = false;
  doc["raw_terminal_content_included"] = false;
  doc["tmux_targets_included"] = false;
  return doc;
}

}  // namespace

std::string mcp_session_ref(const TmuxPane& pane) {
  // FNV-1a takes its bytes one after another, so chaining the updates equals hashing the joined
  // text: "s:0.0", ":" and "claude" give the hash of "s:0.0:claude" without building that string.
  const std::uint64_t hash =
      fnv1a64_update(fnv1a64_update(fnv1a64(pane.label), ":"), pane.current_command);
  return fmt::format("session-{:016x}", hash);
}

namespace {

// A pane's entry from what was seen of it: the agent detected in it, its
// probe, and the configured project holding its folder.
Json pilot_entry(const TmuxPane& pane, const std::optional<std::string>& agent, const std::optional<PaneProbe>& probe,
                 const std::optional<std::string>& project) {
  Json entry = Json::object();
  entry["session_ref"] = mcp_session_ref(pane);
  entry["provider"] = agent.value_or("");
  entry["project_id"] = mcp_optional_identifier(project);
  if (probe) {
    entry["state"] = probe->state;
    entry["detail"] = mcp_bounded_text(probe->reason, kMcpSessionDetailChars);
    entry["consultation_ready"] = probe->consultation_ready;
    entry["write_ready"] = probe->write_ready;
    entry["managed_worker"] = probe->managed_worker;
    entry["execution_profile"] = profile_section(probe->execution_profile);
  } else {
    // Reached when no agent was detected and also when an agent's probe failed; only `provider`
    // tells the two apart, being empty in the first case.
    entry["state"] = pane_state::kUnknown;
    entry["detail"] = kMcpSessionNoProbe;
    entry["consultation_ready"] = false;
    entry["write_ready"] = false;
    entry["managed_worker"] = false;
    entry["execution_profile"] = nullptr;
  }
  return json_sorted_keys(entry);
}

}  // namespace

Json mcp_pilot_section(TmuxPane pane, std::span<const ProjectProfile> projects) {
  const auto agent = detect_pane_agent(pane);
  std::optional<PaneProbe> probe;
  if (agent) {
    // The probe's error is dropped here: the entry then keeps the agent's name but shows the
    // unknown state.
    if (auto probed = pilot_probe_pane(pane.target, *agent)) probe = std::move(*probed);
  }
  return pilot_entry(pane, agent, probe, find_pane_for_project(pane.current_path, projects));
}

Json mcp_sessions_document(const std::filesystem::path& home) {
  McpPaneView panes;
  // Started before the project scan, so that tmux can work while the profiles are read.
  panes.start_listing();
  const auto scan = projects_scan_shared(home);
  return mcp_sessions_document_from(scan->profiles, panes, scan->folders);
}

Json mcp_sessions_document_from(std::span<const ProjectProfile> projects, McpPaneView& panes,
                                std::span<const FileStamp> seen) {
  const auto& listed = panes.listing();
  Json doc = document_head();
  if (!listed) {
    doc["available"] = false;
    // The listing's error can name the socket's path, so it is redacted before it enters the
    // document.
    doc["error"] = diag_redact_text(listed.error());
    doc["sessions"] = Json::array();
    return json_sorted_keys(doc);
  }
  // The agents' screens are captured while the folders are matched to the
  // projects: the view keeps the probes and the folders apart. No pane, no
  // thread.
  std::future<void> probing;
  if (listed->empty()) {
    panes.probe_agents();
  } else {
    probing = started([&panes] { panes.probe_agents(); });
  }
  std::vector<std::optional<std::string>> projects_of;
  for (const auto& pane : *listed) {
    // One element is added per pane, null or not, so that index i means the same pane here, in the
    // listing and in the view.
    projects_of.push_back(find_pane_for_project(pane.current_path, projects, seen, panes.folders()));
  }
  // The loop below reads the agents and probes that the other thread fills in, so it must wait for
  // this. With an empty listing the future was never set, and `get` may not be called on it.
  if (probing.valid()) probing.get();
  Json sessions = Json::array();
  for (std::size_t i = 0; i < listed->size(); ++i) {
    sessions.push_back(pilot_entry((*listed)[i], panes.agent(i), panes.probe(i), projects_of[i]));
  }
  doc["available"] = true;
  // The count is taken before the array is moved from.
  doc["count"] = sessions.size();
  doc["sessions"] = std::move(sessions);
  return json_sorted_keys(doc);
}

}  // namespace corvane
