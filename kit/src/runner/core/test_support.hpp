#pragma once
// Helpers shared by the tests of this folder.
#include <initializer_list>
#include <string>
#include <vector>

namespace corvane::testing {

// A team of agents, by name.
inline std::vector<std::string> team(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

}  // namespace corvane::testing
