/*
 * Checks the status document, its state file counts and the relay section against temporary homes.
 * Tests that look at relay contents point CORVANE_DESKTOP_RELAY_DIR at a temporary folder, so the
 * number of recognized files depends only on what they write. The cache tests also replace the
 * cache clock, which lets them step to the exact edge of the 30 s limit without waiting.
 */
#include "mcp/status_document.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "document_support_test.hpp"
#include "fixture_test.hpp"
#include "mcp/cache_clock.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::keys_of;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(McpPrivacyFlags, SevenFalseFlagsInByteOrder) {
  // Compares the whole text, so a flag turned true, a new key or a changed order all fail here.
  EXPECT_EQ(json_compact(mcp_privacy_flags()),
            R"({"credential_stored":false,"gate_output_stored":false,"model_output_stored":false,)"
            R"("network_listener":false,"personal_path_stored":false,"prompt_stored":false,"tmux_target_stored":false})");
}

TEST(McpPersistenceCounts, OwnersDecideWhatReads) {
  TempDir home;
  // An empty home and a missing one both count as zero everywhere, without an error.
  EXPECT_EQ(mcp_count_state_files(home.path()), PersistenceCounts{});
  EXPECT_EQ(mcp_count_state_files(home / "absent"), PersistenceCounts{});

  testing::save_plan(home.path(), testing::plan_state("p1", 10));
  testing::save_plan(home.path(), testing::plan_state("p2", 20));
  // Carries the right extension but no plan, so it raises the file count and not the readable one:
  // 3 files, 2 plans, 1 unreadable.
  write_text(home / "pilot/plans/junk.state", "pas un état");
  // The next three must not count: another extension, another letter case, and a name that is only
  // a leading dot and a word, which the filesystem library treats as having no extension.
  write_text(home / "pilot/plans/p1.stop", "");
  write_text(home / "pilot/plans/x.STATE", "");
  write_text(home / "pilot/plans/.state", "");
  testing::save_continuity(home.path(), testing::continuity("c1", ContinuityStatus::Building));
  // The count looks at names and not at entry types, so this folder is counted as a state file.
  fs::create_directories(home / "continuity/old.json");
  testing::save_journey(home.path(), testing::journey("j1", 500));
  // Well-formed JSON is not enough: this file is counted among the journeys and reported
  // unreadable.
  write_text(home / "journeys/bad.state", "{}");
  testing::save_receipt(home.path(), "r1", 50);
  write_text(home / "projects/broken.project", "{");

  const PersistenceCounts c = mcp_count_state_files(home.path());
  EXPECT_EQ(c.plan_state_files, 2u + 1u);  // x.STATE and .state are no plan states
  EXPECT_EQ(c.plan_states, 2u);
  EXPECT_EQ(c.unreadable_plan_states, 1u);
  EXPECT_EQ(c.continuity_state_files, 2u);  // the folder old.json counts...
  EXPECT_EQ(c.continuity_states, 1u);
  EXPECT_EQ(c.unreadable_continuity_states, 1u);  // ...and cannot be read
  EXPECT_EQ(c.journey_state_files, 2u);
  EXPECT_EQ(c.unreadable_journeys, 1u);
  EXPECT_EQ(c.pilot_receipt_files, 1u);
  EXPECT_EQ(c.pilot_receipts, 1u);
  EXPECT_EQ(c.project_profile_files, 1u);
  EXPECT_EQ(c.unreadable_project_profiles, 1u);
  EXPECT_EQ(count_files_with_extension(home / "pilot/plans", "stop"), 1u);
  EXPECT_EQ(count_files_with_extension(home / "nowhere", "state"), 0u);
}

TEST(McpPersistenceCounts, ValidRecordsPastTheListingCapStillRead) {
  TempDir home;
  // 205 is chosen to exceed the continuity listing's cap of 200; if the count went through that
  // cap, 5 valid records would be reported as unreadable.
  for (int i = 0; i < 205; ++i) {
    testing::save_continuity(home.path(), testing::continuity(fmt::format("c{}", i), ContinuityStatus::Building));
  }
  const PersistenceCounts c = mcp_count_state_files(home.path());
  EXPECT_EQ(c.continuity_state_files, 205u);
  EXPECT_EQ(c.continuity_states, 205u);
  EXPECT_EQ(c.unreadable_continuity_states, 0u);
}

TEST(McpStatusDocument, KeysConstantsAndCounts) {
  TempDir home;
  TempDir desk;
  ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", desk.path().string());
  // The one file in the relay folder, which the summary reports below as recognized_files 1.
  write_text(desk / "TO-CODEX-tache.md", "x");
  testing::save_plan(home.path(), testing::plan_state("p1", 10));
  // Makes the persisted section show all three plan figures at once: 2 files, 1 readable, 1
  // unreadable.
  write_text(home / "pilot/plans/junk.state", "?");

  const Json doc = mcp_status_document(home.path());
  testing::expect_sorted_keys(doc);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"desktop_relay", "diagnostics", "forbidden_capabilities", "health",
                                                    "persisted", "privacy", "read_only", "schema", "server",
                                                    "workspace_ready"}));
  // The server object is written in another order in the code, so this also proves that nested
  // keys are sorted.
  EXPECT_EQ(json_compact(doc["server"]),
            R"({"name":"Corvane Diagnostic","protocol_version":"2025-11-25","transport":"stdio","version":"0.5.1"})");
  // The first and last of the nine entries show that the array keeps its written order while
  // object keys are sorted.
  EXPECT_EQ(doc["forbidden_capabilities"][0], "launch_mission");
  EXPECT_EQ(doc["forbidden_capabilities"][8], "publish");
  EXPECT_EQ(doc["workspace_ready"], true);
  EXPECT_EQ(doc["read_only"], true);
  EXPECT_TRUE(doc["diagnostics"]["latest_error_at"].is_null());
  EXPECT_EQ(doc["persisted"]["plan_state_files"], 2);
  EXPECT_EQ(doc["persisted"]["plan_states"], 1);
  EXPECT_EQ(doc["persisted"]["unreadable_plan_states"], 1);
  EXPECT_EQ(doc["persisted"].size(), 15u);
  EXPECT_EQ(keys_of(doc["desktop_relay"]),
            (std::vector<std::string>{"managed_dispatch_supported", "mode", "observed_unclaimed", "recognized_files",
                                      "source_available", "stale_observations"}));
  EXPECT_EQ(doc["desktop_relay"]["recognized_files"], 1);
  EXPECT_EQ(keys_of(doc["health"]), (std::vector<std::string>{"healthy", "open_incidents", "reasons", "recent_errors",
                                                               "score", "stale_runs"}));

  // A home that is a file or does not exist still gets a full document; only workspace_ready tells
  // the difference.
  write_text(home / "file", "");
  EXPECT_EQ(mcp_status_document(home / "file")["workspace_ready"], false);
  EXPECT_EQ(mcp_status_document(home / "absent")["workspace_ready"], false);
}

// Each test starts with the cache clock fixed at `start`, and TearDown withdraws that instant so
// that later tests are not left on it.
class McpRelaySection : public ::testing::Test {
 protected:
  void SetUp() override { mcp_set_cache_clock_for_tests(start); }
  void TearDown() override { mcp_set_cache_clock_for_tests(std::nullopt); }
  // Offsets count from `start` and not from the previous call: at(10s) then at(30s) stands at 30
  // s, not 40 s.
  void at(std::chrono::nanoseconds since) { mcp_set_cache_clock_for_tests(start + since); }
  std::uint64_t recognized(const fs::path& home) { return mcp_desktop_relay_section(home)["recognized_files"]; }

  // Far from any instant another test may have cached under.
  const McpCacheInstant start = McpCacheInstant(std::chrono::hours(24 * 365 * 40));
  // Must stay declared before `relay`, whose initializer reads its path; members are built in
  // declaration order.
  TempDir desk;
  ScopedEnv relay{"CORVANE_DESKTOP_RELAY_DIR", desk.path().string()};
  TempDir home;
  TempDir other;
};

TEST_F(McpRelaySection, ServedAgainForThirtySecondsPerHome) {
  // Fills the cache at offset 0 with an empty relay folder, so any later answer of 0 files comes
  // from the cache.
  const Json first = mcp_desktop_relay_section(home.path());
  testing::expect_sorted_keys(first);
  EXPECT_EQ(first["schema"], kMcpRelaySchema);
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(first["recognized_files"], 0);

  // Present from here on, yet unseen at 10 s and at exactly 30 s, because the stored value is
  // still served.
  write_text(desk / "TO-CODEX-a.md", "x");
  at(10s);
  EXPECT_EQ(mcp_desktop_relay_section(home.path()), first);
  at(30s);
  EXPECT_EQ(recognized(home.path() / ""), 0u);  // a trailing separator names the same home
  at(30s + 1ns);
  EXPECT_EQ(recognized(home.path()), 1u);  // observed again, and stored at 30 s + 1 ns

  // Two homes evict each other.
  write_text(desk / "TO-CODEX-b.md", "x");
  // The clock no longer moves from here, so age cannot explain a new observation. Storing `other`
  // evicts `home`; had the entry for `home` survived, the next call would still answer 1 instead
  // of 3.
  EXPECT_EQ(recognized(other.path()), 2u);
  write_text(desk / "TO-CODEX-c.md", "x");
  EXPECT_EQ(recognized(home.path()), 3u);
  write_text(desk / "TO-CODEX-d.md", "x");
  EXPECT_EQ(recognized(other.path()), 4u);
}

TEST(McpRelayFallback, TenFixedKeys) {
  // Pins the complete text, including the absence of the count fields that a real status carries.
  EXPECT_EQ(json_compact(mcp_desktop_relay_fallback()),
            R"({"claims_supported":false,"error":"desktop_relay_status_unavailable","managed_dispatch_supported":false,)"
            R"("mode":"observe","personal_paths_included":false,"raw_content_included":false,)"
            R"("schema":"corvane.desktop-relay.status.v1","source_available":false,"source_filenames_included":false,)"
            R"("source_files_modified":false})");
}

}  // namespace
}  // namespace corvane
