#pragma once
// Test-only: the project "app" registered in a state home, its folder the
// home itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "projects/project.hpp"

namespace corvane::testing {

inline void save_app_project(const std::filesystem::path& home) {
  ProjectProfile p;
  p.id = "app";
  p.name = "App";
  p.kind = "app";
  p.local_path = home.string();
  ASSERT_TRUE(project_save(home, p));
}

}  // namespace corvane::testing
