#include "projects/project.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folder_index.hpp"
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

// The part after the last dot; none for a name whose only dot leads it.
bool has_project_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return std::string_view(name).substr(dot + 1) == kProjectExtension;
}

// The projects folder's profiles as last read, before validation: only the
// files that changed are read and parsed again, and every profile is
// validated on every pass (its folder may have gone meanwhile).
FolderIndex<ProjectProfile>& profile_index() {
  static FolderIndex<ProjectProfile> index;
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

// A profile's fields before validation: nothing when the file cannot be
// read, an empty profile when it is too large, not UTF-8 or not a profile.
std::optional<std::optional<ProjectProfile>> load_profile_fields(const fs::path& file) {
  auto read = read_file_bounded(file, kProjectReadLimit);
  if (!read) return std::nullopt;
  if (read->over_limit || !text_is_valid_utf8(read->bytes)) return std::optional<ProjectProfile>();
  auto profile = profile_fields(read->bytes);
  if (!profile) return std::optional<ProjectProfile>();
  return std::optional<ProjectProfile>(std::move(*profile));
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

ProjectsScan projects_scan(const fs::path& home) {
  ProjectsScan scan;
  std::vector<ProjectProfile> out;
  std::map<std::string, std::size_t, std::less<>> by_local_path;
  profile_index().visit(
      projects_dir(home), [](const fs::path& path) { return has_project_extension(path.filename().string()); },
      load_profile_fields, [&](std::span<const FolderIndex<ProjectProfile>::Seen> seen) {
        // File-name order, so that which duplicate wins never depends on the
        // file system's enumeration order.
        std::vector<FolderIndex<ProjectProfile>::Seen> files(seen.begin(), seen.end());
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& file : files) {
          ++scan.counts.present;
          if (!file.value || !project_validate(*file.value)) continue;
          ++scan.counts.valid;
          if (auto it = by_local_path.find(file.value->local_path); it != by_local_path.end()) {
            out[it->second] = *file.value;
          } else {
            by_local_path.emplace(file.value->local_path, out.size());
            out.push_back(*file.value);
          }
        }
      });
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text_to_lower(out[i].name), i);
  // Stable: profiles equal on both keys keep file-name order.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool ca = out[a.second].configured;
    const bool cb = out[b.second].configured;
    if (ca != cb) return ca;
    return a.first < b.first;
  });
  scan.profiles.reserve(out.size());
  for (const auto& key : keys) scan.profiles.push_back(std::move(out[key.second]));
  return scan;
}

std::vector<ProjectProfile> projects_list(const fs::path& home) { return projects_scan(home).profiles; }

std::optional<ProjectProfile> projects_find(const fs::path& home, std::string_view id) {
  for (auto& profile : projects_list(home)) {
    if (profile.id == id) return std::move(profile);
  }
  return std::nullopt;
}

ProjectCounts projects_count_valid(const fs::path& home) { return projects_scan(home).counts; }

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
