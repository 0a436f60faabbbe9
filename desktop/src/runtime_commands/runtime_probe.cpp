#include "runtime_commands/runtime_probe.hpp"

#include <algorithm>
#include <system_error>

#include "execution_profile/policy.hpp"
#include "orchestration/workbench.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

std::uint32_t count_listed_sessions(std::string_view listing) {
  std::uint32_t count = 0;
  for (auto line : text_lines(listing)) {
    if (!text_trim_ws_view(line).empty()) ++count;
  }
  return count;
}

RuntimeStatus runtime_probe() {
  RuntimeStatus s;
  std::error_code ec;
  if (auto home = wsl_home_linux()) {
    s.home_ready = std::filesystem::is_directory(wsl_path_to_windows(*home), ec);
  }
  const auto state_home = state_home_dir();
  s.workspace_ready = home_ensure_layout(state_home).has_value() && std::filesystem::is_directory(state_home, ec);
  s.git_ready = wsl_which("git").has_value();
  s.tmux_installed = wsl_which("tmux").has_value();
  if (s.tmux_installed) {
    // The same server every pilot command talks to.
    auto cmd = tmux_command({"list-sessions", "-F", "#{session_name}"});
    auto out = run_command_with_timeout(std::move(cmd), std::chrono::seconds(3));
    if (out && out->exit_code == 0) s.tmux_sessions = count_listed_sessions(utf8_lossy(out->stdout_bytes));
  }
  auto policy = execution_policy_load(state_home);
  auto digest = policy ? execution_policy_sha256(*policy) : Result<std::string>(std::unexpected(std::string()));
  if (policy && digest) {
    s.policy_ready = true;
    s.policy_digest = *digest;
    s.policy_mode = policy->mode_change;
    s.policy_profiles = policy->profiles.size();
  } else {
    s.policy_mode = "invalid";
  }
  if (!s.home_ready) {
    s.note = "Dossier utilisateur du runtime indisponible";
  } else if (!s.workspace_ready) {
    s.note = "Espace Corvane indisponible";
  } else if (!s.git_ready) {
    s.note = "Git absent de l'environnement de travail";
  } else if (!s.tmux_installed) {
    s.note = "tmux absent de l'environnement de travail";
  } else if (s.policy_ready) {
    s.healthy = true;
    s.note = s.tmux_sessions > 0 ? "Runtime pr\xC3\xAAt \xC2\xB7 sessions forfait d\xC3\xA9tect\xC3\xA9" "es"
                                 : "Runtime pr\xC3\xAAt \xC2\xB7 aucune session forfait ouverte";
  } else {
    s.note = "Politique mod\xC3\xA8le/mode/quota invalide";
  }
  s.host = std::string(kRuntimeHostLabel);
  s.transport = wsl_bridge_label();
  return s;
}

namespace {

constexpr RecordField kRuntimeStatusFields[] = {CORVANE_RECORD_FIELDS_CAMEL(
    RuntimeStatus, host, transport, home_ready, workspace_ready, git_ready, tmux_installed, tmux_sessions,
    policy_ready, policy_digest, policy_mode, policy_profiles, healthy, note)};
constexpr RecordTable<RuntimeStatus> kRuntimeStatus{{.fields = kRuntimeStatusFields, .name = "RuntimeStatus"}};

// The page's project row: the profile without its repository, then whether
// git answers in its folder.
constexpr RecordField kProjectRowFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(ProjectProfile, id, name, kind, local_path, remote_alias, remote_path, allowed_paths,
                                gates, preferred_agents, notes, configured)};
constexpr RecordTable<ProjectProfile> kProjectRow{
    {.fields = kProjectRowFields, .name = "ProjectProfile", .partial = true}};

}  // namespace

Json runtime_status_to_json(const RuntimeStatus& s) { return record_to_json(kRuntimeStatus, s); }

ProjectRow git_in_project(const ProjectProfile& profile) {
  ProjectRow row{.profile = profile};
  if (auto cmd = wsl_command_in_dir("git", profile.local_path)) {
    row.git_ready = run_command_20s(std::move(*cmd), {"rev-parse", "--is-inside-work-tree"});
  }
  return row;
}

Json project_row_to_json(const ProjectRow& row) {
  Json j = record_to_json(kProjectRow, row.profile);
  j["gitReady"] = row.git_ready;
  return j;
}

Result<std::vector<ProjectRow>> project_list_rows(const std::filesystem::path& state_home) {
  if (auto layout = home_ensure_layout(state_home); !layout) return std::unexpected(layout.error().display());
  if (auto ensured = workbench_ensure(state_home); !ensured) return std::unexpected(ensured.error());
  std::vector<ProjectRow> rows;
  for (const auto& profile : projects_list(state_home)) {
    if (!profile.configured) continue;
    if (profile.id != kWorkbenchId && !profile.id.ends_with("-corvane")) continue;
    auto row = git_in_project(profile);
    if (row.git_ready) rows.push_back(std::move(row));
  }
  std::vector<std::pair<std::string, ProjectRow>> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) keyed.emplace_back(text_to_lower(row.profile.name), std::move(row));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool a_first = a.second.profile.id == kWorkbenchId;
    const bool b_first = b.second.profile.id == kWorkbenchId;
    if (a_first != b_first) return a_first;
    return a.first < b.first;
  });
  rows.clear();
  for (auto& [_, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

}  // namespace corvane
