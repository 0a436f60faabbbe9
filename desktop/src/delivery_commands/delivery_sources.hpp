#pragma once
// The source projects a delivery can copy its page from: the registered
// projects that qualify, and the folder the user picks, registered as a
// static source project when no project designates it yet. Registration
// writes one project file; the chosen folder itself is never written.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "projects/project.hpp"

namespace corvane {

inline constexpr std::string_view kStaticSourceName = "Source statique";
inline constexpr std::string_view kStaticSourceNotes =
    "Source selectionnee pour copie de livraison, aucune ecriture autorisee ici.";

// Source objects {id, name} of the configured projects, other than the
// deliveries' private ones, whose folder exists. Never fails.
Json delivery_list_sources(const std::filesystem::path& home);

// The first configured profile whose folder canonicalises to `canonical`.
std::optional<ProjectProfile> projects_find_by_folder(const std::vector<ProjectProfile>& profiles,
                                                      const std::filesystem::path& canonical);

// "source-" and the first 24 hexadecimal digits of the SHA-256 of the path.
std::string delivery_static_source_id(std::string_view canonical_path);

// The source object of the project that designates the folder, registering
// a static source project for it when none does.
Result<Json> delivery_choose_source_folder(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace corvane
