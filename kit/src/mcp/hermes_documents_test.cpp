/*
 * Checks both Hermes documents against a scripted double of the agent and against a path where no
 * command exists. The cache test moves the cache clock by hand and counts the agent starts that
 * the double recorded, which tells a rebuilt document from a served one. Failure cases check that
 * a document still comes back, with the problem in its fields.
 */
#include "mcp/hermes_documents.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "document_support_test.hpp"
#include "hermes_double.hpp"
#include "mcp/cache_clock.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::HermesDouble;
using testing::keys_of;
using testing::ScopedEnv;
using testing::TempDir;

TEST(McpHermesStatusDocument, NotDetected) {
  TempDir home;
  // The path lies in a fresh temporary folder, so nothing is found there. The exact text below
  // also pins that `version` and `detail` are left out.
  ScopedEnv bin("CORVANE_HERMES_BIN", (home / "no-hermes").string());
  EXPECT_EQ(json_compact(mcp_hermes_status_document(home.path())),
            R"({"api_paid_possible":false,"construction":false,"consultation":false,"installed":false,)"
            R"("model_called":false,"provider_scope":"local_custom_loopback_only","raw_config_included":false,)"
            R"("schema":"corvane.mcp.hermes-status.v0","status":"not_detected"})");
}

TEST(McpHermesStatusDocument, AuditOutcomes) {
  TempDir home;
  HermesDouble hermes;
  // Without a script the double reports v0.20.0, the version that the audit accepts.
  const Json ready = mcp_hermes_status_document(home.path());
  testing::expect_sorted_keys(ready);
  // Eight fixed fields plus version, status and detail.
  EXPECT_EQ(ready.size(), 11u);
  EXPECT_EQ(ready["installed"], true);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["consultation"], true);
  EXPECT_EQ(ready["construction"], false);
  EXPECT_EQ(ready["version"], "Hermes Agent v0.20.0");
  const std::string detail = ready["detail"];
  // The text must begin with the name once, which shows that the doubled name was shortened.
  EXPECT_TRUE(detail.starts_with("Hermes Agent v0.20.0 détecté")) << detail;

  hermes.script({{"version", {{"stdout", "Hermes Agent v0.19.0\n"}}}});
  const Json other = mcp_hermes_status_document(home.path());
  // The command was found, so a version that the audit does not accept clears `consultation` but
  // not `installed`.
  EXPECT_EQ(other["installed"], true);
  EXPECT_EQ(other["status"], "unknown");
  EXPECT_EQ(other["consultation"], false);
  EXPECT_EQ(other["detail"], "version Hermes non auditée (Hermes Agent v0.19.0) ; version attendue v0.20.0");

  // Detection fails: no version, the failure's text.
  hermes.script({{"version", {{"stdout", ""}}}});
  const Json unreadable = mcp_hermes_status_document(home.path());
  // Empty version output counts as a detection error and not as an absent command, hence a detail
  // but no version.
  EXPECT_EQ(unreadable["installed"], false);
  EXPECT_TRUE(unreadable.contains("detail"));
  EXPECT_FALSE(unreadable.contains("version"));
}

// The cache outlives a single test, so the clock is pinned before each one and the override is
// dropped afterwards.
class McpHermesAcpCache : public ::testing::Test {
 protected:
  void SetUp() override { at(0s); }
  void TearDown() override { mcp_set_cache_clock_for_tests(std::nullopt); }
  void at(std::chrono::nanoseconds since) { mcp_set_cache_clock_for_tests(start + since); }
  std::size_t agent_starts() const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1, so calls in other modes do not count as starts.
    for (const Json& call : hermes.calls()) n += call["mode"] == "agent";
    return n;
  }

  // Far from the real clock, so no earlier entry is fresh.
  const McpCacheInstant start = McpCacheInstant(std::chrono::hours(24 * 365 * 50));
  HermesDouble hermes;
};

TEST_F(McpHermesAcpCache, OneInspectionPerThirtySeconds) {
  const Json first = mcp_hermes_acp_status_cached();
  testing::expect_sorted_keys(first);
  // Twenty keys is the shape of a success; a failure has 16.
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(first["status"], "ready");
  EXPECT_EQ(first["consultation"], true);
  EXPECT_EQ(first["audited_builtin_tool_count"], 29);
  const std::string detail = first["detail"];
  EXPECT_NE(detail.find(" prêt via ACP v"), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with(" ; 29 outils de contexte ; aucun modèle appelé")) << detail;
  EXPECT_EQ(agent_starts(), 1u);

  at(10s);
  EXPECT_EQ(mcp_hermes_acp_status_cached(), first);
  EXPECT_EQ(agent_starts(), 1u);
  // One millisecond below the limit, so the entry is still served.
  at(29s + 999ms);
  (void)mcp_hermes_acp_status_cached();
  EXPECT_EQ(agent_starts(), 1u);
  // Concurrent callers wait for the one inspection under way.
  at(60s);
  std::thread other([] { (void)mcp_hermes_acp_status_cached(); });
  (void)mcp_hermes_acp_status_cached();
  other.join();
  // The entry was 60 s old. Whichever caller takes the lock first rebuilds it, and the other then
  // finds an entry of age zero, so two calls add one start.
  EXPECT_EQ(agent_starts(), 2u);
  // The last build was stamped at 60 s, so its age is now exactly the limit.
  at(90s);
  (void)mcp_hermes_acp_status_cached();
  EXPECT_EQ(agent_starts(), 3u);  // 30 s old is stale
}

TEST(McpHermesAcpStatusDocument, FailuresShowAsData) {
  TempDir home;
  {
    // The inner block ends this override before the double is created, so the second half does not
    // run against the absent path.
    ScopedEnv bin("CORVANE_HERMES_BIN", (home / "no-hermes").string());
    const Json missing = mcp_hermes_acp_status_document();
    EXPECT_EQ(missing.size(), 16u);
    EXPECT_EQ(missing["installed"], false);
    EXPECT_EQ(missing["status"], "not_detected");
    EXPECT_EQ(missing["detail"], "Hermes Agent non détecté ; commande hermes absente");
    EXPECT_FALSE(missing.contains("cli_version"));
  }
  HermesDouble hermes;
  hermes.script({{"check", {{"stdout", "refusé\n"}}}});
  const Json refused = mcp_hermes_acp_status_document();
  // The agent answered, so its refusal lacks the wording for an absent command and `installed`
  // stays true.
  EXPECT_EQ(refused["installed"], true);
  EXPECT_NE(refused["status"], "ready");
  EXPECT_EQ(refused["consultation"], false);
  // The policy is set before the inspection, so a failure carries it too.
  EXPECT_EQ(keys_of(refused["routing_policy"]),
            (std::vector<std::string>{"acp_requires_explicit_opt_in", "micro_task_default", "project_construction"}));
}

}  // namespace
}  // namespace corvane
