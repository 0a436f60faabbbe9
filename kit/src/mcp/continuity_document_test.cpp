/*
 * Checks the continuity document at three levels: the rows and counters built from records saved
 * in a temporary home, the JSON form of a single profile, and the recommendation drawn from live
 * panes in a private tmux. The row tests fix the time at kNow so that retry windows can be tested
 * to the second. The tmux test adds panes step by step and asks again after each change.
 */
#include "mcp/continuity_document.hpp"

#include <gtest/gtest.h>

#include "continuity/operations.hpp"
#include "document_support_test.hpp"
#include "fixture_test.hpp"
#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::keys_of;
using testing::TempDir;
using testing::write_text;

constexpr std::uint64_t kNow = 1'000'000;

// The budget is fixed at 3 retries, so a count of 3 means it is spent.
ContinuityState waiting(std::string id, std::uint32_t retries, std::uint64_t next, std::string reason) {
  ContinuityState s = testing::continuity(std::move(id), ContinuityStatus::WaitingResources);
  s.retry_count = retries;
  s.max_retries = 3;
  s.next_retry_at = next;
  s.last_reason = std::move(reason);
  return s;
}

const Json& row_of(const Json& doc, std::string_view run_id) {
  for (const Json& row : doc["runs"]) {
    if (row["run_id"] == run_id) return row;
  }
  // Static because the function returns a reference, which must outlive the call even when no row
  // matches.
  static const Json none;
  ADD_FAILURE() << "no row " << run_id;
  return none;
}

// Each record differs from "open" in one respect that matters to the retry window: due time,
// budget, reason or status. The row checks below then show which of them closes it.
TEST(McpContinuityDocument, RowsWindowsAndPlanProgress) {
  TempDir home;
  // Due exactly now, which counts as open; "later" is one second further on and stays closed.
  testing::save_continuity(home.path(), waiting("open", 1, kNow, "quota_exhausted"));
  testing::save_continuity(home.path(), waiting("later", 1, kNow + 1, "quota_exhausted"));
  testing::save_continuity(home.path(), waiting("spent", 3, kNow, "quota_exhausted"));
  // Due and within budget, but its reason does not allow an automatic resume.
  testing::save_continuity(home.path(), waiting("refused", 1, kNow, "human_cancelled"));
  testing::save_continuity(home.path(), testing::continuity("built", ContinuityStatus::Building));
  testing::save_continuity(home.path(), testing::continuity("stopped", ContinuityStatus::Blocked));
  // An older writer's singular spelling still counts as waiting.
  std::string singular = continuity_to_text(waiting("singular", 0, kNow, "quota_exhausted"));
  // The text is edited by hand because the writer only produces the plural here. The 17 is the
  // length of "waiting_resources".
  singular.replace(singular.find("waiting_resources"), 17, "waiting_resource");
  write_text(continuity_state_path(home.path(), "singular"), singular);
  using S = PlanTaskState;
  // Five tasks, two of them succeeded. The vendors contain a repeat, an empty name and one with
  // blanks, to exercise the cleaning of the ids.
  testing::save_plan(home.path(), testing::plan_state("open", 10,
                                                      {{S::Succeeded, "p2"}, {S::Succeeded, "p1"}, {S::Failed, "p2"},
                                                       {S::Pending, ""}, {S::Pending, " p1 "}}));

  const Json doc = mcp_continuity_document_at(home.path(), 20, kNow);
  testing::expect_sorted_keys(doc);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"count", "execution_policy", "pending_count",
                                                    "personal_paths_included", "plan_paths_included",
                                                    "raw_content_included", "read_only", "runs", "schema",
                                                    "tmux_targets_included"}));
  EXPECT_EQ(doc["count"], 7);
  // Five waiting records, the singular spelling included, plus "built" make 6; "stopped" is
  // blocked and is the only one of the 7 left out.
  EXPECT_EQ(doc["pending_count"], 6);
  const Json& open = row_of(doc, "open");
  EXPECT_EQ(keys_of(open), (std::vector<std::string>{"completed_tasks", "continuation_recommendation",
                                                     "execution_policy_sha256", "execution_profile_ids",
                                                     "human_go_recorded", "journey_id", "last_reason", "max_retries",
                                                     "next_retry_at", "project_id", "required_agents", "retry_count",
                                                     "retry_window_open", "run_id", "status", "total_tasks"}));
  EXPECT_EQ(open["retry_window_open"], true);
  EXPECT_EQ(open["completed_tasks"], 2);
  EXPECT_EQ(open["total_tasks"], 5);
  EXPECT_EQ(open["execution_profile_ids"], (Json{"p1", "p2"}));
  EXPECT_TRUE(open["continuation_recommendation"].is_null());  // no such project
  EXPECT_EQ(row_of(doc, "later")["retry_window_open"], false);
  EXPECT_EQ(row_of(doc, "spent")["retry_window_open"], false);
  EXPECT_EQ(row_of(doc, "refused")["retry_window_open"], false);
  EXPECT_EQ(row_of(doc, "built")["retry_window_open"], false);
  EXPECT_EQ(row_of(doc, "built")["total_tasks"], 0);
  EXPECT_EQ(row_of(doc, "built")["execution_profile_ids"], Json::array());
  EXPECT_EQ(row_of(doc, "singular")["retry_window_open"], true);

  const Json& policy = doc["execution_policy"];
  EXPECT_EQ(policy["schema"], "corvane.execution-policy.v1");  // the default when no file exists
  // Eleven keys mark the valid form of the section; the error form has two.
  EXPECT_EQ(policy.size(), 11u);
  EXPECT_EQ(mcp_continuity_document_at(home.path(), 0, kNow)["runs"], Json::array());
}

// A broken policy file must not cost the reader the runs: the error sits in its own section, and
// the row keeps all 16 keys with a null recommendation.
TEST(McpContinuityDocument, UnreadablePolicyIsData) {
  TempDir home;
  testing::save_continuity(home.path(), testing::continuity("r1", ContinuityStatus::Building));
  write_text(home / "execution-policy.json", "{pas du json");
  const Json doc = mcp_continuity_document(home.path(), 20);
  EXPECT_EQ(json_compact(doc["execution_policy"]),
            R"({"error":"politique d'exécution illisible","schema":"corvane.execution-policy.invalid"})");
  ASSERT_EQ(doc["runs"].size(), 1u);
  EXPECT_TRUE(doc["runs"][0]["continuation_recommendation"].is_null());
  EXPECT_EQ(doc["runs"][0].size(), 16u);
}

// Unset model and mode ids become null, while the other empty identifiers stay empty strings. The
// blank inside "fa ble" is dropped from the identifier.
TEST(McpExecutionProfileView, NullModelAndMode) {
  ExecutionProfile p;
  p.agent_id = "fa ble";
  p.quota_state = QuotaState::Critical;
  EXPECT_EQ(json_compact(mcp_execution_profile_view(p)),
            R"({"agent_id":"fable","client_id":"","effort":"unknown","mode_id":null,"model_id":null,)"
            R"("provider_id":"","quota_state":"critical","source":""})");
}

// The panes pile up in one tmux server, so each expectation covers all those started so far. Every
// step adds a pane that should either take over as current or be ignored for one particular
// reason.
TEST(McpContinuationRecommendation, HeaviestQuotaPressureInsideTheProject) {
  testing::PrivateTmux tmux;
  TempDir home;
  const auto project = tmux.make_folder("proj");
  const auto outside = tmux.make_folder("elsewhere");
  testing::save_project(home.path(), "demo", project);
  const ContinuityState state = testing::continuity("r1", ContinuityStatus::WaitingResources, 200, "demo", {"fable"});

  // Each double reads its script once at start: one quota screen per pane.
  auto client = [&](const std::string& session, const fs::path& folder, const std::string& quota) {
    tmux.script("claude", "screen q\n\u276f \n" + quota + "\nend\nstart q\n");
    const auto pane = tmux.start_client(session, "claude", folder);
    // The wait ensures that the script has been read before the next call replaces it, and that
    // the quota is on screen before the pane is probed.
    tmux.wait_for(pane, quota);
    return pane;
  };
  auto worker = [&](const std::string& session, const fs::path& folder, const std::string& quota) {
    const auto pane = client(session, folder, quota);
    // This mark is the only difference from a plain client, and without it the pane is not a
    // candidate.
    EXPECT_TRUE(set_pane_worker_profile(pane, "fable"));
    return pane;
  };
  // Only healthy panes: nothing.
  worker("a-healthy", project, "quota: 80% left");
  EXPECT_FALSE(mcp_continuation_recommendation(home.path(), state, execution_policy_default()));

  // Becomes current with pressure 2; the healthy pane has pressure 0 and cannot be chosen as
  // current.
  worker("b-critical", project, "quota: 5% left");
  // Exhausted, listed later, but outside the project: never a candidate.
  worker("c-outside", outside, "quota: 0% left");
  auto rec = mcp_continuation_recommendation(home.path(), state, execution_policy_default());
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["current"]["quota_state"], "critical");

  // Pressure 3 replaces the critical pane as current.
  worker("d-exhausted", project, "quota: 0% left");
  // Not a managed worker: not a candidate although exhausted and inside.
  client("e-plain", project, "quota: 0% left");
  rec = mcp_continuation_recommendation(home.path(), state, execution_policy_default());
  ASSERT_TRUE(rec);
  testing::expect_sorted_keys(*rec);
  EXPECT_EQ(keys_of(*rec), (std::vector<std::string>{"action", "current", "executable_now",
                                                     "raw_terminal_content_included", "reason",
                                                     "requires_human_or_adapter_confirmation", "target"}));
  EXPECT_EQ((*rec)["current"]["quota_state"], "exhausted");
  EXPECT_EQ((*rec)["current"]["agent_id"], "fable");

  // An agent the run does not name is never a candidate.
  ContinuityState codex_only = state;
  codex_only.required_agents = {"codex"};
  EXPECT_FALSE(mcp_continuation_recommendation(home.path(), codex_only, execution_policy_default()));
  // Through the document: the row carries it.
  testing::save_continuity(home.path(), state);
  // The home has no policy file, so the document loads the default and must reach the same
  // recommendation as the direct call above.
  EXPECT_EQ(mcp_continuity_document(home.path(), 20)["runs"][0]["continuation_recommendation"], *rec);
}

}  // namespace
}  // namespace corvane
