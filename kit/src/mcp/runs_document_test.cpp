/*
 * Each test fills a temporary home through the shared testing helpers, builds the runs document or
 * one of its parts, and compares the JSON. Together they pin the newest-first order, the cut to
 * the maximum, the reductions of a journey row, and which work plan files are picked by name, size
 * and kind. File times are set by hand after writing, so the expected order never depends on how
 * fast the files were written. The last test watches the oldest files to prove that the cut comes
 * before any binding is read.
 */
#include "mcp/runs_document.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "document_support_test.hpp"
#include "fixture_test.hpp"
#include "platform/clock.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::keys_of;
using testing::TempDir;
using testing::write_text;

// Call this after the file's last write, since a later write would replace the time. The
// conversion is needed because `last_write_time` takes a time of the file clock, whose epoch need
// not be the Unix one.
void set_mtime(const fs::path& path, std::uint64_t unix_secs) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// A valid binding of exactly 65,536 bytes.
std::string binding_padded() {
  std::string text = testing::binding_text('e');
  // The pad goes in before the closing brace, so the text stays one JSON object. Its fixed parts
  // take 9 bytes: 8 for the comma, the key, the colon and the opening quote, 1 for the closing
  // quote. A binding of 500 bytes would get 65,027 x's: 500 + 9 + 65,027 = 65,536.
  text.insert(text.size() - 1, R"(,"pad":")" + std::string(65'536 - text.size() - 9, 'x') + "\"");
  EXPECT_EQ(text.size(), 65'536u);
  return text;
}

TEST(McpRunsDocument, EmptyHome) {
  TempDir home;
  const Json doc = mcp_runs_document(home.path(), 12);
  // Comparing the whole text shows that empty lists are written as `[]` and that no key is dropped
  // when there is nothing to show.
  EXPECT_EQ(json_compact(doc),
            R"({"diagnostic_runs":[],"gate_outputs_included":false,"journeys":[],"pilot_receipts":[],"plan_states":[],)"
            R"("raw_outputs_included":false,"raw_prompts_included":false,"schema":"corvane.mcp.runs.v1","work_plans":[]})");
}

TEST(McpRunsDocument, ReceiptsPlansAndJourneysNewestFirstWithinTheMaximum) {
  TempDir home;
  // The times run from 1000 to 1019, so r19 is the newest; a maximum of 12 keeps r19 down to r08.
  for (int i = 0; i < 20; ++i) testing::save_receipt(home.path(), fmt::format("r{:02}", i), 1000 + i);
  PlanState plan = testing::plan_state("plan-1", 50, {{PlanTaskState::Failed, "codex:cli"}});
  plan.tasks[0].reason = "quota_exhausted";
  testing::save_plan(home.path(), testing::plan_state("p-empty", 40));
  testing::save_plan(home.path(), plan);
  testing::save_journey(home.path(), testing::journey("j-1", 150));

  const Json doc = mcp_runs_document(home.path(), 12);
  testing::expect_sorted_keys(doc);
  ASSERT_EQ(doc["pilot_receipts"].size(), 12u);
  EXPECT_EQ(doc["pilot_receipts"][0]["run_id"], "r19");
  EXPECT_EQ(doc["pilot_receipts"][11]["run_id"], "r08");
  EXPECT_EQ(keys_of(doc["pilot_receipts"][0]), (std::vector<std::string>{"agent", "finished_at", "gate_runs", "project",
                                                                         "reason", "run_id", "success", "turns"}));
  ASSERT_EQ(doc["plan_states"].size(), 2u);
  const Json& row = doc["plan_states"][0];
  EXPECT_EQ(row["run_id"], "plan-1");
  EXPECT_EQ(row["tasks"][0]["status"], "failed");
  EXPECT_EQ(row["tasks"][0]["execution_profile_id"], "codex:cli");
  EXPECT_EQ(row["tasks"][0]["reason"], "quota_exhausted");
  EXPECT_EQ(keys_of(row["tasks"][0]), (std::vector<std::string>{"agent", "attempts", "execution_profile_id", "gate_runs",
                                                                "id", "reason", "status", "turns"}));
  // A plan without tasks keeps the key with an empty array, never null.
  EXPECT_EQ(doc["plan_states"][1]["tasks"], Json::array());
  ASSERT_EQ(doc["journeys"].size(), 1u);
  // The expiry of 150 seconds after the epoch is compared with the real clock here, so it is long
  // past.
  EXPECT_EQ(doc["journeys"][0]["expired"], true);
}

TEST(McpJourneyRow, ExpiryAndReductions) {
  const std::uint64_t now = 10'000;
  // The comparison is strict: an expiry of 9,999 has passed at 10,000, while one of exactly 10,000
  // has not.
  JourneyState j = testing::journey("j-1", now - 1);
  EXPECT_EQ(mcp_journey_row_at(j, now)["expired"], true);
  j.expires_at = now;
  EXPECT_EQ(mcp_journey_row_at(j, now)["expired"], false);
  j.expires_at = 1;
  EXPECT_EQ(mcp_journey_row_at(j, 0)["expired"], false);  // a clock before 1970 expires nothing
  // The expiry is still 1, long before `now`, so the status alone keeps the row from being
  // expired.
  j.status = "authorized";
  EXPECT_EQ(mcp_journey_row_at(j, now)["expired"], false);

  // Each value meets one reduction: the space, the slash and the é are dropped, 130 characters are
  // cut to 120, a blank identifier becomes an empty string, and a secret in the reason is masked.
  j.journey_id = "a b/é1";
  j.project_id = std::string(130, 'p');
  j.build_run_id = "   ";
  j.reason = "password=hunter2 perdu";
  const Json row = mcp_journey_row_at(j, now);
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"build_run_id", "completed_tasks", "consultation_run_id",
                                                    "created_at", "digests", "expired", "expires_at", "failed_task",
                                                    "gate_runs", "journey_id", "personal_paths_included",
                                                    "project_id", "raw_content_included", "reason", "schema", "status",
                                                    "tmux_targets_included", "total_tasks", "updated_at"}));
  EXPECT_EQ(row["journey_id"], "ab1");
  EXPECT_EQ(row["project_id"], std::string(120, 'p'));
  EXPECT_EQ(row["build_run_id"], "");
  EXPECT_TRUE(row["failed_task"].is_null());
  EXPECT_NE(row["reason"].get<std::string>().find("<redacted>"), std::string::npos);
  EXPECT_EQ(keys_of(row["digests"]), (std::vector<std::string>{"spec_sha256", "task_sha256", "team_sha256"}));
}

TEST(McpRunsDocument, WorkPlanCandidates) {
  TempDir home;
  // The é and the space leave the shown identifier, giving `run7`, while the candidate's path
  // still names the real folder.
  write_text(home / "runs/run 7é/work-plan-a.json", testing::binding_text());
  write_text(home / "runs/é é/work-plan-a.json", testing::binding_text());  // no identifier left: skipped
  // Nothing between the prefix and the suffix is still a match. The next two files fail on the
  // case of the suffix and on the prefix.
  write_text(home / "runs/r2/work-plan-.json", testing::binding_text('d'));
  write_text(home / "runs/r2/work-plan-b.JSON", testing::binding_text());
  write_text(home / "runs/r2/plan-b.json", testing::binding_text());
  // One byte over the limit, so it is left out; the edge file below has exactly the limit and is
  // kept.
  write_text(home / "runs/r2/work-plan-big.json", std::string(65'537, ' '));
  write_text(home / "runs/r2/work-plan-edge.json", binding_padded());
  // A folder with a matching name is no candidate, and the linked folder is not followed;
  // otherwise the files of r2 would be listed twice.
  fs::create_directories(home / "runs/r2/work-plan-dir.json");
  fs::create_symlink(home / "runs/r2", home / "runs/linked");
  set_mtime(home / "runs/run 7é/work-plan-a.json", 3000);
  set_mtime(home / "runs/r2/work-plan-.json", 2000);
  set_mtime(home / "runs/r2/work-plan-edge.json", 1000);

  const auto candidates = mcp_work_plan_candidates(home.path());
  std::vector<std::string> seen;
  for (const auto& c : candidates) seen.push_back(c.run_id + "/" + c.path.filename().string());
  EXPECT_EQ(seen, (std::vector<std::string>{"run7/work-plan-a.json", "r2/work-plan-.json", "r2/work-plan-edge.json"}));
  const Json doc = mcp_runs_document(home.path(), 12);
  ASSERT_EQ(doc["work_plans"].size(), 3u);
  EXPECT_EQ(doc["work_plans"][0]["run_id"], "run7");
  // A maximum of 0 means no rows, not an unlimited number.
  EXPECT_EQ(mcp_runs_document(home.path(), 0)["work_plans"], Json::array());
}

TEST(McpRunsDocument, OnlyTheNewestBindingsAreOpened) {
  TempDir home;
  std::vector<fs::path> files;
  for (int i = 0; i < 15; ++i) {
    const fs::path file = home / fmt::format("runs/r{:02}/work-plan-x.json", i);
    write_text(file, testing::binding_text());
    set_mtime(file, 1000 + i);
    files.push_back(file);
  }
  // The three oldest are watched: any open of them shows.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches are added after the files are written, so the test's own opens raise no event.
  for (int i = 0; i < 3; ++i) ASSERT_GE(inotify_add_watch(watch, files[i].c_str(), IN_OPEN | IN_ACCESS), 0);

  const Json doc = mcp_runs_document(home.path(), 12);
  ASSERT_EQ(doc["work_plans"].size(), 12u);
  EXPECT_EQ(doc["work_plans"][0]["run_id"], "r14");
  EXPECT_EQ(doc["work_plans"][11]["run_id"], "r03");
  char buffer[4096];
  // The descriptor does not block, so a read with no event waiting returns -1 at once. Twelve of
  // fifteen rows reach down to r03, which leaves exactly the watched r00 to r02 outside.
  EXPECT_LT(read(watch, buffer, sizeof buffer), 0) << "an old binding was opened";
  close(watch);
}

}  // namespace
}  // namespace corvane
