// Building the documents reads the state home and changes nothing in it.
#include <gtest/gtest.h>

#include "diagnostics/journal.hpp"
#include "document_support_test.hpp"
#include "interactive_testing.hpp"
#include "mcp/journal_documents.hpp"
#include "mcp/projects_document.hpp"
#include "mcp/sessions_document.hpp"
#include "mcp/work_plan_rows.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Fills a home with a project, a journal event and a work plan, starts a client pane in the
// project's folder, then compares the home before and after the builders run.
TEST(McpDocuments, LeaveTheStateHomeByteIdentical) {
  testing::PrivateTmux tmux;
  testing::TempDir home;
  const auto folder = tmux.make_folder("proj");
  fs::create_directories(folder / ".git");
  ProjectProfile p;
  p.id = "proj";
  p.name = "Projet";
  p.kind = "app";
  p.local_path = folder.string();
  ASSERT_TRUE(project_save(home.path(), p));
  auto failed = diag_event_new("mission", "error", "mission_failed", "échec");
  failed = diag_event_with_run_id(std::move(failed), "run-1");
  ASSERT_TRUE(diag_append_event(home.path(), failed));
  const auto binding = home / "runs" / "run-1" / "work-plan-a.json";
  fs::create_directories(binding.parent_path());
  testing::write_text(binding, R"({"identity":"corvane.work-plan.v2","sha256":")" + std::string(64, 'a') +
                                   R"(","taskSha256":")" + std::string(64, 'b') +
                                   R"(","assignments":[{"agent":"fable","ordinal":1,"total":1,"role":"r",)"
                                   R"("scope":"s","deliverable":"d"}]})");
  const auto pane = tmux.start_client("w", "claude", folder);
  // Waits until the client shows its prompt, so that the sessions document has a pane to report.
  tmux.wait_for(pane, "? for shortcuts");

  // Taken after the setup, since saving the project and appending the event both write to the
  // home.
  const auto before = testing::tree_picture(home.path());
  // Each builder must also find its data: one that read nothing would leave the home unchanged as
  // well and prove little.
  EXPECT_EQ(mcp_errors_document(home.path(), 20, std::nullopt)["count"], 1);
  EXPECT_EQ(mcp_traces_document(home.path(), 20)["count"], 1);
  EXPECT_EQ(mcp_projects_document(home.path())["projects"][0]["git_ready"], true);
  EXPECT_EQ(mcp_sessions_document(home.path())["sessions"][0]["project_id"], "proj");
  // The candidate is made by hand, so the identity is read without the folder scan.
  EXPECT_TRUE(mcp_work_plan_identity({"run-1", 0, binding}));
  EXPECT_EQ(testing::tree_picture(home.path()), before);
}

}  // namespace
}  // namespace corvane
