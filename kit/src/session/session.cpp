/*
 * Reads agent session files into records and tells whether a session was seen recently. Listing
 * walks the agents folder, reads each matching file within a size limit and hands its text to the
 * line parser. A file that cannot be used still yields a record with its id and default values.
 */
#include "session/session.hpp"

#include <algorithm>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".session";
// Session files hold four short lines; anything larger is not one of ours.
constexpr std::size_t kSessionReadLimit = 1024 * 1024;

// Needs the "=" right after the key, so "model =m" is refused. "model=" is accepted and stores an
// empty value, which clears one set by an earlier line.
bool take_value(std::string_view line, std::string_view key, std::string& out) {
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return false;
  out.assign(line.substr(key.size() + 1));
  return true;
}

}  // namespace

AgentSession session_parse(std::string_view id, std::string_view text) {
  AgentSession s;
  s.id = std::string(id);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline the find gives npos and substr takes all that is left, so a last line
    // without line end is still parsed.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (take_value(line, "model", s.model) || take_value(line, "project", s.project) ||
        take_value(line, "cwd", s.cwd)) {
      continue;
    }
    if (line.starts_with("last_seen=")) {
      s.last_seen = text_parse_u64(text_trim_ws(line.substr(10))).value_or(0);
    }
  }
  return s;
}

bool session_seen_within(const AgentSession& session, std::uint64_t now, std::uint64_t window) {
  // A last_seen ahead of now counts as age 0, since the unsigned subtraction would otherwise wrap
  // to a huge age.
  const std::uint64_t age = session.last_seen > now ? 0 : now - session.last_seen;
  return age <= window;
}

std::vector<AgentSession> sessions_list(const fs::path& home) {
  std::vector<AgentSession> out;
  std::error_code ec;
  fs::directory_iterator it(home / "agents", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text_utf8_lossy(it->path().filename().native());
    if (!name.ends_with(kSuffix)) continue;
    std::string text;
    // On a failed read, an oversized file or invalid UTF-8, the text stays empty and parsing
    // yields the defaults.
    if (auto read = read_file_bounded(it->path(), kSessionReadLimit);
        read && !read->over_limit && text_is_valid_utf8(read->bytes)) {
      text = std::move(read->bytes);
    }
    out.push_back(session_parse(std::string_view(name).substr(0, name.size() - kSuffix.size()), text));
  }
  std::sort(out.begin(), out.end(), [](const AgentSession& a, const AgentSession& b) { return a.id < b.id; });
  return out;
}

}  // namespace corvane
