/*
 * Checks the JSON form of work assignments and the rule that roles and scopes must each be unique
 * within a plan.
 */
#include <gtest/gtest.h>

#include "runner/core/work_lots.hpp"

namespace corvane {
namespace {

// The deliverable holds quotes so that each expected string also covers JSON escaping.
WorkAssignment lot(std::string agent, std::string role, std::string scope, std::uint64_t ordinal = 1,
                   std::uint64_t total = 1) {
  WorkAssignment a;
  a.agent = std::move(agent);
  a.role = std::move(role);
  a.scope = std::move(scope);
  a.deliverable = "patch \"v2\"";
  a.ordinal = ordinal;
  a.total = total;
  return a;
}

TEST(WorkAssignmentsJson, KeysInOrderAndThirtyTwoBitNumbers) {
  // The second lot's numbers are 2^32 + 2; the cast to 32 bits drops the high part, hence the 2
  // expected for both its ordinal and its total.
  const std::vector<WorkAssignment> lots = {lot("fable", "Socle", "src/", 1, 2),
                                            lot("codex", "Cœur", "lib/", (1ULL << 32) + 2, (1ULL << 32) + 2)};
  EXPECT_EQ(json_compact(work_assignments_json(lots)),
            R"([{"agent":"fable","ordinal":1,"total":2,"role":"Socle","scope":"src/","deliverable":"patch \"v2\""},)"
            R"({"agent":"codex","ordinal":2,"total":2,"role":"Cœur","scope":"lib/","deliverable":"patch \"v2\""}])");
  // No assignments must still give an empty array, not null, when placed in a receipt.
  Json receipt = Json::object();
  receipt["assignments"] = work_assignments_json({});
  EXPECT_EQ(json_pretty(receipt), "{\n  \"assignments\": []\n}");
}

TEST(WorkAssignmentsJson, ContractsDistinctNeedsUniqueRolesAndScopes) {
  EXPECT_TRUE(runner_contracts_distinct({}));
  const std::vector<WorkAssignment> distinct = {lot("a", "r1", "s1"), lot("b", "r2", "s2")};
  const std::vector<WorkAssignment> same_role = {lot("a", "r", "s1"), lot("b", "r", "s2")};
  const std::vector<WorkAssignment> same_scope = {lot("a", "r1", "s"), lot("b", "r2", "s")};
  // The same agent appears twice, which does not matter, and "r" and "R" count as two roles
  // because the comparison is exact.
  const std::vector<WorkAssignment> case_differs = {lot("a", "r", "s"), lot("a", "R", "S")};
  EXPECT_TRUE(runner_contracts_distinct(distinct));
  EXPECT_FALSE(runner_contracts_distinct(same_role));
  EXPECT_FALSE(runner_contracts_distinct(same_scope));
  EXPECT_TRUE(runner_contracts_distinct(case_differs));
}

}  // namespace
}  // namespace corvane
