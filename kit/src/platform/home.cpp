/*
 * Chooses the state folder afresh from the environment and creates the folders beneath it, while
 * the bus path helpers only join names and touch no disk.
 */
#include "platform/home.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;

fs::path state_home_dir() {
  // A value that isn't valid UTF-8 counts as unset, so the choice falls through to the next
  // candidate instead of failing.
  if (const char* v = std::getenv("CORVANE_HOME"); v && text_is_valid_utf8(v)) return fs::path(v);
  if (auto home = wsl_home_windows()) return fs::path(*home) / ".corvane";
  return fs::path(".") / ".corvane";
}

IoResult<void> home_ensure_layout(const fs::path& home) {
  for (const auto& dir : {bus_dir(home), bus_global_dir(home), home / "vault"}) {
    if (auto r = ensure_dirs_below(home, dir); !r) return r;
  }
  return {};
}

Result<fs::path> state_home_prepared() {
  fs::path home = state_home_dir();
  if (auto layout = home_ensure_layout(home); !layout) return std::unexpected(layout.error().display());
  return home;
}

fs::path bus_dir(const fs::path& home) { return home / "bus"; }
fs::path bus_global_dir(const fs::path& home) { return home / "bus" / "global"; }

}  // namespace corvane
