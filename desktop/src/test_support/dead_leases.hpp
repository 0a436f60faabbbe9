#pragma once
// Test-only: the build leases a killed build leaves behind, and the engine
// lease with its note that a killed build resume leaves, taken by a real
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
#include "platform/json.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"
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

// The pid of a child that took what a build resume of `run` takes before its
// first turn (the run's build lease, then the plan slot with the state
// home's engine lease and its note) and has ended holding them.
inline pid_t dead_resume_holder(const std::filesystem::path& home, const std::string& run) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto lease = build_lease_take(home, run);
    if (!lease || !plan_run_start_guard(run, home / (run + ".stop"), PlanWork::Build)) ::_exit(1);
    ::_exit(0);  // nothing is given back
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return pid;
}

// The files under the home's engine folder, by their path inside it, that
// name `pid` (an owner token's holder, a note's pid) or `run` (a note's run).
inline std::vector<std::string> engine_files_naming(const std::filesystem::path& home, pid_t pid,
                                                    const std::string& run) {
  namespace fs = std::filesystem;
  const fs::path folder = engine_lease_folder(home);
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string text = read_text(it->path());
    bool names = false;
    if (it->path().filename() == "owner") {
      const auto first = text.find(':');
      names = first != std::string::npos &&
              text.substr(first + 1, text.find(':', first + 1) - first - 1) == std::to_string(pid);
    } else if (auto note = json_parse_strict(text); note && note->is_object()) {
      names = note->value("pid", Json()) == Json(pid) || note->value("runId", Json()) == Json(run);
    } else {
      names = text.find(run) != std::string::npos;
    }
    if (names) out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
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
