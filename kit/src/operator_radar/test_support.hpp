#pragma once
// Checks shared by the tests of this folder.
#include <algorithm>
#include <string>

#include "platform/json.hpp"

namespace corvane::testing {

// The keys of every object, at every level, in ascending byte order.
inline bool keys_sorted(const Json& v) {
  if (v.is_array()) return std::all_of(v.begin(), v.end(), [](const Json& item) { return keys_sorted(item); });
  if (!v.is_object()) return true;
  const std::string* last = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (last && !(*last < it.key())) return false;
    last = &it.key();
    if (!keys_sorted(it.value())) return false;
  }
  return true;
}

}  // namespace corvane::testing
