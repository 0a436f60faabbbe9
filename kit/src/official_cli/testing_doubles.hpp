#pragma once
// Test-only helpers: puts the one-shot client doubles first in the login PATH
// (a private HOME whose .profile prepends their folder) before anything in
// the test program probes that PATH, and finds processes by argument.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing.hpp"

namespace corvane::testing {

inline std::filesystem::path oneshot_doubles_dir() { return doubles_dir() / "oneshot"; }

inline bool put_oneshot_doubles_first() {
  namespace fs = std::filesystem;
  const fs::path home = fs::path(CORVANE_BINARY_DIR) / "testing" / "oneshot-home";
  fs::create_directories(home);
  const fs::path profile = home / ".profile";
  const fs::path tmp = home / (".profile." + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "PATH=\"" << oneshot_doubles_dir().string() << ":$PATH\"\nexport PATH\n";
  }
  fs::rename(tmp, profile);
  ::setenv("HOME", home.c_str(), 1);
  const std::string path = oneshot_doubles_dir().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  return true;
}

// Runs before main, so before the login PATH is probed and cached.
inline const bool kOneshotDoublesFirst = put_oneshot_doubles_first();

// Live processes whose arguments are exactly `argv`.
inline int count_processes(const std::vector<std::string>& argv) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> parts;
    std::string part;
    for (char c : ss.str()) {
      if (c == '\0') {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    if (parts == argv) {
      // A zombie still shows no cmdline; count only running ones.
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

}  // namespace corvane::testing
