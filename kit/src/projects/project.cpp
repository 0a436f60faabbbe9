#include "projects/project.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folder_index.hpp"
#include "platform/path_watch.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "projects/validate.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Profiles are a dozen short lines; a larger file is not one of ours.
constexpr std::size_t kProjectReadLimit = 1024 * 1024;

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += kProjectListSeparator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const auto sep = value.find(kProjectListSeparator);
    const auto piece = value.substr(0, sep);
    if (!piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return out;
}

// A profile as read, with the verdict of the rules that depend on its fields
// alone.
struct ReadProfile {
  ProjectProfile profile;
  bool fields_valid = false;
};

// The projects folder's profiles as last read: only the files that changed
// are read, parsed and checked again, and none is looked at while the
// folder's watch tells of no change.
FolderIndex<ReadProfile>& profile_index() {
  static FolderIndex<ReadProfile> index(/*watched=*/true);
  return index;
}

// Inside `base` or equal to it, compared component by component.
bool is_within(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

fs::path projects_dir(const fs::path& home) { return home / "projects"; }

std::string project_value_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '=': out += "\\e"; break;
      default: out += c;
    }
  }
  return out;
}

std::string project_value_unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case '\\': out += '\\'; break;
      case 'e': out += '='; break;
      case 'n': out += '\n'; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string project_render_line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += project_value_escape(value);
  line += '\n';
  return line;
}

std::string project_render(const ProjectProfile& p) {
  std::string out;
  out += project_render_line("schema", kProjectSchema);
  out += project_render_line("id", p.id);
  out += project_render_line("name", p.name);
  out += project_render_line("kind", p.kind);
  out += project_render_line("local_path", p.local_path);
  out += project_render_line("repository", p.repository);
  out += project_render_line("remote_alias", p.remote_alias);
  out += project_render_line("remote_path", p.remote_path);
  out += project_render_line("allowed_paths", join_list(p.allowed_paths));
  out += project_render_line("gates", join_list(p.gates));
  out += project_render_line("preferred_agents", join_list(p.preferred_agents));
  out += project_render_line("notes", p.notes);
  return out;
}

namespace {

Result<ProjectProfile> profile_fields(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values.insert_or_assign(std::string(line.substr(0, eq)), project_value_unescape(line.substr(eq + 1)));
  }
  const auto schema = values.find("schema");
  if (schema == values.end() || schema->second != kProjectSchema) {
    return std::unexpected(std::string("schéma de fiche projet incompatible"));
  }
  auto text_of = [&](std::string_view key, std::string_view fallback = {}) {
    auto it = values.find(key);
    return it == values.end() ? std::string(fallback) : it->second;
  };
  auto list_of = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::vector<std::string>{} : split_list(it->second);
  };
  ProjectProfile p;
  p.id = text_of("id");
  p.name = text_of("name");
  p.kind = text_of("kind", "other");
  p.local_path = text_of("local_path");
  p.repository = text_of("repository");
  p.remote_alias = text_of("remote_alias");
  p.remote_path = text_of("remote_path");
  p.allowed_paths = list_of("allowed_paths");
  p.gates = list_of("gates");
  p.preferred_agents = list_of("preferred_agents");
  p.notes = text_of("notes");
  p.configured = true;
  return p;
}

// A profile's fields: nothing when the file cannot be read, an empty profile
// when it is too large, not UTF-8 or not a profile.
std::optional<std::optional<ReadProfile>> load_profile(const fs::path& file) {
  auto read = read_file_bounded(file, kProjectReadLimit);
  if (!read) return std::nullopt;
  if (read->over_limit || !text_is_valid_utf8(read->bytes)) return std::optional<ReadProfile>();
  auto profile = profile_fields(read->bytes);
  if (!profile) return std::optional<ReadProfile>();
  const bool fields_valid = project_validate_fields(*profile).has_value();
  return std::optional<ReadProfile>(ReadProfile{std::move(*profile), fields_valid});
}

using ProfileFiles = std::span<const FolderIndex<ReadProfile>::Seen>;

bool profile_file_wanted(std::string_view name) {
  static const std::string extension = fmt::format(".{}", kProjectExtension);
  return file_name_has_extension(name, extension);
}

}  // namespace

Result<ProjectProfile> project_profile_parse(std::string_view text) {
  auto p = profile_fields(text);
  if (!p) return p;
  if (auto ok = project_validate(*p); !ok) return std::unexpected(ok.error());
  return p;
}

Result<fs::path> project_save(const fs::path& home, ProjectProfile profile) {
  profile.configured = true;
  if (auto ok = project_validate(profile); !ok) return std::unexpected(ok.error());
  const fs::path dir = projects_dir(home);
  if (auto made = ensure_dirs_below(home, dir); !made) return std::unexpected(made.error().display());
  const fs::path file = dir / fmt::format("{}.{}", profile.id, kProjectExtension);
  // A unique temporary file per write: two saves of one id never share it.
  if (auto written = write_file_whole(file, project_render(profile)); !written) {
    return std::unexpected(written.error().display());
  }
  return file;
}

bool project_remove_registered(const fs::path& home, std::string_view id, std::string_view local_path) {
  // Removed through the real folder of the home: a link planted at
  // `projects/` never lets a file elsewhere go.
  const UniqueFd dir(open_no_links(projects_dir(home), O_RDONLY | O_DIRECTORY, 0, home));
  if (dir.fd < 0) return false;
  const std::string name = fmt::format("{}.{}", id, kProjectExtension);
  auto read = read_file_bounded(projects_dir(home) / name, kProjectReadLimit, /*no_follow=*/true);
  if (!read || read->over_limit || !text_is_valid_utf8(read->bytes)) return false;
  auto profile = project_profile_parse(read->bytes);
  if (!profile || profile->id != id || profile->local_path != local_path) return false;
  return ::unlinkat(dir.fd, name.c_str(), 0) == 0;
}

namespace {

// A file's profile when it reads, parses and passes the rules of its fields.
const ProjectProfile* fields_valid(const FolderIndex<ReadProfile>::Seen& file) {
  return file.value && file.value->fields_valid ? &file.value->profile : nullptr;
}

// The profiles of one version of the projects folder that pass the rules of
// their fields, in file-name order (so that which duplicate wins never
// depends on the file system's enumeration order), and how many profile
// files it held.
struct ProfileCandidates {
  std::vector<ProjectProfile> profiles;
  std::size_t present = 0;
};

ProfileCandidates candidates_of(ProfileFiles seen) {
  std::vector<const FolderIndex<ReadProfile>::Seen*> files;
  files.reserve(seen.size());
  for (const auto& file : seen) files.push_back(&file);
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  ProfileCandidates out;
  out.present = files.size();
  for (const auto* file : files) {
    if (const ProjectProfile* profile = fields_valid(*file)) out.profiles.push_back(*profile);
  }
  return out;
}

// The profiles listed from the candidates whose folder exists: one per local
// folder, the last file's, at the place of the first; configured ones first,
// then by name in lower case.
ProjectsScan scan_of(const ProfileCandidates& candidates, std::span<const std::optional<FileStamp>> folders) {
  ProjectsScan scan;
  scan.counts.present = candidates.present;
  std::vector<std::size_t> out;
  std::map<std::string_view, std::size_t> by_local_path;
  for (std::size_t i = 0; i < candidates.profiles.size(); ++i) {
    if (!folders[i]) continue;
    ++scan.counts.valid;
    if (auto [at, added] = by_local_path.try_emplace(candidates.profiles[i].local_path, out.size()); added) {
      out.push_back(i);
    } else {
      out[at->second] = i;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (const std::size_t i : out) keys.emplace_back(text_to_lower(candidates.profiles[i].name), i);
  // Stable: profiles equal on both keys keep file-name order.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool ca = candidates.profiles[a.second].configured;
    const bool cb = candidates.profiles[b.second].configured;
    if (ca != cb) return ca;
    return a.first < b.first;
  });
  scan.profiles.reserve(keys.size());
  scan.folders.reserve(keys.size());
  for (const auto& key : keys) {
    scan.profiles.push_back(candidates.profiles[key.second]);
    scan.folders.push_back(*folders[key.second]);
  }
  return scan;
}

// What the last scan was made of: while the projects folder keeps its
// version and every candidate's folder is the same entry (or stays
// missing), that scan is the answer. The candidates' folders are watched
// from the look that made it: while the watch stays quiet, only the folders
// it cannot answer for (`unwatched`) are looked at again.
struct ScanKept {
  fs::path folder;
  std::uint64_t version = 0;
  std::shared_ptr<const ProfileCandidates> candidates;
  std::vector<std::optional<FileStamp>> folders;
  std::shared_ptr<const ProjectsScan> scan;
  std::vector<std::size_t> unwatched;
};

PathWatch& folders_watch() {
  static PathWatch watch;
  return watch;
}

std::mutex& scan_kept_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ScanKept>& scan_kept() {
  static std::optional<ScanKept> kept;
  return kept;
}

// The same folder entry, or missing both times.
bool same_folder(const std::optional<FileStamp>& a, const std::optional<FileStamp>& b) {
  return a.has_value() == b.has_value() && (!a || a->same_entry(*b));
}

bool same_folders(std::span<const std::optional<FileStamp>> a, std::span<const std::optional<FileStamp>> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_folder);
}

}  // namespace

std::shared_ptr<const ProjectsScan> projects_scan_shared(const fs::path& home) {
  const fs::path folder = projects_dir(home);
  std::shared_ptr<const ProfileCandidates> candidates;
  std::uint64_t version = 0;
  profile_index().visit_versioned(folder, profile_file_wanted, load_profile, [&](ProfileFiles seen, std::uint64_t v) {
    version = v;
    {
      std::lock_guard lock(scan_kept_mutex());
      const auto& kept = scan_kept();
      if (kept && kept->folder == folder && kept->version == v) {
        candidates = kept->candidates;
        return;
      }
    }
    candidates = std::make_shared<const ProfileCandidates>(candidates_of(seen));
  });
  std::lock_guard lock(scan_kept_mutex());
  auto& kept = scan_kept();
  const bool same_candidates = kept && kept->folder == folder && kept->version == version;
  if (same_candidates && folders_watch().quiet()) {
    bool same = true;
    for (const std::size_t i : kept->unwatched) {
      same = same && same_folder(project_local_folder_stamp(candidates->profiles[i]), kept->folders[i]);
    }
    if (same) return kept->scan;
  }
  // Each folder may have come or gone since: watched, then looked at.
  PathWatch& watch = folders_watch();
  watch.begin_look();
  std::vector<std::size_t> unwatched;
  std::vector<std::optional<FileStamp>> folders;
  folders.reserve(candidates->profiles.size());
  for (std::size_t i = 0; i < candidates->profiles.size(); ++i) {
    const ProjectProfile& profile = candidates->profiles[i];
    if (!watch.watch(project_local_folder_path(profile))) unwatched.push_back(i);
    folders.push_back(project_local_folder_stamp(profile));
  }
  // The folders of projects gone from the list keep no watch.
  watch.end_look();
  if (same_candidates && same_folders(kept->folders, folders)) {
    kept->unwatched = std::move(unwatched);
    return kept->scan;
  }
  auto scan = std::make_shared<const ProjectsScan>(scan_of(*candidates, folders));
  kept = ScanKept{folder, version, std::move(candidates), std::move(folders), scan, std::move(unwatched)};
  return scan;
}

ProjectsScan projects_scan(const fs::path& home) { return *projects_scan_shared(home); }

std::vector<ProjectProfile> projects_list(const fs::path& home) { return projects_scan_shared(home)->profiles; }

std::optional<ProjectProfile> projects_find(const fs::path& home, std::string_view id) {
  // The first listed profile of that id, from the kept scan.
  const auto scan = projects_scan_shared(home);
  const auto found = std::find_if(scan->profiles.begin(), scan->profiles.end(),
                                  [&](const ProjectProfile& profile) { return profile.id == id; });
  if (found == scan->profiles.end()) return std::nullopt;
  return *found;
}

ProjectCounts projects_count_valid(const fs::path& home) { return projects_scan_shared(home)->counts; }

ProjectProfile project_clone(const ProjectProfile& profile) { return profile; }

Result<fs::path> project_resolve_allowed_path(std::string_view local_path, std::string_view allowed_path) {
  if (auto ok = project_allowed_path_check(allowed_path); !ok) return std::unexpected(ok.error());
  const fs::path base =
      fs::path(local_path.starts_with('/') ? wsl_path_to_windows(local_path) : std::string(local_path))
          .lexically_normal();
  std::string relative(allowed_path);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const fs::path joined = (base / relative).lexically_normal();
  const auto outside = [&] {
    return std::unexpected(fmt::format("chemin autorisé hors du projet : {}", allowed_path));
  };
  if (!base.is_absolute() || !is_within(base, joined)) return outside();
  // A symbolic link inside the project may point anywhere: judge where the
  // existing part of the path really leads.
  std::error_code ec;
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return outside();
  const fs::path real_joined = fs::weakly_canonical(joined, ec);
  if (ec || !is_within(real_base, real_joined)) return outside();
  return joined;
}

}  // namespace corvane
