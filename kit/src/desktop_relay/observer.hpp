#pragma once
// The desktop relay observer: finds the user's desktop folder, recognises the
// agent marker files by name, fingerprints each one and compares them with
// the outside observer's state. It reads and never writes, moves or claims.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_relay/records.hpp"
#include "platform/error.hpp"

namespace corvane {

enum class RelaySource { Configured, WindowsDesktop, WslWindowsDesktop, LinuxDesktop, Unavailable };

// "configured", "windows_desktop", "wsl_windows_desktop", "linux_desktop",
// "unavailable".
std::string_view relay_source_name(RelaySource source);

struct RelayLocation {
  RelaySource source = RelaySource::Unavailable;
  std::optional<std::filesystem::path> folder;  // absent only when unavailable
  bool explicitly_configured = false;
};

struct RelayScan {
  std::vector<RelayObservation> observations;  // newest first, then by fingerprint
  std::uint64_t observed_at = 0;
  std::uint64_t rejected_files = 0;
  bool source_available = false;
};

// What a marker's name says: addressee, lane and direction.
struct RelayMarkerName {
  std::string agent;
  std::string lane;
  std::string direction;

  bool operator==(const RelayMarkerName&) const = default;
};

// Markers are at most 1 MiB.
inline constexpr std::uint64_t kRelayMarkerMaxBytes = 1'048'576;
// Older than one day is stale.
inline constexpr std::uint64_t kRelayRecentSecs = 86'400;

// The marker form a file name matches (".md" ending, prefix table), or none.
std::optional<RelayMarkerName> relay_match_marker(std::string_view name);

// Reads the environment and the file system; never fails.
RelayLocation relay_locate_source();
// The same, with "/mnt/c" and "/proc/version" looked up under `system_root`
// ("/" for the program; a private folder in tests).
RelayLocation relay_locate_source_under(const std::filesystem::path& system_root);

// Fails only when the folder exists but cannot be listed.
Result<RelayScan> relay_scan_desktop(const RelayLocation& location);

RelayStatus relay_build_status(const RelayLocation& location, const RelayScan& scan,
                               const std::optional<RelayState>& state);

// Loads the state, scans (an empty scan in place of a failed one) and builds
// the status. Never fails.
RelayStatus relay_observe(const std::filesystem::path& home, const RelayLocation& location);

}  // namespace corvane
