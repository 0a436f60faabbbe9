/*
 * Exercises the probes, the handshake, the inspection and the settings against HermesDouble, a
 * scripted agent program. A test scripts the replies, calls the real function, then compares the
 * result with the arguments, environment and folder the double recorded for each start. Table
 * cases share one double, so its call record grows from case to case. Several tests also look at
 * what remains afterwards: processes, or workspace folders on disk.
 */
#include "hermes_acp/preflight.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "hermes_acp/inspect.hpp"
#include "hermes_double.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HermesDouble;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

HermesAcpSettings double_settings(std::optional<std::string> profile = std::nullopt) {
  return HermesAcpSettings{HermesDouble::bin(), std::move(profile), std::nullopt};
}

// HERMES_YOLO_MODE is the one that the plain version probe drops as well; the agent environment
// must drop all of them.
const std::vector<std::string> kAgentVars = {
    "HERMES_YOLO_MODE", "HERMES_ACCEPT_HOOKS", "OPENAI_API_KEY",  "ANTHROPIC_API_KEY",
    "XAI_API_KEY",      "OPENROUTER_API_KEY",  "DEEPSEEK_API_KEY"};

// The seven variables set in Corvane's own environment for one test.
struct SecretsInEnvironment {
  // Held through pointers so that growth of the vector moves the pointers and leaves each guard in
  // place until the struct ends.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  SecretsInEnvironment() {
    for (const auto& name : kAgentVars) vars.push_back(std::make_unique<ScopedEnv>(name, "set"));
  }
};

// Workspaces of this process with this label still on disk.
std::size_t leftover_workspaces(const std::string& label) {
  // The process id keeps test processes running side by side from counting each other's folders,
  // and the closing dash keeps a longer label from matching a shorter one.
  const std::string prefix =
      "corvane-hermes-acp-" + std::to_string(::getpid()) + "-" + label + "-";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*user_private_temp_dir())) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

// One successful check with the secrets set, looking at both runs: argument order and what each
// environment let through.
TEST(HermesAcpCheck, ProfileComesFirstAndTheCheckSeesTheAgentEnvironment) {
  HermesDouble hermes;
  SecretsInEnvironment secrets;
  auto version = hermes_acp_check(double_settings("work_1"));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "Hermes Agent v0.20.0");
  const auto calls = hermes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], Json::array({"--profile", "work_1", "--version"}));
  EXPECT_EQ(calls[1]["argv"], Json::array({"--profile", "work_1", "--safe-mode", "--ignore-rules",
                                           "acp", "--check"}));
  // The plain probe loses yolo mode but keeps the provider key, which shows that the scrub is
  // confined to the agent environment of the second call.
  EXPECT_TRUE(calls[0]["env"]["HERMES_YOLO_MODE"].is_null());
  EXPECT_EQ(calls[0]["env"]["OPENAI_API_KEY"], "set");
  for (const auto& name : kAgentVars) EXPECT_TRUE(calls[1]["env"][name].is_null()) << name;
  // The agent environment also gains a variable, so comparing removals alone would not cover it.
  EXPECT_EQ(calls[1]["env"]["HERMES_ACP_SKIP_CONFIGURED_MCP"], "1");
}

TEST(HermesAcpCheck, FailuresInOrder) {
  HermesDouble hermes;
  struct Case {
    Json script;
    HermesFailure want;
    // Starts expected for the case: 1 when the version probe ends the check, 2 when the second
    // probe was reached.
    std::size_t calls;
  };
  // What remains when the error text matches no known category, as with "missing API key", or when
  // it is empty.
  const HermesFailure generic{"Hermes ACP a échoué ; consultez le Doctor sans exposer ses secrets",
                              HermesState::unknown};
  // The first four cases fail at the version, the others at the check. "RATE LIMIT" in capitals
  // must still be seen as a quota, and "approval needed before auth" must be taken as a permission
  // even though it also mentions auth. The marker printed with exit code 1 must not count as
  // success.
  const std::vector<Case> cases = {
      {{{"version", {{"stdout", "Hermes Agent v0.19.9\n"}}}},
       {"version Hermes ACP non auditée ; attendu v0.20.0", HermesState::unknown}, 1},
      {{{"version", {{"stdout", "Hermes Agent 0.20.0\n"}}}},
       {"version Hermes ACP non auditée ; attendu v0.20.0", HermesState::unknown}, 1},
      {{{"version", {{"stdout", "\nv0.20.0\n"}}}},
       {"version Hermes Agent illisible", HermesState::unknown}, 1},
      {{{"version", {{"stderr", "quota"}, {"exit", 1}}}},
       {"le provider Hermes ACP signale une limite de quota", HermesState::quota_dialog}, 1},
      {{{"check", {{"stderr", "Error: RATE LIMIT exceeded"}, {"exit", 1}}}},
       {"le provider Hermes ACP signale une limite de quota", HermesState::quota_dialog}, 2},
      {{{"check", {{"stderr", "missing API key"}, {"exit", 1}}}}, generic, 2},
      {{{"check", {{"stderr", "approval needed before auth"}, {"exit", 1}}}},
       {"Hermes ACP attend ou refuse une permission", HermesState::approval_dialog}, 2},
      {{{"check", {{"stdout", "warming up\nHermes ACP check OK\n"}, {"exit", 1}}}}, generic, 2},
      {{{"check", {{"stdout", "Hermes ACP check failed\n"}}}},
       {"le contrôle officiel Hermes ACP n'est pas vert", HermesState::unknown}, 2},
  };
  // calls() accumulates over the loop, so each case compares only its growth: 5 recorded before
  // and 7 after means 2 starts.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // A script replaces the previous one whole. The cases that script only "check" rely on this:
    // the version falls back to the double's default reply, which passes.
    hermes.script(c.script);
    auto version = hermes_acp_check(double_settings());
    ASSERT_FALSE(version) << c.script.dump();
    EXPECT_EQ(version.error(), c.want) << c.script.dump();
    const auto calls = hermes.calls();
    EXPECT_EQ(calls.size() - seen, c.calls) << c.script.dump();
    seen = calls.size();
  }
  // Two accepted variations: a suffix after the audited version, and the marker on a second line.
  // The suffix is kept in the returned line.
  hermes.script({{"check", {{"stdout", "ok\nHermes ACP check OK\n"}}}, {"version", {{"stdout", "v0.20.0-beta\n"}}}});
  EXPECT_EQ(*hermes_acp_check(double_settings()), "v0.20.0-beta");
  // A binary that does not exist gives the "not detected" message, not the start failure text the
  // probe supplies.
  EXPECT_EQ(hermes_acp_check(HermesAcpSettings{"/nonexistent/hermes", {}, {}}).error(),
            (HermesFailure{std::string(kHermesNotDetected), HermesState::unknown}));
}

TEST(HermesAcpCheck, SlowProbeIsStoppedAtTheLimit) {
  HermesDouble hermes;
  // The hang has to outlast kHermesProbeLimit, so this test takes about 8 seconds. The grandchild
  // is there to see that the stop reaches further than the direct child.
  hermes.script({{"check", {{"grandchild", 43}, {"hang", 12}}}});
  auto version = hermes_acp_check(double_settings());
  EXPECT_EQ(version.error(),
            (HermesFailure{"sonde Hermes arrêtée au délai Corvane", HermesState::timeout}));
  // Looks at the whole process group, as a surviving grandchild would not show in the state of the
  // direct child.
  EXPECT_TRUE(testing::process_group_gone(hermes.calls().back()["pid"].get<long>()));
}

// Each case scripts a different `initialize` result and meets it with a freshly started agent.
TEST(HermesAcpHandshake, ResultChecksInOrder) {
  HermesDouble hermes;
  const Json info = {{"name", "hermes-agent"}, {"version", "0.20.0"}};
  struct Case {
    Json result;
    std::string failure;  // empty: success
  };
  // The second case has both a missing protocol version and a wrong name, and must report the
  // version, which pins the order of the checks. The last two succeed, one without
  // agentCapabilities and one with the text "yes" for loadSession.
  const std::vector<Case> cases = {
      {{{"protocolVersion", "1"}, {"agentInfo", info}}, "version ACP absente"},
      {{{"agentInfo", {{"name", "other"}}}}, "version ACP absente"},
      {{{"protocolVersion", 2}, {"agentInfo", info}}, "identité ou version Hermes ACP non auditée"},
      {{{"protocolVersion", 1}, {"agentInfo", {{"name", "hermes-agent"}, {"version", "0.20.1"}}}},
       "identité ou version Hermes ACP non auditée"},
      {{{"protocolVersion", 1}, {"agentInfo", {{"name", "Hermes-Agent"}, {"version", "0.20.0"}}}},
       "identité ou version Hermes ACP non auditée"},
      {{{"protocolVersion", 1}, {"agentInfo", info}}, ""},
      {{{"protocolVersion", 1}, {"agentInfo", info}, {"agentCapabilities", {{"loadSession", "yes"}}}},
       ""},
  };
  for (const auto& c : cases) {
    hermes.script({{"agent", {{"methods", {{"initialize", {{"result", c.result}}}}}}}});
    // Declared before the agent, so that reverse destruction releases the agent first and its
    // folder after it.
    auto workspace = acp_scoped_workspace("handshake");
    ASSERT_TRUE(workspace);
    auto agent = acp_agent_start(HermesDouble::bin(), std::nullopt, workspace->path());
    ASSERT_TRUE(agent);
    auto handshake = hermes_acp_initialize(*agent, Clock::now() + 10s);
    if (c.failure.empty()) {
      ASSERT_TRUE(handshake) << handshake.error().message;
      EXPECT_EQ(handshake->agent_name, "hermes-agent");
      EXPECT_EQ(handshake->protocol_version, 1u);
      // Covers both successful cases: an absent capability and a non-boolean one each read as
      // false.
      EXPECT_FALSE(handshake->load_session);
    } else {
      EXPECT_EQ(handshake.error(), (HermesFailure{c.failure, HermesState::unknown})) << c.result.dump();
    }
  }
}

// Follows an inspection from end to end and checks the report, the three starts and the cleanup.
TEST(HermesAcpInspect, SucceedsWithoutAskingAnythingAndLeavesNoWorkspace) {
  HermesDouble hermes;
  SecretsInEnvironment secrets;
  auto settings = double_settings("team-a");
  auto inspection = hermes_acp_inspect(settings);
  ASSERT_TRUE(inspection) << inspection.error().message;
  // Compared as text so that key order counts as well as values. cli_version is the full line
  // printed by the version probe, while agent_version comes from the handshake.
  EXPECT_EQ(hermes_acp_inspection_json(*inspection).dump(),
            R"({"schema":"corvane.hermes-acp.inspection.v1","cli_version":"Hermes Agent v0.20.0",)"
            R"("agent_name":"hermes-agent","agent_version":"0.20.0","profile":"team-a",)"
            R"("protocol_version":1,"audited_builtin_tool_count":29,"installed":true,)"
            R"("load_session":false,"model_called":false,"project_opened":false,)"
            R"("configured_mcp_started":false,"micro_task_recommended":false})");
  const auto calls = hermes.calls();
  // Version, check and agent, in that order; the last is the only one started in the workspace.
  ASSERT_EQ(calls.size(), 3u);
  const auto& agent = calls[2];
  // The same flags as the check, without `--check`, so what was checked is what runs.
  EXPECT_EQ(agent["argv"],
            Json::array({"--profile", "team-a", "--safe-mode", "--ignore-rules", "acp"}));
  for (const auto& name : kAgentVars) EXPECT_TRUE(agent["env"][name].is_null()) << name;
  EXPECT_EQ(agent["env"]["HERMES_ACP_SKIP_CONFIGURED_MCP"], "1");
  const std::filesystem::path cwd = agent["cwd"].get<std::string>();
  EXPECT_EQ(cwd.parent_path(), *user_private_temp_dir());
  EXPECT_TRUE(cwd.filename().string().starts_with(
      "corvane-hermes-acp-" + std::to_string(::getpid()) + "-inspect-"));
  // Both session requests have a method beginning with "session/", so its absence shows that the
  // exchange ended at the handshake.
  EXPECT_EQ(hermes.input().find("session/"), std::string::npos);
  EXPECT_EQ(leftover_workspaces("inspect"), 0u);
}

TEST(HermesAcpInspect, EveryFailureLeavesNoWorkspace) {
  HermesDouble hermes;
  // The cases break the inspection at different points: a wrong identity, an exit during the
  // request, an invalid frame, an error reply, and a version refused before a workspace is even
  // created.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"agent",
         {{"methods",
           {{"initialize",
             {{"result",
               {{"protocolVersion", 1},
                {"agentInfo", {{"name", "hermes-agent"}, {"version", "0.21.0"}}}}}}}}}}}},
       "identité ou version Hermes ACP non auditée"},
      // Ends once the request is in: an agent gone before it would make the
      // write itself fail, at the machine's pace.
      {{{"agent", {{"methods", {{"initialize", {{"exit", 3}}}}}}}}, "canal ACP fermé avant la réponse"},
      {{{"agent", {{"start", Json::array({"not json\n"})}}}}, "trame ACP invalide"},
      {{{"agent", {{"methods", {{"initialize", {{"error", {{"message", "login required"}}}}}}}}}},
       "Hermes ACP nécessite une authentification ou un modèle configuré"},
      {{{"version", {{"stdout", "v0.19.9\n"}}}}, "version Hermes ACP non auditée ; attendu v0.20.0"},
  };
  for (const auto& [script, message] : cases) {
    hermes.script(script);
    auto inspection = hermes_acp_inspect(double_settings());
    ASSERT_FALSE(inspection);
    EXPECT_EQ(inspection.error().message, message) << script.dump();
    // Checked straight after the failed call returns, so cleanup must already be complete by then.
    EXPECT_EQ(leftover_workspaces("inspect"), 0u) << script.dump();
  }
}

TEST(HermesAcpSettings, ReadFromTheEnvironment) {
  // Unset for the whole test, so that the default "hermes" expected below does not depend on the
  // machine.
  ScopedEnv bin("CORVANE_HERMES_BIN", std::nullopt);
  struct Case {
    std::optional<std::string> profile_env;
    std::optional<std::string> profile;
  };
  // The last two are absent for different reasons: "caf\xC3\xA9" is valid UTF-8 but holds a letter
  // outside the allowed set, while "bad\xFF" is dropped earlier, when the variable is read. The 70
  // letters are cut to 64 and then accepted.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"  work-1_b  ", "work-1_b"},
      {"two words", std::nullopt},
      {"", std::nullopt},
      {std::string(70, 'p'), std::string(64, 'p')},
      {"ok\nsecond", "ok"},
      {"caf\xC3\xA9", std::nullopt},
      {"bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("CORVANE_HERMES_PROFILE", c.profile_env);
    EXPECT_EQ(hermes_acp_settings().profile, c.profile) << c.profile_env.value_or("<unset>");
  }
  ScopedEnv model("CORVANE_HERMES_ACP_MODEL", "  qwen3:8b \nignored");
  auto settings = hermes_acp_settings();
  EXPECT_EQ(settings.bin, "hermes");
  EXPECT_EQ(settings.model, "qwen3:8b");
  // Asking for no model, or for blanks, clears the one read from the environment and does not fall
  // back to it.
  EXPECT_FALSE(hermes_acp_with_model(settings, std::nullopt).model);
  EXPECT_FALSE(hermes_acp_with_model(settings, "   ").model);
  // An overlong model is cut to 200, not refused.
  EXPECT_EQ(hermes_acp_with_model(settings, std::string(250, 'm')).model, std::string(200, 'm'));
  ScopedEnv blank_model("CORVANE_HERMES_ACP_MODEL", " \t ");
  EXPECT_FALSE(hermes_acp_settings().model);
}

}  // namespace
}  // namespace corvane
