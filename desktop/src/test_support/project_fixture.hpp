#pragma once
// Test-only: project profiles as the tests register them, and the project
// "app" registered in a state home, its folder the home itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "projects/project.hpp"

namespace corvane::testing {

// An application project of that id and name in `folder`.
inline ProjectProfile app_profile(std::string id, std::string name, const std::filesystem::path& folder) {
  ProjectProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = "app";
  p.local_path = folder.string();
  return p;
}

inline void save_app_project(const std::filesystem::path& home) {
  ASSERT_TRUE(project_save(home, app_profile("app", "App", home)));
}

}  // namespace corvane::testing
