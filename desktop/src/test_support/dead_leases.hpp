#pragma once
// Test-only: the build leases a killed build leaves behind, taken by a real
// child process that then ends without giving them back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "continuity/record.hpp"
#include "orchestration/build_lease.hpp"
#include "testing.hpp"

namespace corvane::testing {

// The pid of a child that took the build leases of `runs` and has ended
// holding them.
inline pid_t dead_build_holder(const std::filesystem::path& home, const std::vector<std::string>& runs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<LeaseGuard> held;
    for (const auto& run : runs) {
      auto lease = build_lease_take(home, run);
      if (!lease) ::_exit(1);
      held.push_back(std::move(*lease));
    }
    ::_exit(0);  // no guard ends: the leases stay behind
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pid;
}

// The folders under the home's continuity folder whose owner token names
// `pid`: its leases, and any leftover of one.
inline std::vector<std::string> continuity_leases_of(const std::filesystem::path& home, pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(continuity_dir(home), ec)) {
    const auto owner = entry.path() / "owner";
    if (!std::filesystem::is_regular_file(owner, ec)) continue;
    const std::string token = read_text(owner);
    const auto first = token.find(':');
    if (first == std::string::npos) continue;
    if (token.substr(first + 1, token.find(':', first + 1) - first - 1) == std::to_string(pid))
      out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::testing
