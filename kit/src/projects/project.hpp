#pragma once
// Project profiles: one key=value file `projects/<id>.project` per project in
// the state home. Reading and saving both validate, so no invalid profile is
// ever returned or written.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/file_stamp.hpp"

namespace corvane {

inline constexpr std::string_view kProjectSchema = "corvane-project-v1";
inline constexpr std::string_view kProjectExtension = "project";
// Separates list items inside one value (U+001F).
inline constexpr char kProjectListSeparator = '\x1f';

struct ProjectProfile {
  std::string id;            // 1 to 80 of [A-Za-z0-9._-]; names the file
  std::string name;          // display name, not blank
  std::string kind;          // "app", "site", "rust", "other" or "research"
  std::string local_path;    // absolute Windows path, or absolute Linux path in the distribution
  std::string repository;    // free text, may be empty
  std::string remote_alias;  // logical SSH host alias, may be empty
  std::string remote_path;   // absolute remote path, may be empty
  std::vector<std::string> allowed_paths;  // relative paths agents may change
  std::vector<std::string> gates;          // gate commands
  std::vector<std::string> preferred_agents;
  std::string notes;
  bool configured = false;  // not stored: true for every profile read or saved

  bool operator==(const ProjectProfile&) const = default;
};

struct ProjectCounts {
  std::size_t present = 0;  // files with the extension "project"
  std::size_t valid = 0;    // of those, the ones that read and parse
};

std::filesystem::path projects_dir(const std::filesystem::path& home);

// Backslash first, then line feed as \n and "=" as \e.
std::string project_value_escape(std::string_view value);
// One pass; an unknown or final backslash stays as it is.
std::string project_value_unescape(std::string_view value);
// key, "=", escaped value, line feed.
std::string project_render_line(std::string_view key, std::string_view value);
// The twelve lines of a project file.
std::string project_render(const ProjectProfile& profile);

// "schéma de fiche projet incompatible", or the first broken validation rule.
Result<ProjectProfile> project_profile_parse(std::string_view text);
// Validates, creates the projects folder, writes the file whole through a
// unique temporary file and returns its path. A failure leaves any previous
// file untouched.
Result<std::filesystem::path> project_save(const std::filesystem::path& home, ProjectProfile profile);
// Removes the profile file of `id` when it is the one a caller registered for
// `local_path` (its own private copy), never through a link: a profile the
// user has since pointed elsewhere stays. True when a file was removed.
bool project_remove_registered(const std::filesystem::path& home, std::string_view id, std::string_view local_path);
// Every readable, valid profile, one per local path (files taken in name
// order, the later file wins), sorted by name lower-cased. Never fails.
std::vector<ProjectProfile> projects_list(const std::filesystem::path& home);
// The listed profile with exactly this id.
std::optional<ProjectProfile> projects_find(const std::filesystem::path& home, std::string_view id);
ProjectCounts projects_count_valid(const std::filesystem::path& home);
// The profiles of projects_list and the counts of projects_count_valid from
// one read of each file.
struct ProjectsScan {
  std::vector<ProjectProfile> profiles;
  ProjectCounts counts;
  // The stamp of each profile's folder (links followed) as the look that
  // listed it found it; the same entry while the folder stays.
  std::vector<FileStamp> folders;
};
ProjectsScan projects_scan(const std::filesystem::path& home);
// The same scan, shared: every call looks at each profile file's stamp and
// each listed folder once, and gives the scan it gave before while nothing
// it looked at changed, so that a poll copies and parses nothing.
std::shared_ptr<const ProjectsScan> projects_scan_shared(const std::filesystem::path& home);
ProjectProfile project_clone(const ProjectProfile& profile);

// The folder of an allowed path inside the project, for use: the path must
// pass the allowed-path check, and the joined path, symbolic links resolved
// as far as they exist, must stay under the project folder.
Result<std::filesystem::path> project_resolve_allowed_path(std::string_view local_path,
                                                           std::string_view allowed_path);

}  // namespace corvane
