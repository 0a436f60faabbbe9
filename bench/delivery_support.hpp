#pragma once
// The site project "site" of the delivery benchmarks: its folder under
// `home`, registered, and a delivery input for its page.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "delivery/records.hpp"
#include "platform/files.hpp"
#include "projects/project.hpp"

namespace corvane::bench {

inline DeliveryInput register_site(const std::filesystem::path& home, const std::string& page) {
  const std::filesystem::path source = home / "source";
  if (!ensure_dirs(source) || !write_file_once(source / "index.html", page)) std::abort();
  ProjectProfile profile;
  profile.id = "site";
  profile.name = "Site";
  profile.kind = "site";
  profile.local_path = source.string();
  if (!project_save(home, profile)) std::abort();
  DeliveryInput input;
  input.source_project_id = "site";
  input.entrypoint = "index.html";
  input.objective = "Le total est juste";
  return input;
}

}  // namespace corvane::bench
