/*
 * Builds the JSON that reports on one state home. The state files are read once into a
 * McpStateFiles, reduced to counts, and joined with the journal's statistics, its health and a
 * short relay summary; a caller that already holds those figures enters at
 * mcp_status_document_from instead. The relay's whole status takes a separate path through a
 * process-wide cache with a single slot, which the status document does not use.
 */
#include "mcp/status_document.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "continuity/operations.hpp"
#include "desktop_relay/observer.hpp"
#include "diagnostics_views/health.hpp"
#include "diagnostics_views/summaries.hpp"
#include "journey/queries.hpp"
#include "mcp/cache_clock.hpp"
#include "pilot/receipts/receipts.hpp"
#include "platform/record.hpp"
#include "platform/saturating.hpp"
#include "platform/sync.hpp"
#include "projects/project.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

// `home` holds the result of cache_key, not the path as the caller wrote it; comparing it with a
// raw path would miss on a trailing separator.
struct RelayCacheEntry {
  fs::path home;
  McpCacheInstant stored_at{};
  Json value;
};

// There is one slot for the whole process, so storing a second home evicts the first, and two
// homes asked in turn are observed each time.
struct RelayCache {
  std::optional<RelayCacheEntry> entry;
};

PoisonMutex<RelayCache>& relay_cache() { return process_mutex<RelayCache>(); }

// One state home however it is written: "/a/b/" and "/a/b" are one entry,
// letter case counts.
fs::path cache_key(const fs::path& home) {
  // Works on the text of the path alone, so a link and its target stay two keys. "/a/./b/" becomes
  // "/a/b/", which has no filename, and its parent is "/a/b". The has_relative_path test ends the
  // loop at "/", whose parent is itself.
  fs::path key = home.lexically_normal();
  while (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

// Only the conversion to JSON is guarded: if it throws, the fixed fallback stands in for the
// status.
Json observe_relay(const fs::path& home) {
  const RelayLocation source = relay_locate_source();
  const RelayStatus status = relay_observe(home, source);
  try {
    return relay_status_to_json(status);
  } catch (...) {
    return mcp_desktop_relay_fallback();
  }
}

}  // namespace

// A fixed declaration: nothing is inspected at run time, so a change in what is stored has to be
// carried over here by hand.
Json mcp_privacy_flags() {
  Json flags = Json::object();
  for (const char* key : {"prompt_stored", "model_output_stored", "gate_output_stored", "personal_path_stored",
                          "tmux_target_stored", "credential_stored", "network_listener"}) {
    flags[key] = false;
  }
  return json_sorted_keys(flags);
}

std::uint64_t count_files_with_extension(const fs::path& folder, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  // A failure partway through keeps the entries counted so far; only a folder that cannot be
  // opened gives 0.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    // extension() keeps the dot, so "p1.state" yields ".state" and is compared from its second
    // character. "x." yields a lone dot and ".state" yields nothing, which the size test rules
    // out. Letter case counts.
    if (ext.size() > 1 && std::string_view(ext).substr(1) == extension) ++count;
  }
  return count;
}

PersistenceCounts mcp_count_state_files(const fs::path& home) {
  return mcp_persistence_counts(mcp_read_state_files(home));
}

McpStateFiles mcp_read_state_files(const fs::path& home) {
  // Every record the listers accept: the continuity listing's cap of 200
  // would show valid records past it as unreadable.
  McpStateFiles files;
  files.projects = projects_scan_shared(home);
  // The count goes by name alone and the list by what the owner can read; the gap between the two
  // is what gets reported as unreadable.
  files.plan_state_files = count_files_with_extension(plan_states_dir(home), "state");
  // SIZE_MAX lifts the listing limit: a record left out by a limit would be subtracted as if it
  // were unreadable.
  files.plan_states = plan_state_list_files(home, SIZE_MAX);
  files.pilot_receipt_files = count_files_with_extension(home / "pilot" / "receipts", "receipt");
  files.pilot_receipts = pilot_list_receipts(home, SIZE_MAX);
  files.journeys = journey_scan(home);
  files.continuity_state_files = count_files_with_extension(continuity_dir(home), "json");
  files.continuity_states = continuity_list_all(home);
  return files;
}

// Reads no disk. files.projects is dereferenced without a test, so a McpStateFiles built by hand
// must set it.
PersistenceCounts mcp_persistence_counts(const McpStateFiles& files) {
  PersistenceCounts c;
  c.project_profile_files = files.projects->counts.present;
  c.configured_projects = files.projects->counts.valid;
  c.unreadable_project_profiles = saturating_sub_u64(c.project_profile_files, c.configured_projects);
  c.plan_state_files = files.plan_state_files;
  c.plan_states = files.plan_states.size();
  // With 3 files and 2 records, 1 is unreadable. Files are counted before they are listed, so a
  // plan saved in between can give 2 files and 3 records; the saturating subtraction then yields 0
  // instead of wrapping round.
  c.unreadable_plan_states = saturating_sub_u64(c.plan_state_files, c.plan_states);
  c.pilot_receipt_files = files.pilot_receipt_files;
  c.pilot_receipts = files.pilot_receipts.size();
  c.unreadable_pilot_receipts = saturating_sub_u64(c.pilot_receipt_files, c.pilot_receipts);
  // All three journey figures come from the same scan, so no subtraction is needed here.
  c.journey_state_files = files.journeys.counts.state_files;
  c.journeys = files.journeys.counts.readable;
  c.unreadable_journeys = files.journeys.counts.unreadable;
  c.continuity_state_files = files.continuity_state_files;
  c.continuity_states = files.continuity_states.size();
  c.unreadable_continuity_states = saturating_sub_u64(c.continuity_state_files, c.continuity_states);
  return c;
}

namespace {

using Counts = PersistenceCounts;
// The JSON is driven by this list, so a counter added to PersistenceCounts has to be named here
// too.
constexpr RecordField kCountFields[] = {CORVANE_RECORD_FIELDS(
    Counts, project_profile_files, configured_projects, unreadable_project_profiles, plan_state_files, plan_states,
    unreadable_plan_states, pilot_receipt_files, pilot_receipts, unreadable_pilot_receipts, journey_state_files,
    journeys, unreadable_journeys, continuity_state_files, continuity_states, unreadable_continuity_states)};
constexpr RecordTable<Counts> kCounts{{.fields = kCountFields, .name = "PersistenceCounts"}};

}  // namespace

Json mcp_persistence_counts_json(const PersistenceCounts& c) { return record_to_json(kCounts, c); }

Json mcp_status_document(const fs::path& home) {
  // Counts, statistics and health are taken one after the other with no lock held here across
  // them, so a write in between may show in one and not in another.
  const PersistenceCounts counts = mcp_count_state_files(home);
  const DiagnosticStats stats = diag_stats(home);
  return mcp_status_document_from(home, counts, stats, diag_health(home));
}

Json mcp_status_document_from(const fs::path& home, const PersistenceCounts& counts, const DiagnosticStats& stats,
                              const DiagnosticHealth& health) {
  // The fixed fields (mode, dispatch) come from the owner's mapping.
  const Json relay = relay_status_to_json(relay_observe(home, relay_locate_source()));

  Json doc = Json::object();
  doc["schema"] = kMcpStatusSchema;
  doc["server"] = {{"name", "Corvane Diagnostic"},
                   {"version", "0.5.1"},
                   {"protocol_version", "2025-11-25"},
                   {"transport", "stdio"}};
  doc["read_only"] = true;
  std::error_code ec;
  // The error_code overload turns an absent home into false instead of an exception; a regular
  // file gives false as well.
  doc["workspace_ready"] = fs::is_directory(home, ec);
  Json summary = Json::object();
  for (const char* key : {"mode", "source_available", "recognized_files", "observed_unclaimed", "stale_observations",
                          "managed_dispatch_supported"}) {
    // at() throws on a missing key, so these six names must stay in step with the ones
    // relay_status_to_json writes.
    summary[key] = relay.at(key);
  }
  doc["desktop_relay"] = std::move(summary);
  doc["diagnostics"] = diag_stats_to_json(stats);
  doc["health"] = {{"score", health.score},
                   {"healthy", health.healthy},
                   {"open_incidents", health.open_incidents},
                   {"stale_runs", health.stale_runs},
                   {"recent_errors", health.recent_errors},
                   {"reasons", health.reasons}};
  doc["persisted"] = mcp_persistence_counts_json(counts);
  doc["privacy"] = mcp_privacy_flags();
  doc["forbidden_capabilities"] = {"launch_mission", "inject_prompt", "approve", "execute", "cancel",
                                   "write_file",     "run_gate",      "install", "publish"};
  // Sorting reaches nested objects: "server" is filled as name, version, protocol_version,
  // transport and comes out in byte order. Arrays keep the order written above.
  return json_sorted_keys(doc);
}

// Has fewer keys than a real status, with no recognized_files for instance, so a reader should
// look at "error" before expecting the counts.
Json mcp_desktop_relay_fallback() {
  Json j = Json::object();
  j["schema"] = kMcpRelaySchema;
  j["mode"] = "observe";
  j["source_available"] = false;
  j["error"] = "desktop_relay_status_unavailable";
  for (const char* key : {"source_files_modified", "raw_content_included", "source_filenames_included",
                          "personal_paths_included", "claims_supported", "managed_dispatch_supported"}) {
    j[key] = false;
  }
  return json_sorted_keys(j);
}

Json mcp_desktop_relay_section(const fs::path& home) {
  const fs::path key = cache_key(home);
  // The lock is never held while the desktop folder is observed; a
  // poisoned cache is simply bypassed.
  auto cached = relay_cache().with(
      [&](RelayCache& cache) -> std::optional<Json> {
        if (!cache.entry || cache.entry->home != key) return std::nullopt;
        const auto age = mcp_cache_now() - cache.entry->stored_at;
        // An age of exactly 30 s is still served, 30 s and 1 ns is not. A negative age, from a
        // clock set back, counts as a miss; otherwise the entry could outlive its limit.
        if (age >= McpCacheInstant::duration::zero() && age <= kMcpRelayCacheAge) return cache.entry->value;
        return std::nullopt;
      },
      "cache du relais indisponible");
  // The outer optional is empty when the cache could not be used, the inner one when it holds
  // nothing fresh for this home; both lead to a new observation.
  if (cached && *cached) return std::move(**cached);

  // Two callers that miss together both observe, and the later store wins. The instant is taken
  // after the observation, so the age runs from its end. A fallback is stored like any other value
  // and is served for the same time.
  Json value = json_sorted_keys(observe_relay(home));
  (void)relay_cache().with(
      [&](RelayCache& cache) { cache.entry = RelayCacheEntry{key, mcp_cache_now(), value}; },
      "cache du relais indisponible");
  return value;
}

void mcp_poison_relay_cache_for_tests() { relay_cache().poison(); }

}  // namespace corvane
