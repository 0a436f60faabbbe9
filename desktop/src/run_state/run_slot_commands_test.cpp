/*
 * Runs the status and stop commands through the command line on an empty state home, checking the
 * exact answer, the exit status and that nothing is written.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/corvane_cli.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// On an empty state home: every slot empty, every stop refused, no file made.
TEST(RunSlotCommands, CorvaneInvokeOnAnEmptyStateHome) {
  testing::TempDir home;
  // Compared as text, so key order and explicit nulls count too; the mission, coop and arena
  // statuses share this shape with `deadlineAt`.
  const std::string mission = R"({"active":false,"runId":null,"startedAt":null,"deadlineAt":null,"elsewhere":null})";
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"orch_status", mission},
      {"coop_status", mission},
      {"arena_status", mission},
      {"orchestrator_status", R"({"active":false,"runId":null,"startedAt":null,"elsewhere":null})"},
      {"pilot_status", R"({"active":false,"runId":null,"agent":null,"startedAt":null,"elsewhere":null})"},
      {"orch_stop", R"("aucune mission Ruvezidoz active")"},
      {"pilot_stop", R"("aucune boucle active")"},
      {"orchestrator_stop", R"("aucun plan actif")"},
      {"coop_stop", R"("aucun travail local actif")"},
      {"arena_stop", R"("aucun travail local actif")"},
  };
  for (const auto& [command, answer] : answers) {
    const auto got = testing::invoke_cli(home.path(), command);
    EXPECT_EQ(got.answer, answer) << command;
    // A stop with nothing to stop is an error and must exit non-zero, while an idle status is a
    // normal answer and exits with 0.
    EXPECT_EQ(got.status == 0, command.ends_with("_status")) << command;
  }
  // Checked after the loop, so a file left by any of the commands fails the test.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace corvane
