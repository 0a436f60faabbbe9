/*
 * Checks the incidents document with each source alone and with several mixed. Most cases pass
 * hand-made rows, counts and sessions straight to the function that merges them, which lets them
 * pin the order, the counts and the cut without files. Two go through a temporary home: one with
 * nothing in it, and one with an event written to the journal.
 */
#include "mcp/incidents_document.hpp"

#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "document_support_test.hpp"
#include "fixture_test.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

using testing::keys_of;
using testing::TempDir;

// A journal row reduced to the fields that steer order and counting; code and source are the same
// for every row.
Json journal_incident(std::string id, std::string severity, std::uint64_t detected_at, std::string status = "open") {
  return json_sorted_keys(Json{{"incident_id", id},     {"severity", severity}, {"status", status},
                               {"detected_at", detected_at}, {"code", "agent_failed"},
                               {"source", "diagnostic_event"}});
}

Json sessions_with(Json entries) {
  // Items in braces are evaluated from left to right, so the size is read before `entries` is
  // moved from.
  return Json{{"available", true}, {"count", entries.size()}, {"sessions", std::move(entries)}};
}

TEST(McpIncidentsDocument, EmptySourcesGiveAnEmptyList) {
  TempDir home;
  const Json doc = mcp_incidents_document(home.path(), sessions_with(Json::array()), 30, true);
  testing::expect_sorted_keys(doc);
  EXPECT_EQ(json_compact(doc),
            R"({"analysis":"deterministic_rules_only","critical_count":0,"incidents":[],"include_resolved":true,)"
            R"("open_count":0,"personal_paths_included":false,"raw_content_included":false,"read_only":true,)"
            R"("returned_count":0,"schema":"corvane.mcp.incidents.v1","stale_run_count":0,"total_count":0})");
}

TEST(McpIncidentsDocument, PersistenceAndSessionIncidents) {
  // Every counter is above zero, so each of the five kinds gives its row. Only the plan count is
  // 2, to show the number in the text.
  PersistenceCounts counts;
  counts.unreadable_plan_states = 2;
  counts.unreadable_project_profiles = 1;
  counts.unreadable_pilot_receipts = 1;
  counts.unreadable_journeys = 1;
  counts.unreadable_continuity_states = 1;
  const Json sessions = sessions_with(Json::array({
      Json{{"provider", "fable"}, {"state", "quota_dialog"}, {"project_id", "demo"}},  // no session_ref
      Json{{"provider", "codex"}, {"session_ref", "session-00000000000000aa"}},        // no state: unknown
      Json{{"provider", ""}, {"state", "authentication"}},                             // no provider: none
      Json{{"provider", "kimi"}, {"state", "ready"}},                                  // not advised
  }));
  const Json doc = mcp_incidents_document_from({}, counts, sessions, 30, false);
  const Json& list = doc["incidents"];
  // Five rows for state files and two for sessions; the entry with an empty provider and the one
  // in state "ready" give none.
  ASSERT_EQ(list.size(), 7u);
  // The error session first, then the open warnings by id.
  EXPECT_EQ(list[0]["incident_id"], "incident-session-unknown-quota_dialog");
  EXPECT_EQ(list[0]["code"], "session_quota_dialog");
  EXPECT_EQ(list[0]["severity"], "error");
  EXPECT_EQ(list[0]["retryable"], true);
  EXPECT_EQ(list[0]["project_id"], "demo");
  // Eight common fields plus eight that a session row adds.
  EXPECT_EQ(list[0].size(), 16u);
  std::vector<std::string> ids;
  for (std::size_t i = 1; i < list.size(); ++i) ids.push_back(list[i]["incident_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"incident-continuity_state_unreadable", "incident-journey_state_unreadable",
                                           "incident-pilot_receipt_unreadable", "incident-plan_state_unreadable",
                                           "incident-project_profile_unreadable",
                                           "incident-session-00000000000000aa-unknown"}));
  // Position 4 follows from the order checked above: the error session, then continuity, journey,
  // receipt and plan.
  const Json& plan = list[4];
  EXPECT_EQ(plan["likely_cause"], "2 état(s) de plan ne correspondent pas au schéma courant.");
  // Thirteen keys: unlike a session row, this one has no session reference, provider or project.
  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"code", "component", "confidence", "incident_id", "likely_cause",
                                                     "next_check", "personal_paths_stored", "raw_content_stored",
                                                     "retryable", "schema", "severity", "source", "status"}));
  // The codex session names no project, and the row shows that as null instead of dropping the
  // key.
  EXPECT_TRUE(list[6]["project_id"].is_null());
  EXPECT_EQ(list[6]["severity"], "warning");

  // An unavailable tmux gives its one incident, whatever the list holds.
  Json down = sessions;
  // The copy still lists four sessions, so a single incident proves that the list is not read.
  down["available"] = false;
  const Json one = mcp_incidents_document_from({}, PersistenceCounts{}, down, 30, false);
  ASSERT_EQ(one["total_count"], 1);
  EXPECT_EQ(one["incidents"][0]["incident_id"], "incident-session-inspection-unavailable");
  EXPECT_TRUE(one["incidents"][0]["session_ref"].is_null());
}

TEST(McpIncidentsDocument, OrderCountsAndCut) {
  const Json sessions = sessions_with(Json::array({Json{{"provider", "fable"}, {"state", "authentication"}}}));
  // "i-old" is critical and has the latest time but is resolved, so it must come after even the
  // open warnings. "i-crit" has the earliest time, so its first place comes from its severity.
  std::vector<Json> journal = {journal_incident("i-warn", "warning", 500),
                               journal_incident("i-crit", "critical", 100),
                               journal_incident("i-old", "critical", 900, "resolved")};
  PersistenceCounts counts;
  counts.unreadable_plan_states = 1;
  const Json doc = mcp_incidents_document_from(journal, counts, sessions, 30, true);
  std::vector<std::string> ids;
  for (const Json& i : doc["incidents"]) ids.push_back(i["incident_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"i-crit", "incident-session-unknown-authentication", "i-warn",
                                           "incident-plan_state_unreadable", "i-old"}));
  // Four of the five rows are open. Two are critical, but the resolved one does not count.
  EXPECT_EQ(doc["open_count"], 4);
  EXPECT_EQ(doc["critical_count"], 1);

  std::vector<Json> many;
  // Two digits keep the text order of the ids equal to their number order. Severity and time are
  // the same throughout, so "i-39" sorts last and falls beyond the cut at 30.
  for (int i = 0; i < 40; ++i) many.push_back(journal_incident(fmt::format("i-{:02}", i), "error", 10));
  many[39]["code"] = "deadline_expired_without_terminal";
  const Json cut = mcp_incidents_document_from(many, {}, sessions_with(Json::array()), 30, false);
  EXPECT_EQ(cut["total_count"], 40);
  EXPECT_EQ(cut["returned_count"], 30);
  EXPECT_EQ(cut["open_count"], 40);
  EXPECT_EQ(cut["stale_run_count"], 1);  // counted although cut off
  // A maximum of 0 is raised to 1, so a list that has rows never comes back empty.
  EXPECT_EQ(mcp_incidents_document_from(many, {}, sessions_with(Json::array()), 0, false)["returned_count"], 1);
}

TEST(McpIncidentsDocument, JournalIncidentsCarryTheirSource) {
  TempDir home;
  const auto now = unix_now_secs();
  DiagnosticEvent e = diag_event_with_run_id(diag_event_new("mission", "error", "agent_failed", "m"), "r-1");
  // Ten seconds back keeps the event recent without placing it in the future.
  e.timestamp = now - 10;
  ASSERT_TRUE(diag_append_event(home.path(), std::move(e)));
  const Json doc = mcp_incidents_document(home.path(), sessions_with(Json::array()), 30, false);
  // Asks for at least one incident, so the test does not depend on how many the journal derives
  // from the event.
  ASSERT_GE(doc["total_count"], 1);
  EXPECT_EQ(doc["incidents"][0]["source"], "diagnostic_event");
  // The run id shows that the row comes from the event written above.
  EXPECT_EQ(doc["incidents"][0]["run_id"], "r-1");
  testing::expect_sorted_keys(doc);
}

}  // namespace
}  // namespace corvane
