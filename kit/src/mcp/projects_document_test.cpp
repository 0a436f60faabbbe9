/*
 * Checks the projects document from saved project files and single rows from profiles built in
 * memory. The shared helper fills every location field with a recognisable text, so a test can
 * search the finished document for leaks. Real temporary folders back the `git_ready` checks.
 */
#include "mcp/projects_document.hpp"

#include <gtest/gtest.h>

#include "document_support_test.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_sorted_keys;
using testing::keys_of;
using testing::TempDir;

// Sets a repository, remote alias, remote path and notes that must not show up in a row, beside
// the two paths and one gate that must show up as counts.
ProjectProfile profile(std::string id, std::string name, const fs::path& folder) {
  ProjectProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = "app";
  p.local_path = folder.string();
  p.repository = "https://forge.example/team/repo.git";
  p.remote_alias = "builder";
  p.remote_path = "/srv/hidden-remote";
  p.notes = "notes privées";
  p.allowed_paths = {"src", "docs"};
  p.gates = {"npm test"};
  return p;
}

TEST(McpProjectsDocument, NoProjectFile) {
  TempDir home;
  EXPECT_EQ(json_compact(mcp_projects_document(home.path())),
            R"({"configured_count":0,"count":0,"local_paths_included":false,"projects":[],)"
            R"("remote_coordinates_included":false,"schema":"corvane.mcp.projects.v1"})");
}

TEST(McpProjectsDocument, RowsFromTheProjectFiles) {
  TempDir home;
  TempDir work;
  const auto worktree = work / "worktree";
  const auto plain = work / "plain";
  fs::create_directories(worktree);
  fs::create_directories(plain);
  // A worktree has a `.git` file where a checkout has a folder; the row has to accept both. The
  // "plain" folder gets neither and serves as the opposite case.
  testing::write_text(worktree / ".git", "gitdir: /elsewhere/.git/worktrees/w\n");
  auto a = profile("alpha", "Alpha de a.b@example.com", worktree);
  a.preferred_agents = {"fable", "codex"};
  auto saved = project_save(home.path(), a);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(project_save(home.path(), profile("beta", "Beta", plain)));

  const Json doc = mcp_projects_document(home.path());
  expect_sorted_keys(doc);
  EXPECT_EQ(doc["count"], 2);
  // Both saved profiles come back as configured although the helper does not set that flag.
  EXPECT_EQ(doc["configured_count"], 2);
  const Json& row = doc["projects"][0];
  EXPECT_EQ(keys_of(row), (std::vector<std::string>{"allowed_path_count", "configured", "gate_count", "git_ready",
                                                    "id", "kind", "name", "preferred_agents"}));
  EXPECT_EQ(row["id"], "alpha");
  EXPECT_EQ(row["name"], "Alpha de <email>");
  EXPECT_EQ(row["git_ready"], true);  // a worktree's .git file counts
  EXPECT_EQ(row["configured"], true);
  EXPECT_EQ(row["allowed_path_count"], 2);
  EXPECT_EQ(row["gate_count"], 1);
  EXPECT_EQ(row["preferred_agents"], Json::array({"fable", "codex"}));
  EXPECT_EQ(doc["projects"][1]["id"], "beta");
  EXPECT_EQ(doc["projects"][1]["git_ready"], false);

  // Nothing tells where the project lives or how to reach it.
  const std::string text = json_compact(doc);
  // Searching the compact text covers keys and values at every depth, so a leak is caught wherever
  // a row might carry it.
  for (const std::string& hidden : {work.path().string(), std::string("forge.example"), std::string("builder"),
                                    std::string("hidden-remote"), std::string("notes")}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(McpProjectsDocument, RowReducesAndBounds) {
  TempDir work;
  auto p = profile("my app/1", "", work.path());
  p.name = "";
  // 150 characters of two bytes each make 300 bytes. Cut to 100 characters, 200 bytes remain; a
  // cut at 100 bytes would leave half as many characters.
  for (int i = 0; i < 150; ++i) p.name += "é";
  p.kind = "web site";
  // " codex " loses its spaces, while "é" has no character that is kept and stays as "", so the
  // later positions do not shift.
  p.preferred_agents = {"fable", " codex ", "é"};
  p.configured = false;
  const Json row = mcp_project_row(p);
  EXPECT_EQ(row["id"], "myapp1");
  EXPECT_EQ(row["kind"], "website");
  EXPECT_EQ(row["name"].get<std::string>().size(), 200u);  // 100 characters of two bytes
  EXPECT_EQ(row["preferred_agents"], Json::array({"fable", "codex", ""}));
  EXPECT_EQ(row["configured"], false);
  EXPECT_EQ(row["git_ready"], false);

  // A folder that is gone, or no usable folder at all: not ready.
  p.local_path = (work / "gone").string();
  EXPECT_EQ(mcp_project_row(p)["git_ready"], false);
  // A relative path is not looked up from the program's working folder.
  fs::create_directories(work / "rel" / ".git");
  const auto cwd = fs::current_path();
  // From here "rel/.git" does exist relative to the working folder, so a lookup without the
  // absolute check would answer true.
  fs::current_path(work.path());
  p.local_path = "rel";
  EXPECT_EQ(mcp_project_row(p)["git_ready"], false);
  p.local_path = "";
  EXPECT_EQ(mcp_project_row(p)["git_ready"], false);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace corvane
