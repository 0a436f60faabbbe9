/*
 * Runs the health, prune and archive commands through the in-process command delivery, with
 * `CORVANE_HOME` set to a temporary home. The fixture writes events straight into the journal; a
 * case then delivers commands and reads their JSON answers, the journal's line count or the home's
 * contents. The order of commands matters where a prune changes what the archive still finds.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::deliver_and_await;

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void add(std::string code, std::string run, std::string level, std::int64_t at, std::optional<std::int64_t> deadline) {
    const std::uint64_t now = unix_now_secs();
    DiagnosticEvent e = diag_event_new("mission", level, code, "m");
    e = diag_event_with_run_id(std::move(e), run);
    e.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + at);
    if (deadline) e.deadline_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + *deadline);
    ASSERT_TRUE(diag_append_event(home.path(), std::move(e)));
  }
  // Counts newlines, one per journal record; a journal not yet created counts as 0.
  std::size_t lines() const {
    std::error_code ec;
    if (!fs::exists(home / "diagnostics/events.jsonl", ec)) return 0;
    const std::string text = testing::read_text(home / "diagnostics/events.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  testing::TempDir home;
  // Must stay declared after `home`: members are initialised in declaration order, and this one
  // reads its path.
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
};

TEST_F(DiagnosticsCommands, EmptyJournalAnswersWithoutWriting) {
  InvokeAnswer a = deliver_and_await("diagnostics_health");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json,
            R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":0,"reasons":["aucun signal dégradant détecté"]})");
  for (const char* command : {"diagnostics_prune_stale", "diagnostics_archive_incidents"}) {
    a = deliver_and_await(command);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "0") << command;
  }
  EXPECT_FALSE(fs::exists(home / "diagnostics"));
  EXPECT_TRUE(fs::is_empty(home.path()));  // not even the layout
}

TEST_F(DiagnosticsCommands, PruneAndArchiveAnswerBareNumbers) {
  add("agent_queued", "r-1", "info", -600, -60);
  add("agent_queued", "r-2", "info", -500, -30);
  add("agent_failed", "r-3", "error", -100, std::nullopt);
  InvokeAnswer a = deliver_and_await("diagnostics_health");
  ASSERT_TRUE(a.ok);
  const Json health = Json::parse(a.json);
  EXPECT_EQ(health["staleRuns"], 2);
  // Two runs past their deadline plus one failed run.
  EXPECT_EQ(health["openIncidents"], 3);
  EXPECT_FALSE(health["healthy"]);

  a = deliver_and_await("diagnostics_prune_stale");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "2");
  // The three events added above plus one for each of the two pruned runs: pruning appends to the
  // journal and removes nothing.
  EXPECT_EQ(lines(), 5u);
  a = deliver_and_await("diagnostics_archive_incidents");
  EXPECT_TRUE(a.ok);
  // Only `r-3` is still open once the two stale runs are settled.
  EXPECT_EQ(a.json, "1");
  a = deliver_and_await("diagnostics_health");
  EXPECT_EQ(Json::parse(a.json)["score"], 100);
}

TEST_F(DiagnosticsCommands, JournalErrorsAreTheAnswer) {
  add("agent_queued", "r-1", "info", -600, -60);
  // Builds by hand a lock that looks held by another process, its owner file stamped with the
  // current time. The prune cannot take it, and its error text must reach the caller as the
  // answer.
  fs::create_directories(home / "diagnostics/.events.lease");
  testing::write_text(home / "diagnostics/.events.lease/owner", fmt::format("{}:1:1", unix_now_secs()));
  const InvokeAnswer a = deliver_and_await("diagnostics_prune_stale");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(Json::parse(a.json).get<std::string>().starts_with(
      "verrou inter-processus events occupe; libre des que son detenteur a fini, au plus tard dans "))
      << a.json;
}

}  // namespace
}  // namespace corvane
