/*
 * Offers the folders a delivery may copy from and turns a picked folder into a registered project.
 * Listing filters the stored projects; choosing canonicalises the folder, refuses names it cannot
 * take, looks for a project already on that folder, and saves a new one only when none is found.
 * Both answer with the same id and name object, so a found project and a new one look alike.
 */
#include "delivery_commands/delivery_sources.hpp"

#include <sys/stat.h>

#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Hides projects from the listing only; choosing such a project's folder still answers with it.
constexpr std::string_view kPrivatePrefix = "delivery-";

Json source_object(const ProjectProfile& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  return o;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

Json delivery_list_sources(const fs::path& home) {
  Json out = Json::array();
  for (const auto& p : projects_list(home)) {
    if (!p.configured || p.id.starts_with(kPrivatePrefix)) continue;
    std::error_code ec;
    if (!fs::is_directory(wsl_path_to_windows(p.local_path), ec)) continue;  // links followed
    out.push_back(source_object(p));
  }
  return out;
}

std::optional<ProjectProfile> projects_find_by_folder(const std::vector<ProjectProfile>& profiles,
                                                      const fs::path& canonical) {
  for (const auto& p : profiles) {
    if (!p.configured) continue;
    auto c = canonical_of(wsl_path_to_windows(p.local_path));
    if (c && *c == canonical) return p;
  }
  return std::nullopt;
}

std::string delivery_static_source_id(std::string_view canonical_path) {
  // The prefix takes 7 characters, so cutting at 31 leaves 24 digits of the hash.
  return ("source-" + sha256_hex(canonical_path)).substr(0, 31);
}

Result<Json> delivery_choose_source_folder(const fs::path& home, const fs::path& folder) {
  auto canonical = canonical_of(folder);
  if (!canonical) return std::unexpected(std::string("DELIVERY-SOURCE: dossier indisponible"));
  const std::string& text = canonical->native();
  if (!text_is_valid_utf8(text)) {
    return std::unexpected(std::string("DELIVERY-SOURCE: nom de dossier non pris en charge"));
  }
  struct stat st {};
  const bool folder_named = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The explicit length 3 keeps the leading NUL in the set; read as a plain literal, it would be
  // empty.
  if (!folder_named || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return std::unexpected(std::string("DELIVERY-SOURCE: dossier ordinaire requis"));
  }
  if (auto found = projects_find_by_folder(projects_list(home), *canonical)) return source_object(*found);

  ProjectProfile p;
  p.id = delivery_static_source_id(text);
  const std::string last = canonical->filename().native();
  // The root "/" has an empty filename, so it takes the fixed name.
  p.name = last.empty() ? std::string(kStaticSourceName) : last;
  p.kind = "site";
  p.local_path = text;
  p.notes = std::string(kStaticSourceNotes);
  p.configured = true;
  if (!project_save(home, p)) return std::unexpected(std::string("DELIVERY-SOURCE: enregistrement impossible"));
  return source_object(p);
}

}  // namespace corvane
