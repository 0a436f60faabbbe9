#pragma once
// A configured "app" project named after its id, for the tests that need one.
#include <filesystem>
#include <string>

#include "projects/project.hpp"

namespace corvane::testing {

inline ProjectProfile app_project(std::string id, const std::filesystem::path& folder, bool configured = true) {
  ProjectProfile p{.id = id, .name = id, .kind = "app", .local_path = folder.string()};
  p.configured = configured;
  return p;
}

}  // namespace corvane::testing
