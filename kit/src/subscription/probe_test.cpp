#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "interactive_testing.hpp"
#include "pilot/panes/launch.hpp"
#include "platform/files.hpp"
#include "subscription/catalog.hpp"
#include "subscription/probe.hpp"
#include "subscription/probe_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::OneshotDoubles;
using testing::PrivateTmux;
using testing::TempDir;

// Compared for equality with the detail the probe stores, so a change of wording there, accents
// included, has to be repeated here.
constexpr std::string_view kStructured = "forfait lu dans une sortie CLI structurée et bornée";
constexpr std::string_view kNotExposed = "le CLI confirme son état mais n'expose pas le palier du forfait";
constexpr std::string_view kFailed = "diagnostic de forfait indisponible ; aucun prix supposé";

// No probe in these tests may reach the user's tmux server.
class PlanProbe : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. The fixture never creates the "absent"
  // folder, so the path names no socket.
  testing::ScopedEnv socket_{"CORVANE_TMUX_SOCKET", (tmp_.path() / "absent" / "sock").string()};
  OneshotDoubles doubles_;
};

TEST_F(PlanProbe, FindsThePlanInTheDiagnosticOutput) {
  struct Case {
    Json script;
    std::string plan_source;
    // Empty means no plan is expected, and the loop then expects the unknown cost as well.
    std::optional<std::string> plan;
    std::string_view detail;
  };
  // In the second row planName comes first in byte order, yet "max" is expected: the plan keys
  // have a rank of their own, and subscriptionType stands above planName. Text after the JSON
  // document spoils it (the " x" row), while trailing white space does not. The last row is one
  // byte over the 2,000,000 limit.
  const Case cases[] = {
      {{{"diagnostic", {{"subscriptionType", "max"}}}}, "cli_structured", "max", kStructured},
      {{{"diagnostic", {{"planName", "Pro"}, {"subscriptionType", "max"}}}}, "cli_structured", "max", kStructured},
      // A number and a blank text are passed over.
      {{{"diagnostic", {{"subscriptionType", 5}, {"planName", " \t "}, {"plan_type", "Pro"}}}},
       "cli_structured", "pro", kStructured},
      // Inner objects in ascending key order, whatever their order in the text.
      {{{"raw_stdout", R"({"z":{"planType":"pro"},"a":{"plan_name":"max20x"}})"}}, "cli_structured", "max20x",
       kStructured},
      // A key of the outer object wins over one further in.
      {{{"raw_stdout", R"({"inner":{"subscriptionType":"pro"},"billing_tier":"Max 20x"})"}}, "cli_structured",
       "max20x", kStructured},
      {{{"raw_stdout", R"([{"x":1},[{"planName":"Pro"}]])"}}, "cli_structured", "pro", kStructured},
      // An error status with a valid plan: the plan counts.
      {{{"diagnostic", {{"subscriptionType", "pro"}}}, {"exit", 3}}, "cli_structured", "pro", kStructured},
      {{{"diagnostic", {{"loggedIn", true}}}}, "not_exposed", {}, kNotExposed},
      {{{"raw_stdout", ""}}, "probe_failed", {}, kFailed},
      {{{"raw_stdout", "Logged in as someone"}}, "probe_failed", {}, kFailed},
      {{{"raw_stdout", "{\"planName\":\"pro\"} x"}}, "probe_failed", {}, kFailed},
      {{{"raw_stdout", "{\"planName\":\"pro\"}\n\t "}}, "cli_structured", "pro", kStructured},
      {{{"flood_stdout", 2'000'001}}, "probe_failed", {}, kFailed},
  };
  for (const auto& c : cases) {
    // Replaces the script of the previous row; the call log is not cleared and grows by one entry
    // a row.
    doubles_.script("claude", c.script);
    const auto o = subscription_probe_cli("fable", 77);
    EXPECT_EQ(o.agent_id, "fable");
    EXPECT_EQ(o.provider_id, "anthropic");
    EXPECT_EQ(o.client_id, "claude-code");
    EXPECT_EQ(o.observed_at, 77u);
    EXPECT_EQ(o.plan_source, c.plan_source) << c.script;
    EXPECT_EQ(o.plan_id, c.plan) << c.script;
    EXPECT_EQ(o.detail, c.detail) << c.script;
    EXPECT_EQ(o.monthly_cost, c.plan ? subscription_price_plan("anthropic", *c.plan) : subscription_unknown_cost());
  }
  const auto calls = doubles_.calls();
  // One run per row, failures included, so a failed diagnostic is not retried. The assertion also
  // guards the index below.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0]["argv"], Json({"auth", "status", "--json"}));
}

TEST_F(PlanProbe, EachAgentItsClientAndKimiRunsNothing) {
  // No plan key sits at the top level, so the search descends and finds "Plus" under account,
  // normalised to "plus".
  doubles_.script("codex", {{"diagnostic", {{"checks", {{"auth", "ok"}}}, {"account", {{"plan_name", "Plus"}}}}}});
  const auto codex = subscription_probe_cli("codex", 5);
  EXPECT_EQ(codex.plan_id, std::optional<std::string>("plus"));
  EXPECT_EQ(codex.plan_source, "cli_structured");
  EXPECT_EQ(codex.monthly_cost.status, MonthlyCostStatus::ExactCatalog);
  EXPECT_EQ(codex.monthly_cost.min_minor, std::optional<std::uint64_t>(2000));

  // No script is written for grok here, so "supergrok" is what the double answers when left
  // unscripted.
  const auto grok = subscription_probe_cli("grok", 5);
  EXPECT_EQ(grok.provider_id, "xai");
  EXPECT_EQ(grok.client_id, "grok-cli");
  EXPECT_EQ(grok.plan_id, std::optional<std::string>("supergrok"));
  EXPECT_EQ(grok.monthly_cost.min_minor, std::optional<std::uint64_t>(3000));

  const auto calls = doubles_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], Json({"doctor", "--json"}));
  EXPECT_EQ(calls[1]["argv"], Json({"inspect", "--json"}));

  const auto kimi = subscription_probe_cli("kimi", 5);
  EXPECT_EQ(kimi.provider_id, "moonshot");
  EXPECT_EQ(kimi.client_id, "kimi-cli");
  EXPECT_EQ(kimi.plan_source, "not_exposed");
  EXPECT_EQ(kimi.detail, "forfait non exposé par le CLI installé");
  EXPECT_FALSE(kimi.plan_id);
  EXPECT_EQ(kimi.monthly_cost, subscription_unknown_cost());

  // "claude" names a client program, not an agent, and "Fable" shows that agent ids are
  // case-sensitive.
  for (std::string_view other : {"claude", "Fable", ""}) {
    const auto o = subscription_probe_cli(other, 5);
    EXPECT_EQ(o.provider_id, "unknown");
    EXPECT_EQ(o.client_id, "unknown");
    EXPECT_EQ(o.plan_source, "probe_failed");
    EXPECT_EQ(o.detail, kFailed);
  }
  // Still the codex and grok calls alone: neither kimi nor an unknown agent started a client.
  EXPECT_EQ(doubles_.calls().size(), 2u);
}

TEST(CodexStatusFallbackStart, SessionThatCannotBeCreatedIsNeverKilled) {
  // A tmux that refuses every command and logs its arguments.
  TempDir bin;
  testing::write_text(bin / "tmux", "#!/bin/sh\necho \"$*\" >> '" + (bin / "tmux.log").string() + "'\nexit 1\n");
  fs::permissions(bin / "tmux", fs::perms::owner_all);
  // Puts the refusing tmux ahead of any other on the login PATH.
  OneshotDoubles doubles(bin.path().string());
  // Valid JSON without a plan, which is what sends codex on to the status fallback; the fallback's
  // failure then leaves the row at not_exposed.
  doubles.script("codex", {{"diagnostic", {{"loggedIn", true}}}});
  const auto o = subscription_probe_cli("codex", 9);
  EXPECT_EQ(o.plan_source, "not_exposed");
  EXPECT_EQ(o.detail, kNotExposed);
  EXPECT_FALSE(o.plan_id);
  EXPECT_EQ(o.monthly_cost, subscription_unknown_cost());
  // Called directly because the probe folds this error away and the observation does not show it.
  EXPECT_EQ(subscription_codex_status_probe().error(), "client Codex non démarré pour le statut local");
  const std::string log = testing::read_text(bin / "tmux.log");
  EXPECT_NE(log.find("new-session -d -s corvane-subscription-probe-"), std::string::npos) << log;
  // The log covers both attempts above, and neither may try to kill a session it did not create.
  EXPECT_EQ(log.find("kill-session"), std::string::npos) << log;
}

// With several groups on a line the last one counts, so "(Team) (Plus)" gives "plus". An unclosed
// group disqualifies its line and the search moves up: "(Plus" is skipped and "max" comes from the
// line above.
TEST(PlanFromStatus, ReadsTheLowestAccountLine) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Model: gpt\n Account: someone (Pro)\n", "pro"},
      {"Account: x (Team) (Plus)\r\n", "plus"},
      {"Account: y (Max)\nAccount: x (Plus\n", "max"},
      {"ACCOUNT: y (Business)", "business"},
      {"Account: y ( ! )\n", std::nullopt},
      {"Plan (Pro)\n", std::nullopt},
      {"", std::nullopt},
      // Only the 120 lowest lines are examined.
      {"Account: y (Pro)\n" + [] {
         std::string s;
         // These 120 lines fill the whole window and leave the account line just above it.
         for (int i = 0; i < 120; ++i) s += "line\n";
         return s;
       }(),
       std::nullopt},
  };
  for (const auto& [screen, plan] : cases) EXPECT_EQ(subscription_plan_from_status(screen), plan) << screen;
}

// The codex client double behind a wrapper: its diagnostic names no plan,
// and the interactive double plays its status screen in tmux.
class CodexStatusFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper answers doctor itself and hands every other call to the interactive double. It
    // names the double by path, since a lookup of "codex" on the PATH would find the wrapper
    // again.
    testing::write_text(wrapper_ / "codex", "#!/bin/sh\nif [ \"$1\" = doctor ]; then echo '{\"loggedIn\":true}'; "
                                            "exit 0; fi\nexec '" +
                                                (tmux_.bin() / "codex").string() + "' \"$@\"\n");
    fs::permissions(wrapper_ / "codex", fs::perms::owner_all);
  }
  // The folder the client ran in, from the double's log.
  fs::path client_folder() const {
    // Takes the first start event; an empty path means the client never started.
    for (const auto& e : tmux_.log("codex"))
      if (e["event"] == "start") return fs::path(e["cwd"].get<std::string>());
    return {};
  }
  void expect_no_probe_session() const {
    auto listed = tmux_.tmux({"list-sessions", "-F", "#{session_name}"});
    // An empty listing passes too, so a server that ended with its last session counts as holding
    // none.
    EXPECT_EQ(listed.stdout_bytes.find("corvane-subscription-probe-"), std::string::npos) << listed.stdout_bytes;
  }
  PrivateTmux tmux_;
  TempDir wrapper_;
  // Needs wrapper_ already built, hence the member order; the wrapper script itself is written
  // later, in SetUp.
  OneshotDoubles doubles_{wrapper_.path().string()};
};

TEST_F(CodexStatusFallback, ReadsThePlanFromTheStatusScreenAndLeavesNothing) {
  // The client shows "model: loading" for 700 ms before it is ready, so the probe has to look more
  // than once.
  tmux_.script("codex",
               "set boot_ms 700\n"
               "screen boot\n>_ OpenAI Codex\n model: loading\nend\n"
               "screen status\n/status\n Model:      {model} {effort}\n Account:    x (Team) (Plus)\nend\n");
  const auto o = subscription_probe_cli("codex", 42);
  EXPECT_EQ(o.plan_source, "client_ui");
  EXPECT_EQ(o.plan_id, std::optional<std::string>("plus"));
  EXPECT_EQ(o.detail, "forfait lu dans le statut local éphémère ; identité de compte exclue");
  EXPECT_EQ(o.monthly_cost, subscription_price_plan("openai", "plus"));

  // The client ran with its worker arguments in a private empty folder, now gone.
  bool started = false;
  for (const auto& e : tmux_.log("codex")) {
    if (e["event"] != "start") continue;
    started = true;
    auto argv = e["argv"].get<std::vector<std::string>>();
    // Erasing from an empty vector is undefined, so the test stops here first; the element dropped
    // next is the program itself.
    ASSERT_FALSE(argv.empty());
    argv.erase(argv.begin());
    EXPECT_EQ(argv, *worker_launch_arguments("codex", {}, {}));
  }
  // Without this, a log holding no start event would let the loop pass with nothing checked.
  EXPECT_TRUE(started);
  const fs::path folder = client_folder();
  // The path comes from the double's log, so it can still be checked after the folder has been
  // removed.
  EXPECT_EQ(folder.parent_path(), *user_private_temp_dir());
  EXPECT_TRUE(folder.filename().string().starts_with("corvane-subscription-probe-")) << folder;
  EXPECT_FALSE(fs::exists(folder));
  expect_no_probe_session();
}

}  // namespace
}  // namespace corvane
