/*
 * Finds the desktop folder to watch, turns the marker files in it into observations and sums them
 * up against a stored state. relay_observe runs the chain: it loads the state, calls
 * relay_scan_desktop and hands both results to relay_build_status, which matches them by
 * fingerprint. The caller supplies the location, normally from relay_locate_source. Nothing is
 * kept between calls; what was seen earlier comes only from the loaded state.
 */
#include "desktop_relay/observer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Upper case, because relay_match_marker upper-cases the file name before comparing; the
// lower-case form becomes the reported agent. A word added here gains all three to_agent forms.
constexpr std::array<std::string_view, 5> kAgentWords{"FABLE", "GROK", "CODEX", "KIMI", "HERMES"};

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A variable that is set, as raw bytes; empty values are unusable as a base
// folder, so the callers skip them.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

bool inside_wsl(const fs::path& system_root) {
  // The variable's presence is enough, even when empty. Otherwise the kernel's version text
  // decides, and an unreadable file counts as not WSL.
  if (std::getenv("WSL_DISTRO_NAME")) return true;
  auto version = read_file_bounded(system_root / "proc" / "version", 64 * 1024);
  if (!version || !text_is_valid_utf8(version->bytes)) return false;
  return ascii_lower(version->bytes).find("microsoft") != std::string::npos;
}

// The first of the three variables set with valid Unicode decides alone.
std::optional<std::string> windows_user() {
  for (const char* name : {"CORVANE_WINDOWS_USER", "USERNAME", "USER"}) {
    auto value = env_raw(name);
    // Only an unset variable or invalid UTF-8 moves on to the next name. Past this line a bad
    // value ends the search: "al ice" in the first variable gives nothing, even if USERNAME is
    // "alice".
    if (!value || !text_is_valid_utf8(*value)) continue;
    if (value->empty() || value->size() > 64) return std::nullopt;
    for (char c : *value) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
      if (!ok) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

// Times before 1970 become 0; a plain cast would turn them into a huge value that looks like the
// future and so counts as recent.
std::uint64_t secs_of(const timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec); }

// The marker's content, opened without following a link and without
// blocking (a FIFO must not hang the scan), from a regular file only, at
// most one byte past the limit. Nothing when it is refused.
std::optional<std::string> read_marker(int dir_fd, const char* name, std::string prefix, std::uint64_t size_hint) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file that is read, even if the
  // name was replaced after the caller's fstatat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buffer = std::move(prefix);
  const std::size_t start = buffer.size();
  buffer.reserve(start + static_cast<std::size_t>(std::min(size_hint, kRelayMarkerMaxBytes)));
  char chunk[65536];
  for (;;) {
    // The buffer never grows past start + limit + 1, so this cannot wrap. The one extra byte tells
    // a file of exactly 1,048,576 bytes, which is accepted, from a longer one.
    const std::size_t room = start + kRelayMarkerMaxBytes + 1 - buffer.size();
    if (room == 0) break;
    const ssize_t n = ::read(fd, chunk, std::min(room, sizeof chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Only the part after the prefix is checked, because the prefix itself contains NUL separators.
  const std::string_view content = std::string_view(buffer).substr(start);
  if (content.size() > kRelayMarkerMaxBytes) return std::nullopt;
  // Refusing NUL in the content keeps the hashed text unambiguous: its only two NULs are the
  // separators after the name and the agent.
  if (content.find('\0') != std::string_view::npos || !text_is_valid_utf8(content)) return std::nullopt;
  return buffer;
}

}  // namespace

std::string_view relay_source_name(RelaySource source) {
  switch (source) {
    case RelaySource::Configured: return "configured";
    case RelaySource::WindowsDesktop: return "windows_desktop";
    case RelaySource::WslWindowsDesktop: return "wsl_windows_desktop";
    case RelaySource::LinuxDesktop: return "linux_desktop";
    case RelaySource::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "unavailable";
}

// Matching ignores case and needs the whole prefix, separator included:
// "fable_next_mission_plan.MD" gives fable, next_mission, to_agent, while "FABLE_NEXT_MISSION.md"
// matches nothing.
std::optional<RelayMarkerName> relay_match_marker(std::string_view name) {
  if (name.size() < 3 || ascii_lower(name.substr(name.size() - 3)) != ".md") return std::nullopt;
  const std::string upper = ascii_upper(name);
  for (auto word : kAgentWords) {
    const std::string agent = ascii_lower(word);
    const std::string w(word);
    if (upper.starts_with(w + "_NEXT_MISSION_")) return RelayMarkerName{agent, "next_mission", "to_agent"};
    if (upper.starts_with(w + "_PARALLEL_MISSION_")) return RelayMarkerName{agent, "parallel_mission", "to_agent"};
    if (upper.starts_with("TO-" + w + "-")) return RelayMarkerName{agent, "direct_message", "to_agent"};
  }
  if (upper.starts_with("TO-CHEF-") || upper.starts_with("TO-CORVANE-")) {
    return RelayMarkerName{"supervisor", "direct_result", "to_supervisor"};
  }
  if (upper.starts_with("GLOBAL-")) return RelayMarkerName{"all", "global_message", "broadcast"};
  return std::nullopt;
}

RelayLocation relay_locate_source_under(const fs::path& system_root) {
  if (auto configured = env_raw("CORVANE_DESKTOP_RELAY_DIR")) {
    // Whatever its value, even empty: nothing else is consulted.
    return {RelaySource::Configured, fs::path(*configured), true};
  }
  // Candidates are listed by priority and the first existing folder wins. If USERPROFILE has no
  // Desktop and HOME has only Bureau, the result is HOME/Bureau as LinuxDesktop.
  std::vector<std::pair<RelaySource, fs::path>> candidates;
  if (auto profile = env_raw("USERPROFILE"); profile && !profile->empty()) {
    candidates.emplace_back(RelaySource::WindowsDesktop, fs::path(*profile) / "Desktop");
  }
  if (inside_wsl(system_root)) {
    if (auto user = windows_user()) {
      candidates.emplace_back(RelaySource::WslWindowsDesktop, system_root / "mnt" / "c" / "Users" / *user / "Desktop");
    }
  }
  if (auto home = env_raw("HOME"); home && !home->empty()) {
    candidates.emplace_back(RelaySource::LinuxDesktop, fs::path(*home) / "Desktop");
    candidates.emplace_back(RelaySource::LinuxDesktop, fs::path(*home) / "Bureau");
  }
  for (auto& [source, path] : candidates) {
    if (is_folder(path)) return {source, std::move(path), false};
  }
  return {RelaySource::Unavailable, std::nullopt, false};
}

RelayLocation relay_locate_source() { return relay_locate_source_under("/"); }

Result<RelayScan> relay_scan_desktop(const RelayLocation& location) {
  RelayScan scan;
  const std::uint64_t now = unix_now_secs();
  scan.observed_at = now;
  // A missing folder is not an error: the scan comes back empty with source_available still false.
  if (!location.folder || !is_folder(*location.folder)) return scan;
  DIR* dir = ::opendir(location.folder->c_str());
  if (!dir) return std::unexpected("dossier relais illisible : " + IoError::last().display());
  const int dir_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view raw(entry->d_name);
    // The cheap tests first: most entries cost a name comparison only.
    if (raw.size() < 3 || ascii_lower(raw.substr(raw.size() - 3)) != ".md") continue;
    // The lossy text serves matching and the fingerprint; file system calls keep using the raw
    // bytes, which may not be valid UTF-8.
    const std::string name = text_utf8_lossy(raw);
    const auto marker = relay_match_marker(name);
    if (!marker) continue;
    struct stat st {};
    // Links are examined as links and refused. A FIFO gets past this test and is refused in
    // read_marker. Only names that match a marker form are ever counted as rejected.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
        S_ISLNK(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kRelayMarkerMaxBytes) {
      ++scan.rejected_files;
      continue;
    }
    // The hash covers name, NUL, agent, NUL, content, so renaming a marker changes its fingerprint
    // even when its text stays the same.
    std::string prefix = name;
    prefix.push_back('\0');
    prefix += marker->agent;
    prefix.push_back('\0');
    auto fingerprinted = read_marker(dir_fd, entry->d_name, std::move(prefix), static_cast<std::uint64_t>(st.st_size));
    if (!fingerprinted) {
      ++scan.rejected_files;
      continue;
    }
    RelayObservation o;
    o.observation_sha256 = sha256_hex(*fingerprinted);
    o.agent = marker->agent;
    o.lane = marker->lane;
    o.direction = marker->direction;
    struct stat done {};
    const std::string done_name = std::string(raw) + ".done";
    // Flag 0 follows links here, unlike for the marker itself. A folder named .done does not count
    // as a companion.
    const bool processed = ::fstatat(dir_fd, done_name.c_str(), &done, 0) == 0 && !S_ISDIR(done.st_mode);
    o.marker_state = processed ? "processed_marker_observed" : "observed_unclaimed";
    o.modified_at = secs_of(st.st_mtim);
    // Saturation makes a future time an age of 0, hence recent. An age of 86,400 seconds is still
    // recent; 86,401 is stale.
    o.freshness = saturating_sub_u64(now, o.modified_at) <= kRelayRecentSecs ? "recent" : "stale";
    o.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // Provisional: relay_build_status puts the state's first sighting in its place when the
    // fingerprint is known.
    o.first_seen_at = now;
    o.last_seen_at = now;
    scan.observations.push_back(std::move(o));
  }
  ::closedir(dir);
  // readdir gives no useful order, and relay_build_status publishes only the front of this list.
  // The fingerprint settles equal times, so the order is repeatable.
  std::sort(scan.observations.begin(), scan.observations.end(),
            [](const RelayObservation& a, const RelayObservation& b) {
              if (a.modified_at != b.modified_at) return a.modified_at > b.modified_at;
              return a.observation_sha256 < b.observation_sha256;
            });
  scan.source_available = true;
  return scan;
}

RelayStatus relay_build_status(const RelayLocation& location, const RelayScan& scan,
                               const std::optional<RelayState>& state) {
  RelayStatus status;
  status.source = std::string(relay_source_name(location.source));
  status.explicitly_configured = location.explicitly_configured;
  status.source_available = scan.source_available;
  status.observed_at = scan.observed_at;
  status.rejected_files = scan.rejected_files;
  status.recognized_files = scan.observations.size();

  // The first state observation of each fingerprint lends its first sighting.
  std::unordered_map<std::string, std::uint64_t> known;
  if (state) {
    for (const auto& o : state->observations) known.try_emplace(o.observation_sha256, o.first_seen_at);
    status.last_reconciled_at = state->observed_at;
  }
  // The views point into scan's strings, which outlive this set.
  std::set<std::string_view> scanned;
  for (const auto& o : scan.observations) {
    scanned.insert(o.observation_sha256);
    if (o.marker_state == "observed_unclaimed") ++status.observed_unclaimed;
    if (o.marker_state == "processed_marker_observed") ++status.processed_markers;
    if (o.freshness == "stale") ++status.stale_observations;
    // Without a state, known is empty and every observation counts as new. Fingerprints compare
    // exactly, case included.
    if (!known.contains(o.observation_sha256)) ++status.new_since_reconcile;
  }
  if (state) {
    for (const auto& o : state->observations) {
      if (!scanned.contains(o.observation_sha256)) ++status.missing_since_reconcile;
    }
  }
  // The counters above cover the whole scan; only the published list is cut, dropping the oldest
  // entries.
  const std::size_t shown = std::min(scan.observations.size(), kRelayPublicObservations);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& o = scan.observations[i];
    const auto seen = known.find(o.observation_sha256);
    status.observations.push_back({o.observation_sha256.substr(0, 16), o.agent, o.lane, o.direction, o.marker_state,
                                   o.freshness, o.size_bytes, o.modified_at,
                                   seen != known.end() ? seen->second : o.first_seen_at, o.last_seen_at});
  }
  return status;
}

RelayStatus relay_observe(const fs::path& home, const RelayLocation& location) {
  const auto state = relay_load_state(home);
  auto scan = relay_scan_desktop(location);
  if (!scan) {
    // A failed listing thus reads like an absent folder: the source is unavailable and every
    // observation in the state counts as missing.
    RelayScan empty;
    empty.observed_at = unix_now_secs();
    return relay_build_status(location, empty, state);
  }
  return relay_build_status(location, *scan, state);
}

}  // namespace corvane
