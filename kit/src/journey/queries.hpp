#pragma once
// Read-only journey queries: no lock, no write, the folder never created; a
// journey that cannot be read is simply absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "journey/record.hpp"

namespace corvane {

inline constexpr std::uint64_t kJourneyListMax = 200;

struct JourneyFileCounts {
  std::uint64_t state_files = 0;
  std::uint64_t readable = 0;
  std::uint64_t unreadable = 0;

  bool operator==(const JourneyFileCounts&) const = default;
};

// The journey stored under the trimmed identifier, as its file holds it
// (reason redacted); nothing for an invalid id or an unreadable file.
std::optional<JourneyState> journey_load(const std::filesystem::path& home, std::string_view journey_id);

// The journey when it already holds the ending of this very build run (the
// given id compared byte for byte): succeeded, failed or cancelled, as an
// outcome or a cancel cut short after its journey write leaves it; nothing
// otherwise.
std::optional<JourneyState> journey_load_ended_build(const std::filesystem::path& home, std::string_view journey_id,
                                                     std::string_view build_run_id);
// The same, only when that ending is a cancellation.
std::optional<JourneyState> journey_load_cancelled_build(const std::filesystem::path& home,
                                                         std::string_view journey_id, std::string_view build_run_id);

// Every readable journey, newest `updated_at` first (ties: greater
// journey_id first, byte-wise), cut to min(limit, 200) after sorting.
std::vector<JourneyState> journey_list_states(const std::filesystem::path& home, std::uint64_t limit);

// The ".state" entries of the folder and how many of them read.
JourneyFileCounts journey_scan_files(const std::filesystem::path& home);
// Both from one read of each file: the counts, and every readable journey
// in the listing's order, none cut.
struct JourneyScan {
  JourneyFileCounts counts;
  std::vector<JourneyState> states;
};
JourneyScan journey_scan(const std::filesystem::path& home);

}  // namespace corvane
