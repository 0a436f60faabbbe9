/*
 * Checks the error and trace documents, and the text bounding they share a folder with. Some tests
 * write journal files into a temporary home and read them back through the public builders; others
 * hand ready-made traces to the `_from` builder, so the counting is tested without a journal. The
 * helpers below fix time stamps, ids and statuses so that the expected order and counts are exact.
 */
#include "mcp/journal_documents.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "document_support_test.hpp"
#include "mcp/conventions.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_sorted_keys;
using testing::keys_of;
using testing::TempDir;

// Overwrites the time stamp and id that a new event comes with, because these two values decide
// the order in the document.
DiagnosticEvent event(std::string component, std::string level, std::uint64_t at, std::string id) {
  DiagnosticEvent e = diag_event_new(component, level, "some_code", "m");
  e.timestamp = at;
  e.event_id = std::move(id);
  return e;
}

// Writes the journal lines directly, so a test can choose which generation's file an event lands
// in. Earlier content is read back and kept, which lets one test append to the same file twice.
void append(const fs::path& file, const std::vector<DiagnosticEvent>& events) {
  fs::create_directories(file.parent_path());
  std::string text = fs::exists(file) ? testing::read_text(file) : "";
  for (const auto& e : events) text += diag_event_line(e);
  testing::write_text(file, text);
}

std::vector<std::string> ids(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc["errors"]) out.push_back(e["event_id"].get<std::string>());
  return out;
}

TEST(McpConventions, BoundedTextRedactsThenCutsByCharacters) {
  // The limit counts characters, not bytes: "été!" is four characters in six bytes, so a limit of
  // 3 drops just the "!".
  EXPECT_EQ(mcp_bounded_text("été!", 3), "été");
  EXPECT_EQ(mcp_bounded_text("écrire à a.b@example.com", 120), "écrire à <email>");
  EXPECT_EQ(mcp_bounded_text("token=abc123 reste", 120).find("abc123"), std::string::npos);
  EXPECT_EQ(mcp_bounded_text(std::string(200, 'x'), 120), std::string(120, 'x'));
}

TEST(McpErrorsDocument, WithoutJournal) {
  TempDir home;
  // A home without a journal gives a complete, empty document instead of an error. Comparing the
  // whole text also pins the key order.
  EXPECT_EQ(json_compact(mcp_errors_document(home.path(), 20, std::nullopt)),
            R"({"count":0,"errors":[],"messages_sanitized":true,"personal_paths_included":false,)"
            R"("raw_content_included":false,"schema":"corvane.mcp.errors.v1"})");
}

TEST(McpErrorsDocument, BothGenerationsNewestFirstThenFilteredAndBounded) {
  TempDir home;
  append(diag_older_file(home.path()), {event("plan", "error", 300, "e1"), event("plan", "error", 100, "e2"),
                                        event("plan", "warning", 400, "e3")});
  append(diag_current_file(home.path()),
         {event("plan", "error", 200, "e4"), event("Plan", "error", 200, "e9"), event("mission", "error", 50, "e5"),
          event("plan", "info", 500, "e6")});

  const Json all = mcp_errors_document(home.path(), 20, std::nullopt);
  expect_sorted_keys(all);
  // By time: e1 (300), then e9 and e4 (both 200, the higher id first), e2 (100) and e5 (50). The
  // order mixes both files, and e6 (500) and e3 (400) are missing despite being newest because
  // they are not errors.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"e1", "e9", "e4", "e2", "e5"}));
  EXPECT_EQ(all["count"], 5);
  const Json& first = all["errors"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"agent", "code", "component", "deadline_at", "event_id",
                                                      "level", "message", "personal_paths_stored", "project_id",
                                                      "raw_content_stored", "retryable", "run_id", "schema", "state",
                                                      "task_id", "terminal", "timestamp"}));
  // An event without a run keeps the key with a null value, so readers find the same keys in it.
  EXPECT_TRUE(first["run_id"].is_null());

  // Byte-exact component: neither "Plan" nor "mission" is "plan".
  EXPECT_EQ(ids(mcp_errors_document(home.path(), 20, "plan")), (std::vector<std::string>{"e1", "e4", "e2"}));
  EXPECT_EQ(ids(mcp_errors_document(home.path(), 20, "Plan")), (std::vector<std::string>{"e9"}));

  // A maximum of 0 counts as 1, one above 200 as 200.
  EXPECT_EQ(ids(mcp_errors_document(home.path(), 0, std::nullopt)), (std::vector<std::string>{"e1"}));
  std::vector<DiagnosticEvent> many;
  // These run from b000 at 1000 to b229 at 1229, all newer than the five errors above. Of the 235
  // errors now in the journal, the 200 kept are therefore b229 down to b030.
  for (int i = 0; i < 230; ++i) many.push_back(event("bulk", "error", 1000 + i, fmt::format("b{:03}", i)));
  append(diag_current_file(home.path()), many);
  const Json bounded = mcp_errors_document(home.path(), 500, std::nullopt);
  EXPECT_EQ(bounded["count"], 200);
  EXPECT_EQ(bounded["errors"].size(), 200u);
  EXPECT_EQ(bounded["errors"][0]["event_id"], "b229");
}

DiagnosticTrace trace(std::string id, std::string status) {
  DiagnosticTrace t;
  t.trace_id = std::move(id);
  t.status = std::move(status);
  t.steps.push_back({"start", "Départ", "completed", "mission_started", 10, std::nullopt});
  return t;
}

TEST(McpTracesDocument, CountsByExactStatus) {
  // Only "failed" and "stopped" make up the stopped count of 2. The variants with a capital letter
  // or a trailing space, and "running", add to the total alone.
  const Json doc = mcp_traces_document_from({trace("a", "failed"), trace("b", "stopped"), trace("c", "waiting_human"),
                                             trace("d", "Stopped"), trace("e", "stopped "), trace("f", "running")});
  expect_sorted_keys(doc);
  EXPECT_EQ(doc["count"], 6);
  EXPECT_EQ(doc["stopped_count"], 2);
  EXPECT_EQ(doc["waiting_human_count"], 1);
  EXPECT_EQ(doc["traces"][3]["trace_id"], "d");
  // A trace without a receipt leaves this key out altogether, unlike the null used for an event's
  // missing run.
  EXPECT_FALSE(doc["traces"][0].contains("terminal_receipt"));

  const Json three = mcp_traces_document_from({trace("a", "failed"), trace("b", "stopped"), trace("c", "waiting_human")});
  EXPECT_EQ(three["count"], 3);
  EXPECT_EQ(three["stopped_count"], 2);
  EXPECT_EQ(three["waiting_human_count"], 1);
}

TEST(McpTracesDocument, FromTheJournal) {
  TempDir home;
  EXPECT_EQ(json_compact(mcp_traces_document(home.path(), 20)),
            R"({"analysis":"deterministic_first_missing_stage","count":0,"personal_paths_included":false,)"
            R"("raw_content_included":false,"schema":"corvane.mcp.traces.v1","stopped_count":0,"traces":[],)"
            R"("waiting_human_count":0})");

  auto failed = diag_event_new("mission", "error", "mission_failed", "échec");
  failed = diag_event_with_run_id(std::move(failed), "run-1");
  failed.terminal = true;
  ASSERT_TRUE(diag_append_event(home.path(), failed));
  const Json doc = mcp_traces_document(home.path(), 20);
  expect_sorted_keys(doc);
  ASSERT_EQ(doc["count"], 1);
  EXPECT_EQ(doc["traces"][0]["trace_id"], "run-1");
  // The status comes from the trace rebuild, so the expected count is derived from it: 1 for
  // "failed", 0 otherwise.
  EXPECT_EQ(doc["stopped_count"], doc["traces"][0]["status"] == "failed" ? 1 : 0);
}

}  // namespace
}  // namespace corvane
