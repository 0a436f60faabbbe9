/*
 * Checks which binding files give a row and what the row holds. The fixture writes a binding to a
 * temporary file and reads it back through mcp_work_plan_identity, so the size, encoding and
 * syntax checks run as well. Most tests start from a binding known to pass and change one thing,
 * which ties the outcome to that change. The last fixture test uses a receipt written by the
 * runner instead of a handmade one.
 */
#include "mcp/work_plan_rows.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "document_support_test.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_sorted_keys;
using testing::keys_of;
using testing::TempDir;

const std::string kSha(64, 'a');
// Has the right length of 64, so only the check on the digits can refuse it.
const std::string kShaWithG = std::string(63, 'a') + "g";

// ordinal and total are Json rather than integers so that a test can pass 1.0, -1 or "2".
Json assignment(std::string agent = "fable", Json ordinal = 1, Json total = 2) {
  return Json{{"agent", std::move(agent)}, {"ordinal", std::move(ordinal)}, {"total", std::move(total)},
              {"role", "coder"},           {"scope", "src/"},               {"deliverable", "a patch"}};
}

// Every assignment says 1 of 2 whatever the number asked for; that stays valid because ordinals
// and totals are not compared across the array.
Json binding(std::size_t assignments = 2) {
  Json list = Json::array();
  for (std::size_t i = 0; i < assignments; ++i) list.push_back(assignment("fable", 1, 2));
  return Json{{"identity", "corvane.work-plan.v2"}, {"sha256", kSha}, {"taskSha256", kSha},
              {"assignmentCount", assignments},     {"assignments", list}};
}

class WorkPlanRows : public ::testing::Test {
 protected:
  // Each call writes the same path again, so a test can try many texts in one folder.
  std::optional<Json> row_of_text(const std::string& text) {
    const auto path = dir_ / "work-plan-x.json";
    testing::write_text(path, text);
    return mcp_work_plan_identity({"run-7", 1, path});
  }
  std::optional<Json> row_of(const Json& value) { return row_of_text(json_compact(value)); }
  TempDir dir_;
};

TEST_F(WorkPlanRows, ValidBinding) {
  Json b = binding(2);
  // 60 + 4 characters make the required 64, in mixed case to show that the row holds them in lower
  // case.
  b["sha256"] = std::string(60, 'A') + "b0F9";
  b["assignmentCount"] = 5;  // never compared with the array
  // The spaces are not identifier characters and disappear; the name that is left is still
  // accepted.
  b["assignments"][0]["agent"] = " fable ";
  // 80 characters over the bound for a role: the row keeps the first 120 and the binding still
  // passes.
  b["assignments"][0]["role"] = std::string(200, 'r');
  // The address must come out as a placeholder, with the words around it kept.
  b["assignments"][1]["scope"] = "voir a.b@example.com";
  b["assignments"][1]["ordinal"] = 2;
  const auto row = row_of(b);
  ASSERT_TRUE(row);
  expect_sorted_keys(*row);
  EXPECT_EQ(keys_of(*row), (std::vector<std::string>{"assignment_contracts_distinct", "assignment_count",
                                                     "assignments", "identity", "raw_outputs_included",
                                                     "raw_prompts_included", "raw_task_included", "run_id", "sha256",
                                                     "task_sha256"}));
  EXPECT_EQ((*row)["run_id"], "run-7");
  EXPECT_EQ((*row)["sha256"], std::string(60, 'a') + "b0f9");
  EXPECT_EQ((*row)["assignment_count"], 2);
  // The binding has no assignmentContractsDistinct yet, and an absent flag reads as false.
  EXPECT_EQ((*row)["assignment_contracts_distinct"], false);
  const Json& first = (*row)["assignments"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"agent", "deliverable", "ordinal", "role", "scope", "total"}));
  EXPECT_EQ(first["agent"], "fable");
  EXPECT_EQ(first["role"], std::string(120, 'r'));
  EXPECT_EQ((*row)["assignments"][1]["scope"], "voir <email>");
  EXPECT_EQ((*row)["assignments"][1]["ordinal"], 2);

  b["assignmentContractsDistinct"] = true;
  EXPECT_EQ((*row_of(b))["assignment_contracts_distinct"], true);
  // The word as text is not the boolean: it reads as false but does not reject the binding, unlike
  // a wrong type in an assignment.
  b["assignmentContractsDistinct"] = "true";
  EXPECT_EQ((*row_of(b))["assignment_contracts_distinct"], false);
}

TEST_F(WorkPlanRows, AnyFailedCheckGivesNoRow) {
  using Edit = std::function<void(Json&)>;
  // Each edit breaks one rule of a binding that otherwise passes; the name is printed when a row
  // appears all the same.
  const std::pair<const char*, Edit> cases[] = {
      {"identity v1", [](Json& b) { b["identity"] = "corvane.work-plan.v1"; }},
      {"identity missing", [](Json& b) { b.erase("identity"); }},
      {"sha of 63", [](Json& b) { b["sha256"] = std::string(63, 'a'); }},
      {"sha of 65", [](Json& b) { b["taskSha256"] = std::string(65, 'a'); }},
      {"sha with g", [](Json& b) { b["sha256"] = kShaWithG; }},
      {"17 assignments", [](Json& b) { b = binding(17); }},
      {"no assignment", [](Json& b) { b["assignments"] = Json::array(); }},
      {"assignments not an array", [](Json& b) { b["assignments"] = assignment(); }},
      {"ordinal 0", [](Json& b) { b["assignments"][1] = assignment("fable", 0, 2); }},
      {"ordinal above total", [](Json& b) { b["assignments"][1] = assignment("fable", 3, 2); }},
      {"ordinal 1.0", [](Json& b) { b["assignments"][1] = assignment("fable", 1.0, 2); }},
      {"total -1", [](Json& b) { b["assignments"][1] = assignment("fable", 1, -1); }},
      {"total 17", [](Json& b) { b["assignments"][1] = assignment("fable", 1, 17); }},
      {"total as text", [](Json& b) { b["assignments"][1] = assignment("fable", 1, "2"); }},
      {"agent only é", [](Json& b) { b["assignments"][1] = assignment("é"); }},
      {"role missing", [](Json& b) { b["assignments"][0].erase("role"); }},
      {"top value an array", [](Json& b) { b = Json::array({binding()}); }},
  };
  for (const auto& [name, edit] : cases) {
    // Built anew for every case, so one edit cannot hide behind an earlier one.
    Json b = binding(2);
    edit(b);
    EXPECT_FALSE(row_of(b)) << name;
  }
  // The largest accepted number, next to the refused 17 above.
  EXPECT_TRUE(row_of(binding(16)));
  EXPECT_FALSE(row_of_text(R"({"identity":"corvane.work-plan.v2","identity":"corvane.work-plan.v2"})"));
  // The stray byte follows a complete valid binding; the next line puts a lead byte without its
  // continuation inside a string.
  EXPECT_FALSE(row_of_text(json_compact(binding()) + "\xff"));
  EXPECT_FALSE(row_of_text("{\"x\":\"\xc3\"}"));
  EXPECT_FALSE(mcp_work_plan_identity({"run-7", 1, dir_ / "missing.json"}));
  // A link is not followed.
  testing::write_text(dir_ / "real.json", json_compact(binding()));
  fs::create_symlink(dir_ / "real.json", dir_ / "work-plan-link.json");
  // The target passes under its own path, so the refusal on the next line is due to the link
  // alone.
  EXPECT_TRUE(mcp_work_plan_identity({"run-7", 1, dir_ / "real.json"}));
  EXPECT_FALSE(mcp_work_plan_identity({"run-7", 1, dir_ / "work-plan-link.json"}));
}

TEST_F(WorkPlanRows, FileSizeBound) {
  // Padded inside the object to exactly the bound, then one byte over it.
  Json b = binding(1);
  b["pad"] = "";
  // Measured with an empty pad. Each space then adds exactly one byte, so a base of 300 would take
  // a pad of 65,236 to reach 65,536.
  const std::size_t base = json_compact(b).size();
  b["pad"] = std::string(kMcpWorkPlanMaxBytes - base, ' ');
  ASSERT_EQ(json_compact(b).size(), kMcpWorkPlanMaxBytes);
  EXPECT_TRUE(row_of(b));
  // Still a valid binding in every other respect, so the one extra byte is the only reason to
  // refuse it.
  b["pad"] = std::string(kMcpWorkPlanMaxBytes - base + 1, ' ');
  EXPECT_FALSE(row_of(b));
}

// The receipt the consultation runner seals reads back as its row.
TEST_F(WorkPlanRows, TheRunnersReceipt) {
  // Ties writer and reader together: a change to the receipt's keys, identity or limits on one
  // side only fails here.
  const std::vector<std::string> team = {"fable", "codex"};
  const auto plan = runner_build_work_plan_v2("Écrire le module", team, false);
  ASSERT_TRUE(runner_write_plan_receipt(dir_.path(), plan));
  const auto row = mcp_work_plan_identity({"run-1", 0, dir_ / runner_plan_receipt_name(plan)});
  ASSERT_TRUE(row);
  // The reader lowers the case of fingerprints, so equality also requires the runner to write them
  // in lower case.
  EXPECT_EQ((*row)["sha256"], plan.sha256);
  EXPECT_EQ((*row)["task_sha256"], plan.task_sha256);
  EXPECT_EQ((*row)["assignment_count"], plan.assignments.size());
  EXPECT_EQ((*row)["assignment_contracts_distinct"], plan.assignment_contracts_distinct);
  ASSERT_EQ((*row)["assignments"].size(), 2u);
  // Holds only while the runner's agent names consist of identifier characters, since the reader
  // drops the others.
  EXPECT_EQ((*row)["assignments"][1]["agent"], plan.assignments[1].agent);
  EXPECT_EQ((*row)["assignments"][1]["ordinal"], plan.assignments[1].ordinal);
}

TEST(McpAssignmentRows, KeepsOnlyTheValidElementsInOrder) {
  // Only 1 of 3 and 3 of 3 pass. "é" reduces to an empty name, 4 exceeds its total of 3, and the
  // last element is not an object.
  Json list = Json::array({assignment("fable", 1, 3), assignment("é"), assignment("codex", 3, 3),
                           assignment("kimi", 4, 3), Json("x")});
  const auto rows = mcp_assignment_rows(list);
  // Here the invalid elements are simply left out, whereas in a binding file any one of them would
  // cost the whole row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["agent"], "fable");
  EXPECT_EQ(rows[1]["agent"], "codex");
  EXPECT_TRUE(mcp_assignment_rows(Json::object()).empty());
}

}  // namespace
}  // namespace corvane
