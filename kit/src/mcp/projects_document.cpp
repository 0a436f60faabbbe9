/*
 * Reduces project profiles to rows that say what a project is and whether it is ready, then wraps
 * them with totals. The home-based builder loads the profiles and hands them on; each row makes
 * one file system lookup, for the `.git` entry.
 */
#include "mcp/projects_document.hpp"

#include "mcp/conventions.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A relative or empty local path would be looked up from the program's own
// working folder, which says nothing about the project.
bool git_entry_exists(std::string_view local_path) {
  // The conversion comes first, because the absolute check must judge the path in the form the
  // lookup will use.
  const fs::path folder = wsl_path_to_windows(local_path);
  if (!folder.is_absolute()) return false;
  std::error_code ec;
  // The error-code form keeps a missing or unreachable folder from throwing: it ends as false, and
  // the other rows are still built.
  const auto status = fs::status(folder / ".git", ec);
  return !ec && fs::exists(status);
}

}  // namespace

Json mcp_project_row(ProjectProfile profile) {
  Json agents = Json::array();
  for (const auto& agent : profile.preferred_agents) agents.push_back(keep_identifier_chars(agent, kMcpIdentifierMax));
  Json row = Json::object();
  row["id"] = keep_identifier_chars(profile.id, kMcpIdentifierMax);
  row["name"] = mcp_bounded_text(profile.name, kMcpProjectNameChars);
  row["kind"] = keep_identifier_chars(profile.kind, kMcpIdentifierMax);
  row["configured"] = profile.configured;
  row["git_ready"] = git_entry_exists(profile.local_path);
  // Just the number of paths and gates goes out, not their text.
  row["allowed_path_count"] = profile.allowed_paths.size();
  row["gate_count"] = profile.gates.size();
  row["preferred_agents"] = std::move(agents);
  return json_sorted_keys(row);
}

Json mcp_projects_document(const std::filesystem::path& home) { return mcp_projects_document_from(projects_list(home)); }

Json mcp_projects_document_from(std::span<const ProjectProfile> profiles) {
  std::size_t configured = 0;
  Json rows = Json::array();
  for (const auto& profile : profiles) {
    if (profile.configured) ++configured;
    rows.push_back(mcp_project_row(profile));
  }
  Json doc = Json::object();
  doc["schema"] = kMcpProjectsSchema;
  // Read before `rows` is moved into the document below.
  doc["count"] = rows.size();
  doc["configured_count"] = configured;
  doc["projects"] = std::move(rows);
  doc["local_paths_included"] = false;
  doc["remote_coordinates_included"] = false;
  return json_sorted_keys(doc);
}

}  // namespace corvane
