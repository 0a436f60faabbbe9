/*
 * Runs refreshes, declarations and state file writes against real files in temporary folders. The
 * fixture stands in for the agents' commands with doubles that record their calls, so an empty
 * call list shows that a stored snapshot was reused. The tests cover the probe and its file, the
 * freshness limit, refused and accepted declarations, their effect on the returned snapshot,
 * concurrent changes, and the plain file write.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "subscription/catalog.hpp"
#include "subscription/probe_test_support.hpp"
#include "subscription/snapshot.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class SubscriptionState : public ::testing::Test {
 protected:
  // A subfolder that the fixture itself does not create, which lets a test prove that refused
  // declarations left nothing on disk.
  fs::path home() const { return home_.path() / "home"; }
  fs::path snapshot_file() const { return home() / "subscription-snapshot.json"; }
  fs::path declarations_file() const { return home() / "subscription-declarations.json"; }
  // A stored snapshot observed at `at`: codex on "plus", kimi without plan.
  void store_snapshot(std::uint64_t at, std::string_view schema = kSubscriptionSnapshotSchema) const {
    SubscriptionSnapshot s;
    // The schema can be chosen so that a test can store a well-formed snapshot which the reader
    // must still turn down.
    s.schema = std::string(schema);
    s.observed_at = at;
    s.catalog_effective_date = "2026-08-03";
    // Three agents, without grok, on purpose for the tests: three observations mean the stored
    // snapshot came back, four mean a probe ran.
    for (auto agent : {"fable", "codex", "kimi"}) {
      SubscriptionObservation o;
      o.agent_id = agent;
      o.observed_at = at;
      o.detail = "d";
      o.plan_source = "not_exposed";
      if (o.agent_id == "codex") {
        o.plan_id = "plus";
        o.plan_source = "cli_structured";
        o.monthly_cost = subscription_price_plan("openai", "plus");
      }
      s.observations.push_back(o);
    }
    // Writes straight to disk, past the code under test, so the folder has to be made here.
    fs::create_directories(home());
    write_text(snapshot_file(), s.serialize());
  }

  TempDir home_;
  // Members are initialised in declaration order and this path is built from home_, so home_ has
  // to stay above it.
  testing::ScopedEnv socket_{"CORVANE_TMUX_SOCKET", (home_.path() / "absent" / "sock").string()};
  testing::OneshotDoubles doubles_;
};

// Checks one forced refresh from end to end: the returned observations, the stored text, the
// folders made along the way and the number of commands run.
TEST_F(SubscriptionState, RefreshProbesTheFourAgentsAndStoresTheExactFile) {
  auto s = subscription_refresh_snapshot(home(), true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->catalog_effective_date, "2026-08-03");
  ASSERT_EQ(s->observations.size(), 4u);
  const char* order[] = {"fable", "codex", "grok", "kimi"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s->observations[i].agent_id, order[i]);
    // The observations carry the snapshot's own time, not the moment of their separate probes.
    EXPECT_EQ(s->observations[i].observed_at, s->observed_at);
  }
  const auto& fable = s->observations[0];
  EXPECT_EQ(fable.plan_id, std::optional<std::string>("max"));
  EXPECT_EQ(fable.monthly_cost.status, MonthlyCostStatus::RangeCatalog);
  EXPECT_EQ(fable.monthly_cost.min_minor, std::optional<std::uint64_t>(10000));
  EXPECT_EQ(fable.monthly_cost.max_minor, std::optional<std::uint64_t>(20000));
  EXPECT_EQ(fable.monthly_cost.effective_date, std::optional<std::string>("2026-08-03"));
  const auto& kimi = s->observations[3];
  EXPECT_EQ(kimi.plan_source, "not_exposed");
  EXPECT_EQ(kimi.monthly_cost, subscription_unknown_cost());

  const std::string text = read_text(snapshot_file());
  // The time comes from the real clock, so the expected beginning is put together around the
  // returned value instead of being a fixed text.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"corvane.subscription-snapshot.v1\",\n  \"observed_at\": " +
                               std::to_string(s->observed_at) +
                               ",\n  \"catalog_effective_date\": \"2026-08-03\",\n  \"observations\": [\n"))
      << text;
  EXPECT_NE(text.find("sortie CLI structurée et bornée"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The file equals the returned snapshot here because no declarations exist that could change the
  // returned copy.
  EXPECT_EQ(SubscriptionSnapshot::deserialize(text).value(), *s);
  for (auto layout : {"bus", "bus/global", "vault"}) EXPECT_TRUE(fs::is_directory(home() / layout)) << layout;
  // The temporary file of the write must be gone once it has been renamed over the target.
  for (const auto& name : testing::entry_names(home())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(doubles_.calls().size(), 3u);  // kimi runs nothing

  // Within the freshness window nothing is started.
  doubles_.forget_calls();
  auto again = subscription_refresh_snapshot(home(), false);
  ASSERT_TRUE(again);
  // Equality includes the observation times, so a second probe with the same findings but a later
  // time would not pass.
  EXPECT_EQ(*again, *s);
  EXPECT_TRUE(doubles_.calls().empty());
}

TEST_F(SubscriptionState, FreshnessDecidesWhetherToProbe) {
  // Taken once for all cases. The 890 s case leaves ten seconds for the test to run before the
  // snapshot would expire, while the 900 s case can only grow older.
  const std::uint64_t now = unix_now_secs();
  struct Case {
    std::string name;
    // Run inside the loop, not when the table is built, since the cases write to or remove the
    // same file one after another.
    std::function<void()> store;
    bool probes;
  };
  // A snapshot of another schema and an unreadable one both lead to a probe, not to an error. The
  // last case deletes the file that the probe of the case before it has stored.
  const Case cases[] = {
      {"récent", [&] { store_snapshot(now - 890); }, false},
      {"à 900 s", [&] { store_snapshot(now - 900); }, true},
      {"dans le futur", [&] { store_snapshot(now + 5000); }, false},
      {"autre schéma", [&] { store_snapshot(now, "corvane.subscription-snapshot.v2"); }, true},
      {"illisible", [&] { write_text(snapshot_file(), "{"); }, true},
      {"absent", [&] { fs::remove(snapshot_file()); }, true},
  };
  for (const auto& c : cases) {
    c.store();
    doubles_.forget_calls();
    auto s = subscription_refresh_snapshot(home(), false);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(!doubles_.calls().empty(), c.probes) << c.name;
    EXPECT_EQ(s->observations.size(), c.probes ? 4u : 3u) << c.name;
    // Reads the file again as well: a probe must have replaced it, and reuse must have left its
    // three observations.
    EXPECT_EQ(subscription_read_snapshot(home()).value().observations.size(), c.probes ? 4u : 3u) << c.name;
  }
  // refresh probes whatever the age.
  store_snapshot(now);
  doubles_.forget_calls();
  EXPECT_EQ(subscription_refresh_snapshot(home(), true)->observations.size(), 4u);
  EXPECT_FALSE(doubles_.calls().empty());
}

// Covers refusals first, while the home does not exist, then accepted declarations, clearing, and
// the date format.
TEST_F(SubscriptionState, DeclarationChecksInOrderAndWriteNothingWhenRefused) {
  struct Refused {
    std::string agent;
    std::uint64_t amount;
    std::string currency;
    std::string error;
  };
  // Several cases break more than one rule so that the error text reveals the order. "qwen" with
  // amount 0 and currency "US" reports the agent; "kimi" with the same values reports the amount.
  // "US" is reported as a bad currency once the agent and the amount are valid.
  const Refused cases[] = {
      {"claude", 2000, "USD", "agent de forfait inconnu"},
      {"qwen", 0, "US", "agent de forfait inconnu"},
      {"kimi", 0, "US", "coût mensuel hors bornes"},
      {"fable", 10'000'001, "USD", "coût mensuel hors bornes"},
      {"fable", 1, "US", "devise ISO à trois lettres requise"},
      {"fable", 1, "U$D", "devise ISO à trois lettres requise"},
      {"fable", 1, "EURO", "devise ISO à trois lettres requise"},
      {"fable", 1, "ÉUR", "devise ISO à trois lettres requise"},
  };
  for (const auto& c : cases) {
    auto r = subscription_declare_plan(home(), c.agent, std::nullopt, c.amount, c.currency);
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error(), c.error) << c.agent << " " << c.amount << " " << c.currency;
  }
  // The refusals come before anything touches the disk, so not even the home folder exists.
  EXPECT_FALSE(fs::exists(home()));

  // These calls use both ends of the allowed range, 10,000,000 and 1, and give ids and currencies
  // with stray spaces and mixed case.
  ASSERT_TRUE(subscription_declare_plan(home(), " Codex\t", std::string("Max 5x"), 10'000'000, " usd "));
  ASSERT_TRUE(subscription_declare_plan(home(), "Fable ", std::string(""), 1, "eur"));
  ASSERT_TRUE(subscription_declare_plan(home(), "kimi", std::string("!!!"), 2000, "Chf"));
  // Replaces the first codex entry instead of adding a second one, hence three entries below with
  // codex last.
  ASSERT_TRUE(subscription_declare_plan(home(), "codex", std::string("pro"), 2300, "EUR"));
  for (auto layout : {"bus", "bus/global", "vault"}) EXPECT_TRUE(fs::is_directory(home() / layout)) << layout;
  const std::string today = subscription_utc_date(unix_now_secs());
  const auto d = subscription_read_declarations(home());
  ASSERT_EQ(d.entries.size(), 3u);
  // An empty plan and one that normalises to nothing both end up as no plan.
  EXPECT_EQ(d.entries[0], (SubscriptionDeclaration{"fable", std::nullopt, 1, "EUR", today}));
  EXPECT_EQ(d.entries[1], (SubscriptionDeclaration{"kimi", std::nullopt, 2000, "CHF", today}));
  EXPECT_EQ(d.entries[2], (SubscriptionDeclaration{"codex", "pro", 2300, "EUR", today}));
  EXPECT_EQ(read_text(declarations_file()), d.serialize());

  // Clearing: an agent without entry, or no agent at all, rewrites unchanged.
  ASSERT_TRUE(subscription_clear_declaration(home(), "grok"));
  ASSERT_TRUE(subscription_clear_declaration(home(), "qwen"));
  EXPECT_EQ(subscription_read_declarations(home()), d);
  // Clearing normalises the id as declaring does, so " KIMI " finds the entry stored as kimi.
  ASSERT_TRUE(subscription_clear_declaration(home(), " KIMI "));
  EXPECT_EQ(subscription_read_declarations(home()).entries.size(), 2u);

  TempDir fresh;
  // Clearing succeeds without a declarations file and leaves one with an empty list.
  ASSERT_TRUE(subscription_clear_declaration(fresh.path(), "fable"));
  EXPECT_EQ(read_text(fresh / "subscription-declarations.json"),
            "{\n  \"schema\": \"corvane.subscription-declarations.v1\",\n  \"entries\": []\n}");
  EXPECT_EQ(subscription_utc_date(0), "1970-01-01");
  // 1788220800 is exactly 20697 days of 86400 seconds, so it is the first second of its day and
  // would expose a rounding error.
  EXPECT_EQ(subscription_utc_date(1'788'220'800), "2026-09-01");
}

TEST_F(SubscriptionState, DeclarationsWinOnTheWayOutButNeverReachTheFile) {
  store_snapshot(unix_now_secs());
  // Kept to prove below that applying declarations leaves the stored file byte for byte the same.
  const std::string stored = read_text(snapshot_file());
  // Written by hand, since subscription_declare_plan would keep a single fable entry and date the
  // entries itself. The grok entry matches no stored observation and must not add one.
  write_text(declarations_file(),
             R"({"schema":"corvane.subscription-declarations.v1","entries":[)"
             R"({"agent_id":"codex","plan_id":null,"monthly_minor":2300,"currency":"EUR","confirmed_on":"2026-09-01"},)"
             R"({"agent_id":"kimi","plan_id":null,"monthly_minor":1,"currency":"USD","confirmed_on":"2026-09-02"},)"
             R"({"agent_id":"fable","plan_id":"pro","monthly_minor":5,"currency":"USD","confirmed_on":"2026-09-03"},)"
             R"({"agent_id":"fable","plan_id":"max","monthly_minor":7,"currency":"USD","confirmed_on":"2026-09-04"},)"
             R"({"agent_id":"grok","plan_id":"supergrok","monthly_minor":9,"currency":"USD","confirmed_on":"x"}]})");
  auto s = subscription_refresh_snapshot(home(), false);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(doubles_.calls().empty());
  ASSERT_EQ(s->observations.size(), 3u);
  const auto& fable = s->observations[0];
  const auto& codex = s->observations[1];
  const auto& kimi = s->observations[2];
  EXPECT_EQ(codex.monthly_cost, (MonthlyCost{MonthlyCostStatus::UserDeclared, 2300, 2300, "EUR", "user_declared",
                                             "2026-09-01", std::nullopt}));
  // The probed plan stays although the declaration changes the cost; the declared plan is null
  // here.
  EXPECT_EQ(codex.plan_id, std::optional<std::string>("plus"));
  EXPECT_EQ(codex.plan_source, "cli_structured");
  EXPECT_EQ(codex.detail, kSubscriptionDeclaredDetail);
  // Neither side knows a plan, yet the source still changes to the user's.
  EXPECT_FALSE(kimi.plan_id);
  EXPECT_EQ(kimi.plan_source, "user_declared");
  EXPECT_EQ(fable.plan_id, std::optional<std::string>("max"));  // the later entry
  EXPECT_EQ(fable.monthly_cost.min_minor, std::optional<std::uint64_t>(7));
  EXPECT_EQ(read_text(snapshot_file()), stored);
  // Read without declarations applied, so the catalogue price is still there.
  EXPECT_EQ(subscription_read_snapshot(home())->observations[1].monthly_cost.status, MonthlyCostStatus::ExactCatalog);

  // A cleared declaration shows at the next read, without a probe.
  ASSERT_TRUE(subscription_clear_declaration(home(), "codex"));
  EXPECT_EQ(subscription_refresh_snapshot(home(), false)->observations[1].monthly_cost.status,
            MonthlyCostStatus::ExactCatalog);
  EXPECT_TRUE(doubles_.calls().empty());
}

// Four threads change one shared file, each for its own agent. An unlocked read, edit and rewrite
// could drop another thread's entry, which would show as a missing agent or an old amount.
TEST_F(SubscriptionState, ConcurrentDeclarationsOfOneProcessAreAllKept) {
  std::vector<std::thread> threads;
  for (auto agent : kSubscriptionAgents)
    threads.emplace_back([this, agent] {
      for (std::uint64_t i = 1; i <= 25; ++i) {
        EXPECT_TRUE(subscription_declare_plan(home(), agent, std::nullopt, i, "USD"));
        // Clearing on each fifth round mixes removals with additions. Round 25 ends cleared, so
        // the declaration of 99 after the loop has to create the entry again.
        if (i % 5 == 0) {
          EXPECT_TRUE(subscription_clear_declaration(home(), agent));
        }
      }
      EXPECT_TRUE(subscription_declare_plan(home(), agent, std::nullopt, 99, "USD"));
    });
  // Reading waits for all threads, so it sees the final declarations and no state in between.
  for (auto& t : threads) t.join();
  const auto d = subscription_read_declarations(home());
  ASSERT_EQ(d.entries.size(), 4u);
  for (const auto& e : d.entries) EXPECT_EQ(e.monthly_minor, 99u) << e.agent_id;
}

TEST(SubscriptionStateFile, ReplacesWholeAndRefusesAFolderless) {
  EXPECT_EQ(subscription_write_state_file("", "subscription-declarations.json", "{}").error(),
            "dossier de persistance invalide");
  TempDir home;
  // The target taken by a folder: the write fails and what was there stays.
  fs::create_directories(home / "subscription-snapshot.json" / "kept");
  // A file cannot be renamed over a folder, which makes the failure certain without changing
  // permissions.
  EXPECT_FALSE(subscription_write_state_file(home.path(), "subscription-snapshot.json", "{}"));
  EXPECT_TRUE(fs::exists(home / "subscription-snapshot.json" / "kept"));
  EXPECT_EQ(subscription_read_snapshot(home.path()), std::nullopt);
  write_text(home / "subscription-declarations.json", "old");
  // The writer takes the text as it is: "new" is not valid JSON and is stored all the same.
  ASSERT_TRUE(subscription_write_state_file(home.path(), "subscription-declarations.json", "new"));
  EXPECT_EQ(read_text(home / "subscription-declarations.json"), "new");
}

}  // namespace
}  // namespace corvane
