#pragma once
// The state home: the one folder under which every record lives.
#include <filesystem>

#include "platform/error.hpp"

namespace corvane {

// CORVANE_HOME exactly as set (even empty), else `.corvane` in the user's
// home, else `./.corvane`. Computed anew at every call.
std::filesystem::path state_home_dir();
// Creates bus, bus/global and vault, none of them a link; stops at the first
// failure.
IoResult<void> home_ensure_layout(const std::filesystem::path& home);
// `state_home_dir()` with its layout ensured; the failure as a display text,
// as command bodies report it.
Result<std::filesystem::path> state_home_prepared();
std::filesystem::path bus_dir(const std::filesystem::path& home);
std::filesystem::path bus_global_dir(const std::filesystem::path& home);

}  // namespace corvane
