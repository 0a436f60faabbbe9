#pragma once
// Agent session records: one key=value file `agents/<id>.session` per session
// in the state home, written by others and only read here.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct AgentSession {
  std::string id;       // the file name without ".session"
  std::string model;    // taken as written
  std::string project;  // project id, taken as written
  std::string cwd;      // working folder, taken as written
  std::uint64_t last_seen = 0;  // Unix seconds

  bool operator==(const AgentSession&) const = default;
};

// Window of the page's `sessions` command.
inline constexpr std::uint64_t kSessionLiveWindowSecs = 30;

// Every `*.session` file of `<home>/agents`, sorted by id byte-wise. Never
// fails: a missing folder gives no record, an unreadable file its defaults.
std::vector<AgentSession> sessions_list(const std::filesystem::path& home);
// Keys must start their line with no blank before "="; the last line of a key
// wins; a bad `last_seen` reads as 0.
AgentSession session_parse(std::string_view id, std::string_view text);
// Seen within `window` seconds of `now`; a time in the future counts as now.
bool session_seen_within(const AgentSession& session, std::uint64_t now, std::uint64_t window);

}  // namespace corvane
