// The three diagnostic commands through the shipped program: `corvane invoke`
// on a temporary state home, one process per command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

fs::path corvane_bin() {
  if (const char* bin = std::getenv("CORVANE_BIN")) return bin;
  return fs::path(CORVANE_BINARY_DIR) / "desktop" / "corvane";
}

struct CliAnswer {
  std::uint32_t status = 0;
  std::string answer;
};

CliAnswer invoke_cli(const fs::path& home, const std::string& command) {
  const fs::path bin = corvane_bin();
  EXPECT_TRUE(fs::exists(bin)) << "programme absent : " << bin << " (cible corvane)";
  auto out = run_command_with_timeout(
      Command(bin.string()).arg("invoke").arg(command).set_env("CORVANE_HOME", home.string()),
      std::chrono::seconds(60));
  EXPECT_TRUE(out) << (out ? "" : out.error().display());
  if (!out) return {};
  return {out->exit_code, decode_output_trimmed(out->stdout_bytes)};
}

void add(const fs::path& home, std::string code, std::string run, std::string level, std::int64_t at,
         std::optional<std::int64_t> deadline) {
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  DiagnosticEvent e = diag_event_with_run_id(diag_event_new("mission", level, code, "m"), run);
  e.timestamp = static_cast<std::uint64_t>(now + at);
  if (deadline) e.deadline_at = static_cast<std::uint64_t>(now + *deadline);
  ASSERT_TRUE(diag_append_event(home, std::move(e)));
}

TEST(CorvaneInvokeDiagnostics, HealthPruneAndArchiveOnAStateHome) {
  testing::TempDir home;
  CliAnswer a = invoke_cli(home.path(), "diagnostics_health");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer,
            R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":0,"reasons":["aucun signal dégradant détecté"]})");
  EXPECT_TRUE(fs::is_empty(home.path()));  // the commands never lay out the home

  add(home.path(), "agent_queued", "r-stale", "info", -900, -60);
  add(home.path(), "agent_failed", "r-failed", "error", -120, std::nullopt);
  a = invoke_cli(home.path(), "diagnostics_health");
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer,
            R"j({"score":68,"healthy":false,"openIncidents":2,"staleRuns":1,"recentErrors":1,"reasons":["1 run(s) stale (deadline sans terminal)","2 incident(s) ouverts de sévérité haute"]})j");

  a = invoke_cli(home.path(), "diagnostics_prune_stale");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer, "1");
  a = invoke_cli(home.path(), "diagnostics_archive_incidents");
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.answer, "1");
  a = invoke_cli(home.path(), "diagnostics_health");
  EXPECT_EQ(a.answer,
            R"({"score":100,"healthy":true,"openIncidents":0,"staleRuns":0,"recentErrors":1,"reasons":["aucun signal dégradant détecté"]})");
}

}  // namespace
}  // namespace corvane
