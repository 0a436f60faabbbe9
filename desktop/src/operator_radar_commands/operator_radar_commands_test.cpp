/*
 * Sends both Operator commands through the invocation path with the state home pointed at an empty
 * temporary folder. The radar answer is compared as whole JSON text, so a changed key, label or
 * count fails the test.
 */
#include <gtest/gtest.h>

#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::deliver_and_await;

TEST(OperatorRadarCommands, AnswerFromTheStateHome) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  const InvokeAnswer radar = deliver_and_await("operator_execution_radar", {{"limit", 0}});
  ASSERT_TRUE(radar.ok) << radar.json;
  EXPECT_EQ(radar.json,
            R"({"executions":[],"film":[],"headline":"Aucune exécution Operator récente","personalPathIncluded":false,)"
            R"("rawTaskIncluded":false,"schema":"corvane.desktop.operator-radar.v2","summary":{"count":0,)"
            R"("filmAgents":0,"paused":0,"running":0,"supervised":0,"terminal":0},"tmuxTargetIncluded":false})");

  // A projectId made only of blanks gives an error whose body is a quoted JSON string.
  const InvokeAnswer none = deliver_and_await("operator_project_readiness", {{"projectId", "  "}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.json, R"("aucun atelier configuré")");
}

}  // namespace
}  // namespace corvane
