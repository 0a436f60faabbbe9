#pragma once
// The inotify watches this process holds, over all its inotify descriptors:
// their "inotify wd:" lines in /proc/self/fdinfo.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace corvane::testing {

inline std::size_t inotify_watches() {
  namespace fs = std::filesystem;
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(fs::path("/proc/self/fdinfo") / fd.path().filename());
    for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
  }
  return count;
}

}  // namespace corvane::testing
