// The relay observer on real folders, links and FIFOs.
#include "desktop_relay/observer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Every variable the locator reads, unset for the test's duration.
struct CleanEnv {
  // Tests set their own values after declaring a CleanEnv. Destruction runs in reverse, so those
  // are undone before the variables cleared here.
  ScopedEnv relay{"CORVANE_DESKTOP_RELAY_DIR", std::nullopt};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv distro{"WSL_DISTRO_NAME", std::nullopt};
  ScopedEnv windows_user{"CORVANE_WINDOWS_USER", std::nullopt};
  ScopedEnv username{"USERNAME", std::nullopt};
  ScopedEnv user{"USER", std::nullopt};
  ScopedEnv home{"HOME", std::nullopt};
};

// Sets whole seconds, since the observer compares seconds only. The no-follow flag makes it act on
// a link itself rather than on its target.
void set_mtime(const fs::path& path, std::uint64_t secs) {
  const timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a location directly, so scan tests do not depend on the environment.
RelayLocation at(const fs::path& folder) { return {RelaySource::Configured, folder, true}; }

TEST(RelayLocate, CandidatesInOrder) {
  TempDir root;  // stands for "/" (mnt/c and proc/version)
  TempDir user;
  const auto alice_desktop = root / "mnt/c/Users/alice/Desktop";
  {
    CleanEnv env;
    // The root has no proc/version yet and no variable is set, so not a single candidate is
    // formed.
    EXPECT_EQ(relay_locate_source_under(root.path()).source, RelaySource::Unavailable);
    EXPECT_FALSE(relay_locate_source_under(root.path()).folder);
    // Set but empty still counts as configured. The Desktop created under HOME below must not be
    // used instead.
    ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", "");
    ScopedEnv home("HOME", user.path().string());
    fs::create_directories(user / "Desktop");
    const auto configured = relay_locate_source_under(root.path());
    EXPECT_EQ(configured.source, RelaySource::Configured);
    EXPECT_EQ(configured.folder, fs::path(""));
    EXPECT_TRUE(configured.explicitly_configured);
    // An empty path is not a folder, so the status keeps the "configured" source but reports it
    // unavailable.
    const auto status = relay_observe(user.path(), configured);
    EXPECT_FALSE(status.source_available);
    EXPECT_EQ(status.source, "configured");
  }
  {
    CleanEnv env;
    ScopedEnv relay("CORVANE_DESKTOP_RELAY_DIR", (user / "absent").string());
    ScopedEnv home("HOME", user.path().string());
    // The Desktop from the first block still exists under HOME, yet the absent configured folder
    // is returned unchanged.
    EXPECT_EQ(relay_locate_source_under(root.path()).folder, user / "absent");
    EXPECT_FALSE(relay_observe(user.path(), relay_locate_source_under(root.path())).source_available);
  }
  {
    // USERPROFILE without a Desktop, HOME with a Bureau only.
    CleanEnv env;
    TempDir profile, home;
    fs::create_directories(home / "Bureau");
    ScopedEnv p("USERPROFILE", profile.path().string());
    ScopedEnv h("HOME", home.path().string());
    auto found = relay_locate_source_under(root.path());
    EXPECT_EQ(found.source, RelaySource::LinuxDesktop);
    EXPECT_EQ(found.folder, home / "Bureau");
    EXPECT_FALSE(found.explicitly_configured);
    // Creating the Desktop under USERPROFILE changes the answer, because that candidate is tried
    // before both HOME folders.
    fs::create_directories(profile / "Desktop");
    EXPECT_EQ(relay_locate_source_under(root.path()).source, RelaySource::WindowsDesktop);
  }
  fs::create_directories(alice_desktop);
  // 60 letters plus four allowed signs make 64 characters, the longest user name accepted.
  const std::string long_ok = std::string(60, 'a') + ".-_9";
  fs::create_directories(root / "mnt/c/Users" / long_ok / "Desktop");
  // The user fields go into CORVANE_WINDOWS_USER, USERNAME and USER, in the order they are
  // consulted; wsl says whether the desktop under mnt/c must be found.
  struct Case {
    const char* why;
    bool proc_microsoft, distro;
    std::optional<std::string> corvane_user, username, user;
    bool wsl;
  } cases[] = {
      {"proc/version names Microsoft", true, false, {}, {}, "alice", true},
      {"WSL_DISTRO_NAME alone", false, true, "alice", {}, {}, true},
      {"outside WSL", false, false, "alice", "alice", "alice", false},
      {"a blank decides alone", true, false, "al ice", "alice", "alice", false},
      {"65 characters", true, false, std::string(65, 'a'), {}, "alice", false},
      {"64 characters", true, false, long_ok, {}, {}, true},
      {"USERNAME before USER", true, false, {}, "alice", "bob", true},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    // Removes the version file of the previous case, which would otherwise make the later ones
    // look like WSL.
    fs::remove_all(root / "proc");
    if (c.proc_microsoft) write_text(root / "proc/version", "Linux version 5.15.153.1-Microsoft-standard-WSL2\n");
    // Optionals let each variable be set only when the case names it, while the setting still
    // lasts to the end of the iteration.
    std::optional<ScopedEnv> d, cu, un, u;
    if (c.distro) d.emplace("WSL_DISTRO_NAME", "Debian");
    if (c.corvane_user) cu.emplace("CORVANE_WINDOWS_USER", *c.corvane_user);
    if (c.username) un.emplace("USERNAME", *c.username);
    if (c.user) u.emplace("USER", *c.user);
    auto found = relay_locate_source_under(root.path());
    // HOME and USERPROFILE are unset, so a refused user name leaves no other candidate to fall
    // back on.
    EXPECT_EQ(found.source == RelaySource::WslWindowsDesktop, c.wsl) << c.why;
  }
  // The program itself looks at the real "/", where no such desktop exists.
  CleanEnv env;
  // With the three user variables unset no WSL candidate can form, so this holds even where
  // /proc/version names Microsoft.
  EXPECT_EQ(relay_locate_source().source, RelaySource::Unavailable);
}

TEST(RelayMarkers, NamesAndForms) {
  // The accepted rows cover mixed case, each lane and an empty remainder ("GLOBAL-.md"). The
  // refused ones lack a known prefix, the .md ending, a listed agent or the underscore after
  // MISSION.
  struct Case {
    const char* name;
    std::optional<RelayMarkerName> marker;
  } cases[] = {
      {"fable_next_mission_plan.MD", RelayMarkerName{"fable", "next_mission", "to_agent"}},
      {"Fable_Next_Mission_plan.Md", RelayMarkerName{"fable", "next_mission", "to_agent"}},
      {"GROK_PARALLEL_MISSION_a.md", RelayMarkerName{"grok", "parallel_mission", "to_agent"}},
      {"TO-kimi-question.md", RelayMarkerName{"kimi", "direct_message", "to_agent"}},
      {"TO-HERMES-x.md", RelayMarkerName{"hermes", "direct_message", "to_agent"}},
      {"TO-CHEF-rapport.md", RelayMarkerName{"supervisor", "direct_result", "to_supervisor"}},
      {"TO-CORVANE-rapport.md", RelayMarkerName{"supervisor", "direct_result", "to_supervisor"}},
      {"GLOBAL-.md", RelayMarkerName{"all", "global_message", "broadcast"}},
      {"global-announce.md", RelayMarkerName{"all", "global_message", "broadcast"}},
      {"notes.md", std::nullopt},
      {"FABLE_NEXT_MISSION_plan.txt", std::nullopt},
      {"FABLE_NEXT_MISSION_plan.md.done", std::nullopt},
      {"TO-QWEN-x.md", std::nullopt},
      {"FABLE_NEXT_MISSION.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_match_marker(c.name), c.marker) << c.name;
}

TEST(RelayScan, CountsRejectionsCompanionsAndStaleness) {
  TempDir desk;
  // Skipped without being counted.
  for (const char* name : {"notes.md", "FABLE_NEXT_MISSION_plan.txt", "FABLE_NEXT_MISSION_plan.md.done"}) {
    write_text(desk / name, "x");
  }
  // Observed.
  write_text(desk / "Fable_Next_Mission_plan.Md", "# plan\n");
  // Sizes differ within each agent wherever a file is looked up later, because an observation
  // carries no file name to search by.
  write_text(desk / "TO-CHEF-rapport.md", "fini");
  write_text(desk / "GLOBAL-.md", "");
  // Exactly the limit, so it must be accepted; the file one byte longer further down must not.
  write_text(desk / "TO-CODEX-limit.md", std::string(1'048'576, 'a'));
  write_text(desk / "TO-KIMI-x.md", "x");
  // An empty companion is enough to mark TO-KIMI-x.md as processed. Its own name ends in .done, so
  // it is neither observed nor counted.
  write_text(desk / "TO-KIMI-x.md.done", "");
  write_text(desk / "TO-KIMI-y.md", "y");
  // A folder in place of the companion file does not count, so TO-KIMI-y.md stays unclaimed.
  fs::create_directories(desk / "TO-KIMI-y.md.done");
  write_text(desk / "TO-GROK-old.md", "old");
  write_text(desk / "TO-GROK-older.md", "older");
  write_text(desk / "TO-GROK-future.md", "future");
  // Rejected.
  fs::create_directories(desk / "TO-GROK-x.md");
  // The target is a valid marker, so the rejection can come only from the entry being a link.
  fs::create_symlink(desk / "TO-KIMI-x.md", desk / "TO-GROK-link.md");
  write_text(desk / "TO-CODEX-big.md", std::string(1'048'577, 'a'));
  // The explicit length keeps the NUL and the byte after it; without it the string would end at
  // "a".
  write_text(desk / "TO-CODEX-zero.md", std::string("a\0b", 3));
  // A lone 0xE9 byte is "é" in Latin-1 but is not valid UTF-8.
  write_text(desk / "TO-CODEX-latin1.md", "caf\xe9");
  // No writer ever opens this FIFO, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((desk / "TO-CODEX-fifo.md").c_str(), 0600), 0);

  RelayScan scan;
  // The ages sit exactly on the one-day limit. If the clock ticks between reading now and the
  // scan, 86,400 seconds become 86,401 and the recent file turns stale, so the times are set
  // again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint64_t now = unix_now_secs();
    set_mtime(desk / "TO-GROK-old.md", now - 86'400);
    set_mtime(desk / "TO-GROK-older.md", now - 86'401);
    set_mtime(desk / "TO-GROK-future.md", now + 3'600);
    auto scanned = relay_scan_desktop(at(desk.path()));
    ASSERT_TRUE(scanned) << scanned.error();
    scan = std::move(*scanned);
    if (scan.observed_at == now) break;  // the second ticked: set the times again
  }
  EXPECT_TRUE(scan.source_available);
  // The folder, the link, the file one byte too long, the NUL, the Latin-1 text and the FIFO.
  EXPECT_EQ(scan.rejected_files, 6u);
  ASSERT_EQ(scan.observations.size(), 9u);
  // Looks an observation up by size and agent. It throws when none matches, so a wrong scan fails
  // the test instead of yielding a dangling reference.
  auto find = [&](std::uint64_t size, const char* agent) -> const RelayObservation& {
    for (const auto& o : scan.observations) {
      if (o.size_bytes == size && o.agent == agent) return o;
    }
    throw std::runtime_error("no observation");
  };
  int processed = 0, unclaimed = 0;
  for (const auto& o : scan.observations) {
    (o.marker_state == "processed_marker_observed" ? processed : unclaimed) += 1;
    EXPECT_EQ(o.first_seen_at, scan.observed_at);
    EXPECT_EQ(o.last_seen_at, scan.observed_at);
  }
  // Only TO-KIMI-x.md has a regular companion file; the other eight are unclaimed.
  EXPECT_EQ(processed, 1);
  EXPECT_EQ(unclaimed, 8);
  EXPECT_EQ(find(3, "grok").freshness, "recent");   // exactly one day
  EXPECT_EQ(find(5, "grok").freshness, "stale");    // one second more
  EXPECT_EQ(find(6, "grok").freshness, "recent");   // in the future
  EXPECT_EQ(find(1'048'576, "codex").lane, "direct_message");
  EXPECT_EQ(find(0, "all").direction, "broadcast");
  const auto& plan = find(7, "fable");
  EXPECT_EQ(plan.lane, "next_mission");
  // Fixes the hashed form: the name in its original case, NUL, the lower-case agent, NUL, then the
  // content.
  EXPECT_EQ(plan.observation_sha256,
            sha256_hex(std::string("Fable_Next_Mission_plan.Md") + '\0' + "fable" + '\0' + "# plan\n"));
  // Newest first: the future marker leads, the stale one closes the list.
  EXPECT_EQ(scan.observations.front().size_bytes, 6u);
  EXPECT_EQ(scan.observations.back().size_bytes, 5u);

  const auto status = relay_build_status(at(desk.path()), scan, std::nullopt);
  EXPECT_EQ(status.recognized_files, 9u);
  EXPECT_EQ(status.rejected_files, 6u);
  EXPECT_EQ(status.processed_markers, 1u);
  EXPECT_EQ(status.observed_unclaimed, 8u);
  EXPECT_EQ(status.stale_observations, 1u);
  // No state is passed, so all nine observations are new, none can be missing and there is no
  // reconcile time.
  EXPECT_EQ(status.new_since_reconcile, 9u);
  EXPECT_EQ(status.missing_since_reconcile, 0u);
  EXPECT_FALSE(status.last_reconciled_at);
}

TEST(RelayScan, FortyOneMarkersAndAPrivateStatus) {
  TempDir desk;
  // A base in the recent past gives each marker its own second, which makes the newest-first order
  // predictable.
  const std::uint64_t base = unix_now_secs() - 1000;
  for (int i = 0; i < 41; ++i) {
    const auto path = desk / ("TO-FABLE-secret-name-" + std::to_string(i) + ".md");
    write_text(path, "contenu confidentiel " + std::to_string(i));
    set_mtime(path, base + static_cast<std::uint64_t>(i));
  }
  // Two markers in one second are ordered by fingerprint.
  write_text(desk / "TO-GROK-a.md", "a");
  write_text(desk / "TO-GROK-b.md", "b");
  // Ten seconds older than the first of the 41, so this pair takes the last two places, 41 and 42.
  set_mtime(desk / "TO-GROK-a.md", base - 10);
  set_mtime(desk / "TO-GROK-b.md", base - 10);
  auto scan = relay_scan_desktop(at(desk.path())).value();
  ASSERT_EQ(scan.observations.size(), 43u);
  EXPECT_LT(scan.observations[41].observation_sha256, scan.observations[42].observation_sha256);

  // Removes the pair, leaving 41 markers: one more than the status publishes.
  for (int i = 0; i < 2; ++i) fs::remove(desk / (std::string("TO-GROK-") + "ab"[i] + ".md"));
  // The desktop also serves as home. It has no desktop-relay folder, so no state is loaded.
  const auto status = relay_observe(desk.path(), at(desk.path()));
  EXPECT_EQ(status.recognized_files, 41u);
  ASSERT_EQ(status.observations.size(), 40u);
  // Times run from base to base + 40. The 40 newest are kept, so the list ends at base + 1.
  EXPECT_EQ(status.observations.front().modified_at, base + 40);
  EXPECT_EQ(status.observations.back().modified_at, base + 1);  // the oldest is left out
  EXPECT_EQ(status.observations.front().observation_id.size(), 16u);

  const auto json = relay_status_to_json(status);
  const std::vector<std::string> keys{"schema", "mode", "source", "explicitly_configured", "source_available",
                                      "observed_at", "recognized_files", "rejected_files", "observed_unclaimed",
                                      "processed_markers", "stale_observations", "new_since_reconcile",
                                      "missing_since_reconcile", "last_reconciled_at", "observations",
                                      "source_files_modified", "raw_content_included", "source_filenames_included",
                                      "personal_paths_included", "claims_supported", "managed_dispatch_supported",
                                      "limitation"};
  // Keys are gathered in iteration order and compared as a whole list, so an added, missing or
  // moved key fails the test.
  std::vector<std::string> got;
  for (auto it = json.begin(); it != json.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(json["schema"], "corvane.desktop-relay.status.v1");
  EXPECT_EQ(json["mode"], "observe");
  EXPECT_EQ(json["last_reconciled_at"], nullptr);
  EXPECT_EQ(json["limitation"], "Une observation ne prouve ni prise en charge, ni travail actif, ni resultat.");
  for (const char* flag : {"source_files_modified", "raw_content_included", "source_filenames_included",
                           "personal_paths_included", "claims_supported", "managed_dispatch_supported"}) {
    EXPECT_EQ(json[flag], false) << flag;
  }
  const std::vector<std::string> public_keys{"observation_id", "agent", "lane", "direction", "marker_state",
                                             "freshness", "size_bytes", "modified_at", "first_seen_at",
                                             "last_seen_at"};
  got.clear();
  for (auto it = json["observations"][0].begin(); it != json["observations"][0].end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, public_keys);
  // Searches the full serialised text, so a name, content or path that slipped into any field
  // would be found.
  const std::string text = json_compact(json);
  for (const std::string& leak : {std::string("secret-name"), std::string("confidentiel"), desk.path().string(),
                                  std::string("TO-FABLE")}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }
}

// --- the observer state -----------------------------------------------------

Json observation(const std::string& sha, std::uint64_t first_seen) {
  // One complete entry. Tests vary only the fingerprint and the first sighting, the two values
  // relay_build_status takes from a state.
  return {{"observation_sha256", sha}, {"agent", "fable"},       {"lane", "direct_message"},
          {"direction", "to_agent"},   {"marker_state", "observed_unclaimed"},
          {"freshness", "recent"},     {"size_bytes", 1},        {"modified_at", 1},
          {"first_seen_at", first_seen}, {"last_seen_at", 2}};
}

// A state that loads as it stands, so each refusal below comes from the single change made to it.
Json state(Json observations) {
  return {{"schema", "corvane-desktop-relay-state-v1"},
          {"observed_at", 1700000000},
          {"source", "observateur"},
          {"observations", std::move(observations)},
          {"raw_content_stored", false},
          {"source_filename_stored", false},
          {"source_path_stored", false}};
}

TEST(RelayState, AcceptanceRules) {
  TempDir home;
  EXPECT_FALSE(relay_load_state(home.path()));  // no folder: no state, no error
  const std::string sha(64, 'a');
  // Writes the text as the state file and tells whether it loads. Each call overwrites the
  // previous file, so the cases do not affect each other.
  auto accepts = [&](const std::string& text) {
    fs::create_directories(home / "desktop-relay");
    write_text(relay_state_path(home.path()), text);
    return relay_load_state(home.path()).has_value();
  };
  // Applies one change to a fresh valid state, so no edit carries over to the next check.
  auto with = [&](auto change) {
    Json s = state(Json::array({observation(sha, 5)}));
    change(s);
    return accepts(json_compact(s));
  };
  EXPECT_TRUE(with([](Json&) {}));
  // A state without observations is valid.
  EXPECT_TRUE(accepts(json_compact(state(Json::array()))));
  EXPECT_FALSE(with([](Json& s) { s["schema"] = "corvane-desktop-relay-state-v2"; }));
  EXPECT_FALSE(with([](Json& s) { s["source_path_stored"] = true; }));
  // One character too short here; in the next check the length is right but "g" is not a
  // hexadecimal digit.
  EXPECT_FALSE(with([](Json& s) { s["observations"][0]["observation_sha256"] = std::string(63, 'a'); }));
  EXPECT_FALSE(with([](Json& s) { s["observations"][0]["observation_sha256"] = std::string(63, 'a') + "g"; }));
  // Upper-case hexadecimal is accepted on loading, though it will not match the lower-case
  // fingerprints of a scan; ReconcileCounts shows the effect.
  EXPECT_TRUE(with([](Json& s) { s["observations"][0]["observation_sha256"] = std::string(64, 'A'); }));
  EXPECT_FALSE(with([](Json& s) { s["observations"][0]["agent"] = ""; }));
  EXPECT_FALSE(with([](Json& s) { s["observations"][0]["lane"] = ""; }));
  // Unlike agent and lane, an empty direction is allowed.
  EXPECT_TRUE(with([](Json& s) { s["observations"][0]["direction"] = ""; }));
  // Unknown keys are ignored at both levels, while the missing ones below are refused.
  EXPECT_TRUE(with([](Json& s) { s["extra"] = 1; s["observations"][0]["extra"] = "x"; }));
  EXPECT_FALSE(with([](Json& s) { s.erase("source"); }));
  EXPECT_FALSE(with([](Json& s) { s["observations"][0].erase("last_seen_at"); }));
  // The time must be a whole number of at least 0, so both -1 and 1.5 are refused.
  EXPECT_FALSE(with([](Json& s) { s["observed_at"] = -1; }));
  EXPECT_FALSE(with([](Json& s) { s["observed_at"] = 1.5; }));
  EXPECT_FALSE(with([](Json& s) { s["observations"].push_back(1); }));
  EXPECT_FALSE(accepts("{\"schema\": \"a\", \"schema\": \"b\"}"));
  EXPECT_FALSE(accepts("{"));
}

TEST(RelayState, ReconcileCounts) {
  TempDir home, desk;
  write_text(desk / "TO-KIMI-a.md", "a");
  write_text(desk / "TO-KIMI-b.md", "b");
  const auto scan = relay_scan_desktop(at(desk.path())).value();
  ASSERT_EQ(scan.observations.size(), 2u);
  // A reference into scan, which is const and lives to the end of the test.
  const auto& known = scan.observations[0];
  std::string upper = known.observation_sha256;
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  fs::create_directories(home / "desktop-relay");
  // Three entries: the real fingerprint first seen at 1234, one that belongs to no file, and the
  // upper-case copy of the real one.
  write_text(relay_state_path(home.path()),
             json_compact(state(Json::array({observation(known.observation_sha256, 1234),
                                             observation(std::string(64, 'c'), 99), observation(upper, 7)}))));
  const auto status = relay_observe(home.path(), at(desk.path()));
  EXPECT_EQ(status.last_reconciled_at, 1700000000u);
  // Of the two scanned markers only one has its exact fingerprint in the state, so the other is
  // new.
  EXPECT_EQ(status.new_since_reconcile, 1u);
  EXPECT_EQ(status.missing_since_reconcile, 2u);  // the unknown one and the upper-case copy
  for (const auto& o : status.observations) {
    const bool is_known = o.observation_id == known.observation_sha256.substr(0, 16);
    // The known marker takes its first sighting from the state; the new one keeps the time of this
    // scan.
    EXPECT_EQ(o.first_seen_at, is_known ? 1234u : status.observed_at);
  }

  // Moving the same text to another agent's name makes a new fingerprint.
  fs::rename(desk / "TO-KIMI-a.md", desk / "TO-GROK-a.md");
  const auto moved = relay_observe(home.path(), at(desk.path()));
  EXPECT_EQ(moved.new_since_reconcile, 2u);
  EXPECT_EQ(moved.missing_since_reconcile, 3u);

  // Nothing found: every state observation is missing.
  const auto none = relay_observe(home.path(), RelayLocation{});
  EXPECT_EQ(none.source, "unavailable");
  EXPECT_FALSE(none.source_available);
  // The counters are unsigned, so a sum of zero checks all four at once.
  EXPECT_EQ(none.recognized_files + none.rejected_files + none.new_since_reconcile + none.observed_unclaimed, 0u);
  EXPECT_EQ(none.missing_since_reconcile, 3u);
}

}  // namespace
}  // namespace corvane
