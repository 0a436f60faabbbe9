/*
 * Answers journey lookups and listings from the state files on disk, with nothing kept between
 * calls. A lookup by id checks the id, builds the path and parses the file; the two build lookups
 * then narrow that result by run id and by status. Listing and counting both rest on one scan that
 * walks the folder, counts and parses each entry, and sorts what parsed. Failures collapse into an
 * empty result, so a caller of a lookup cannot tell a missing file from a corrupt one.
 */
#include "journey/queries.hpp"

#include <algorithm>

#include "platform/files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::optional<JourneyState> read_state_file(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return journey_parse_state(*bytes);
}

// Walks the ".state" entries of the folder (the extension compared exactly;
// ".state" alone has none), in the order the file system gives them.
template <class F>
void for_each_state_entry(const fs::path& home, F&& visit) {
  // The error_code form keeps a missing folder from throwing; it simply yields no entries.
  std::error_code ec;
  fs::directory_iterator it(journey_dir(home), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk early, and what was visited before it still counts.
    if (ec) return;
    const fs::path& path = it->path();
    if (path.extension() != ".state") continue;
    visit(path);
  }
}

}  // namespace

std::optional<JourneyState> journey_load(const fs::path& home, std::string_view journey_id) {
  // Checked before the path is built, so an id such as "a/b" never becomes part of a file name.
  auto id = journey_validate_id(journey_id);
  if (!id) return std::nullopt;
  return read_state_file(journey_state_path(home, *id));
}

std::optional<JourneyState> journey_load_ended_build(const fs::path& home, std::string_view journey_id,
                                                     std::string_view build_run_id) {
  using namespace journey_status;
  auto state = journey_load(home, journey_id);
  // An absent run id differs from any given text, so a consulted journey stops here.
  if (!state || state->build_run_id != build_run_id) return std::nullopt;
  if (state->status != succeeded && state->status != failed && state->status != cancelled) return std::nullopt;
  return state;
}

std::optional<JourneyState> journey_load_cancelled_build(const fs::path& home, std::string_view journey_id,
                                                         std::string_view build_run_id) {
  auto state = journey_load_ended_build(home, journey_id, build_run_id);
  if (!state || state->status != journey_status::cancelled) return std::nullopt;
  return state;
}

JourneyScan journey_scan(const fs::path& home) {
  JourneyScan scan;
  for_each_state_entry(home, [&](const fs::path& path) {
    ++scan.counts.state_files;
    if (auto state = read_state_file(path)) scan.states.push_back(std::move(*state));
  });
  // Each stored state follows one increment of state_files, so the subtraction below cannot wrap.
  scan.counts.readable = scan.states.size();
  scan.counts.unreadable = scan.counts.state_files - scan.counts.readable;
  // Both keys sort downwards. The file name is not compared with the journey_id inside, so two
  // files may tie on both keys; those keep the folder's order.
  std::stable_sort(scan.states.begin(), scan.states.end(), [](const JourneyState& a, const JourneyState& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.journey_id > b.journey_id;
  });
  return scan;
}

std::vector<JourneyState> journey_list_states(const fs::path& home, std::uint64_t limit) {
  auto states = journey_scan(home).states;
  // The minimum is taken in 64 bits, so the cast below sees at most 200; a limit of 0 empties the
  // list.
  const std::uint64_t keep = std::min<std::uint64_t>(limit, kJourneyListMax);
  if (states.size() > keep) states.resize(static_cast<std::size_t>(keep));
  return states;
}

JourneyFileCounts journey_scan_files(const fs::path& home) { return journey_scan(home).counts; }

}  // namespace corvane
