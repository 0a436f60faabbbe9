#pragma once
// What this executable is, fixed when it was built.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane {

struct BuildInfo {
  std::string_view version;       // "0.8.0"
  std::string_view commit;        // short revision of the source built
  std::string_view platform;      // "linux"
  std::string_view architecture;  // "x86_64", ...
  std::string_view profile;       // "release" or "debug"
};

const BuildInfo& build_info();
// The five values under the keys version, commit, platform, architecture,
// profile, in that order.
Json to_json(const BuildInfo& info);

}  // namespace corvane
