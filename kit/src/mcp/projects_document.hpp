#pragma once
// The projects document: which projects the state home knows and whether
// each is ready for work, never where it lives (no local path, repository,
// remote coordinates or notes).
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kMcpProjectsSchema = "corvane.mcp.projects.v1";
inline constexpr std::size_t kMcpProjectNameChars = 100;

// One row per profile of `projects_list`, in its order.
Json mcp_projects_document(const std::filesystem::path& home);
// The same over the profiles `projects_list` gave.
Json mcp_projects_document_from(std::span<const ProjectProfile> profiles);
// Identifier, redacted name, kind, counts, preferred agents (same number and
// order, an entry reduced to nothing kept as ""), `configured`, and
// `git_ready`: something answers at `<local folder>/.git`, a worktree's
// `.git` file as well as a checkout's folder. Reads no content, starts no
// process.
Json mcp_project_row(ProjectProfile profile);

}  // namespace corvane
