// What killed writers of the small state files left: the next save of the
// same file takes it away, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "autonomy/operations.hpp"
#include "execution_profile/policy.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/clock.hpp"
#include "subscription/snapshot.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

void save_atelier_grant(const fs::path& home) {
  AutonomyGrantRequest request;
  request.project_id = "atelier";
  request.policy_sha256 = std::string(64, 'a');
  request.allowed_agents = {"codex"};
  request.now = unix_now_secs();
  request.duration_secs = 3600;
  request.max_retries = 8;
  request.max_transitions = 16;
  auto grant = autonomy_create_grant(request);
  ASSERT_TRUE(grant) << grant.error();
  auto stored = autonomy_store_grant(home, *grant);
  ASSERT_TRUE(stored) << stored.error();
}

struct SavedStore {
  const char* name;
  fs::path file;          // relative to the state home
  std::string temporary;  // one of its writers' temporary names, with "{}" for the number
  std::function<void(const fs::path&)> save;
};

// Each store's own hour-old temporaries are gone after one save of it; a
// fresh one (a live writer's), names that only look like its own and the
// other stores' temporaries stay.
TEST(SavedStores, OneSaveSweepsItsOwnHourOldTemporariesOnly) {
  const std::vector<SavedStore> stores = {
      {"écran", "orchestra/ui-state.json", ".ui-state-{}.tmp",
       [](const fs::path& home) { ASSERT_TRUE(orch_ui_state_write(home, orch_ui_state_default())); }},
      {"consentement", "autonomy/atelier.json", ".autonomy-{}.tmp", save_atelier_grant},
      {"politique", "execution-policy.json", ".execution-policy.json.4242.{}.tmp",
       [](const fs::path& home) { ASSERT_TRUE(execution_policy_save(home, execution_policy_default())); }},
      {"forfaits", "subscription-declarations.json", ".subscription-{}.tmp",
       [](const fs::path& home) { ASSERT_TRUE(subscription_declare_plan(home, "codex", "plus", 2300, "EUR")); }},
  };
  const timespec hour_ago[2] = {{static_cast<time_t>(unix_now_secs() - 3600), 0},
                                {static_cast<time_t>(unix_now_secs() - 3600), 0}};
  for (const auto& saved : stores) {
    SCOPED_TRACE(saved.name);
    testing::TempDir home;
    auto plant = [&](const fs::path& path, bool old) {
      fs::create_directories(path.parent_path());
      testing::write_text(path, "{");
      if (old) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0), 0) << path;
      }
    };
    std::set<fs::path> planted;
    std::set<fs::path> swept;
    for (const auto& store : stores) {
      const fs::path folder = (home.path() / store.file).parent_path();
      plant(home.path() / store.file, false);
      const fs::path old = folder / fmt::format(fmt::runtime(store.temporary), 1'700'000'000'000'000'000ULL);
      plant(old, true);
      (store.name == saved.name ? swept : planted).insert(old);
      // A live writer's, and names that only look like the writers' own.
      const fs::path fresh = folder / fmt::format(fmt::runtime(store.temporary), unique_timestamp_nanos());
      plant(fresh, false);
      planted.insert(fresh);
      for (const char* number : {"notes", "", "12a"}) {
        const fs::path alike = folder / fmt::format(fmt::runtime(store.temporary), number);
        plant(alike, true);
        planted.insert(alike);
      }
    }
    // Names of the state home that are not these stores'.
    for (const char* other : {".budgets.tsv.4242.1700000000000000000.tmp", "notes.tmp", ".notes.tmp"}) {
      plant(home / other, true);
      planted.insert(home / other);
    }

    saved.save(home.path());

    for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : planted) EXPECT_TRUE(fs::exists(path)) << path;
  }
}

}  // namespace
}  // namespace corvane
