#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "subscription/probe_test_support.hpp"
#include "subscription/snapshot.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"
#include "usage_ledger/ledger.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::deliver_and_await;

TEST(UsageSnapshotCommand, EmptyHomeGivesZeroCountsAndTheHealth) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  const InvokeAnswer a = deliver_and_await("usage_snapshot");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json,
            R"({"count":0,"succeeded":0,"failed":0,"projects":0,"meanElapsedSecs":0,"measuredTokenObservations":0,)"
            R"("measuredPromptTokensTotal":0,"measuredGeneratedTokensTotal":0,"cloudRuns":0,"localOnlyRuns":0,)"
            R"("cloudGateSuccess":0,"cloudMeanElapsedSecs":0,"arrangements":0,"readyForMl":false,)"
            R"x("readyForMlReason":"besoin d'au moins 30 observations sur 2 projets (actuel: 0 obs / 0 projets)",)x"
            R"("healthScore":100,"healthOk":true,"healthDetail":"aucun signal dégradant détecté","recommend":[]})");
}

TEST(UsageSnapshotCommand, RecommendsAgentsWithTheirKind) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  const std::pair<std::vector<std::string>, bool> runs[] = {
      {{"qwen", "Codex"}, true}, {{"qwen"}, true}, {{"phi"}, false}, {{"grok"}, false},
      {{"mistral"}, true},       {{"cuda"}, true}};
  for (const auto& [agents, success] : runs) {
    UsageObservationInput in;
    in.project_id = "p";
    in.run_id = "r";
    in.intent = "workplan";
    in.task_class = "simple";
    in.monthly_cost_status = "unknown";
    in.token_kind = "unknown";
    in.surface = "workplan";
    in.agents = agents;
    in.terminal_status = success ? "succeeded" : "failed";
    in.gate_success = success;
    auto stored = usage_append_run_observation(home.path(), in);
    ASSERT_TRUE(stored) << stored.error();
  }
  const InvokeAnswer a = deliver_and_await("usage_snapshot");
  ASSERT_TRUE(a.ok) << a.json;
  const Json v = Json::parse(a.json);
  EXPECT_EQ(v["count"], 6);
  EXPECT_EQ(v["cloudRuns"], 2);
  EXPECT_EQ(v["localOnlyRuns"], 4);
  ASSERT_EQ(v["recommend"].size(), 4u);
  const Json& best = v["recommend"][0];
  std::vector<std::string> keys;
  for (auto it = best.begin(); it != best.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "trials", "wins", "rate", "wilsonLo", "wilsonHi", "kind"}));
  EXPECT_EQ(best["agent"], "qwen");
  EXPECT_EQ(best["trials"], 2);
  EXPECT_EQ(best["kind"], "local");
  for (const auto& row : v["recommend"])
    EXPECT_EQ(row["kind"], std::string(row["agent"] == "codex" || row["agent"] == "grok" ? "cloud" : "local")) << row;
}

TEST(SubscriptionCommands, DeclareShowAndClear) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  testing::ScopedEnv socket{"CORVANE_TMUX_SOCKET", (home.path() / "absent" / "sock").string()};
  testing::OneshotDoubles doubles;

  const std::pair<Json, std::string> refused[] = {
      {{{"agent", "qwen"}, {"planId", nullptr}, {"monthlyMinor", 2000}, {"currency", "USD"}}, "agent de forfait inconnu"},
      {{{"agent", "fable"}, {"planId", nullptr}, {"monthlyMinor", 0}, {"currency", "US"}}, "coût mensuel hors bornes"},
      {{{"agent", "fable"}, {"planId", nullptr}, {"monthlyMinor", 2000}, {"currency", "U1D"}},
       "devise ISO à trois lettres requise"},
  };
  for (const auto& [args, error] : refused) {
    auto r = call("subscription_set_declared", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(error));
  }
  EXPECT_TRUE(fs::is_empty(home.path()));

  auto set = call("subscription_set_declared",
                  {{"agent", " Fable "}, {"planId", ""}, {"monthlyMinor", 2000}, {"currency", "usd"}});
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_TRUE(set.value.is_null());

  const InvokeAnswer shown = deliver_and_await("subscription_status", {{"refresh", false}});
  ASSERT_TRUE(shown.ok) << shown.json;
  const Json v = Json::parse(shown.json);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"catalogEffectiveDate", "observedAt", "rows"}));
  ASSERT_EQ(v["rows"].size(), 4u);
  const std::string today = subscription_utc_date(v["observedAt"].get<std::uint64_t>());
  EXPECT_EQ(json_compact(v["rows"][0]),
            R"({"agent":"fable","provider":"anthropic","client":"claude-code","planId":"max",)"
            R"("planSource":"cli_structured","costStatus":"user_declared","minMinor":2000,"maxMinor":2000,)"
            R"("currency":"USD","costSource":"user_declared","effectiveDate":")" +
                today + R"(","detail":"montant mensuel confirmé localement ; aucun accès à une facture"})");
  // The stored snapshot keeps the catalogue price.
  EXPECT_EQ(subscription_read_snapshot(home.path())->observations[0].monthly_cost.status,
            MonthlyCostStatus::RangeCatalog);

  auto cleared = call("subscription_clear_declared", {{"agent", "FABLE"}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_TRUE(call("subscription_clear_declared", {{"agent", "grok"}}).ok);
  doubles.forget_calls();
  const Json after = Json::parse(deliver_and_await("subscription_status", {{"refresh", false}}).json);
  EXPECT_EQ(after["rows"][0]["costStatus"], "range_catalog");
  EXPECT_EQ(after["observedAt"], v["observedAt"]);
  EXPECT_TRUE(doubles.calls().empty());
}

// The shipped program on a state home, with the one-shot doubles first on
// the login PATH of a private HOME.
TEST(SubscriptionCommands, CorvaneInvokeProbesOnceThenReusesTheSnapshot) {
  testing::TempDir dir;
  const fs::path home = dir / "state";
  const fs::path user = dir / "user";
  const fs::path calls = dir / "calls";
  fs::create_directories(user);
  fs::create_directories(calls);
  testing::write_text(user / ".profile",
                      "PATH=\"" + (testing::doubles_dir() / "oneshot").string() + ":$PATH\"\nexport PATH\n");
  fs::path bin = fs::path(CORVANE_BINARY_DIR) / "desktop" / "corvane";
  if (const char* b = std::getenv("CORVANE_BIN")) bin = b;
  auto invoke = [&](const std::string& args) {
    Command cli = Command(bin.string()).arg("invoke").arg("subscription_status").arg(args);
    cli.set_env("CORVANE_HOME", home.string())
        .set_env("HOME", user.string())
        .set_env("ONESHOT_DOUBLE_DIR", calls.string())
        .set_env("CORVANE_TMUX_SOCKET", (dir / "absent" / "sock").string());
    auto out = run_command_with_timeout(std::move(cli), std::chrono::seconds(120));
    EXPECT_TRUE(out);
    EXPECT_EQ(out ? out->exit_code : 1u, 0u) << (out ? out->stderr_bytes : "");
    return out ? Json::parse(decode_output_trimmed(out->stdout_bytes)) : Json();
  };
  const Json first = invoke(R"({"refresh":true})");
  ASSERT_EQ(first["rows"].size(), 4u);
  EXPECT_EQ(first["catalogEffectiveDate"], "2026-08-03");
  EXPECT_EQ(json_compact(first["rows"][0]),
            R"({"agent":"fable","provider":"anthropic","client":"claude-code","planId":"max",)"
            R"("planSource":"cli_structured","costStatus":"range_catalog","minMinor":10000,"maxMinor":20000,)"
            R"("currency":"USD","costSource":"official_catalog","effectiveDate":"2026-08-03",)"
            R"("detail":"forfait lu dans une sortie CLI structurée et bornée"})");
  EXPECT_EQ(first["rows"][1]["planId"], "plus");
  EXPECT_EQ(first["rows"][1]["costStatus"], "exact_catalog");
  EXPECT_EQ(first["rows"][2]["planId"], "supergrok");
  EXPECT_EQ(json_compact(first["rows"][3]),
            R"({"agent":"kimi","provider":"moonshot","client":"kimi-cli","planId":null,)"
            R"("planSource":"not_exposed","costStatus":"unknown","minMinor":null,"maxMinor":null,)"
            R"("currency":null,"costSource":"not_proven","effectiveDate":null,)"
            R"("detail":"forfait non exposé par le CLI installé"})");
  const std::string text = testing::read_text(home / "subscription-snapshot.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"corvane.subscription-snapshot.v1\",\n  \"observed_at\": "));
  EXPECT_NE(text.find("structurée"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(testing::read_text(calls / "calls.jsonl").size() > 0, true);

  fs::remove(calls / "calls.jsonl");
  const Json second = invoke(R"({"refresh":false})");
  EXPECT_EQ(second, first);
  EXPECT_FALSE(fs::exists(calls / "calls.jsonl"));
}

}  // namespace
}  // namespace corvane
