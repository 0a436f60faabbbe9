#pragma once
// Checks shared by the document tests: key order at every level, and a
// byte-for-byte picture of a folder tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane::testing {

// Every object, at every level, lists its keys in ascending byte order.
inline void expect_sorted_keys(const Json& value, const std::string& where = "$") {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) expect_sorted_keys(value[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  if (!value.is_object()) return;
  const std::string* previous = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (previous) {
      EXPECT_LT(*previous, it.key()) << "at " << where;
    }
    previous = &it.key();
    expect_sorted_keys(it.value(), where + "." + it.key());
  }
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Path -> kind, mode, size, modification time and content of every entry.
inline std::map<std::string, std::string> tree_picture(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> picture;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string line = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<unsigned>(status.permissions()));
    if (!fs::is_symlink(status)) {
      line += " " + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
    }
    if (fs::is_regular_file(status)) line += " " + read_text(it->path());
    picture[fs::relative(it->path(), root).string()] = line;
  }
  return picture;
}

}  // namespace corvane::testing
