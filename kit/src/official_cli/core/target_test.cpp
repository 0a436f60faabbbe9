/*
 * Checks how agent names become targets and commands, how a usage-limit message becomes a pause on
 * disk, and how a run's cancel marker ranks against its time limit. Recording a pause writes an
 * end time in Unix seconds to a file named after the agent, under cli-quota in CORVANE_HOME; the
 * blocked check and target resolution read it back. Tests that depend on that folder therefore
 * point CORVANE_HOME at a temporary directory before their first call.
 */
#include "official_cli/core/target.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "official_cli/testing_doubles.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(OfficialCliTarget, TargetTextsAndClientTable) {
  EXPECT_TRUE(is_official_cli_target("official-cli:"));
  EXPECT_TRUE(is_official_cli_target("official-cli:grok"));
  // The prefix is matched with its case and its colon, whereas agent names are trimmed and
  // lowercased first: " Grok " still becomes official-cli:grok.
  EXPECT_FALSE(is_official_cli_target("OFFICIAL-CLI:grok"));
  EXPECT_FALSE(is_official_cli_target("official-cli"));
  EXPECT_EQ(normalize_agent_id(" Grok "), "official-cli:grok");
  EXPECT_EQ(official_cli_command_for_agent(" FABLE "), "claude");
  EXPECT_EQ(official_cli_command_for_agent("codex"), "codex");
  EXPECT_EQ(official_cli_command_for_agent("grok"), "grok");
  EXPECT_EQ(official_cli_command_for_agent("kimi"), std::nullopt);
}

TEST(OfficialCliTarget, ResolvesThroughTheLoginPathAndHonoursThePause) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  auto target = official_cli_resolve_target(" Fable ");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->agent, "fable");
  EXPECT_EQ(target->command, "claude");
  EXPECT_FALSE(official_cli_resolve_target("kimi").has_value());  // no one-shot client
  EXPECT_FALSE(official_cli_resolve_target("qwen").has_value());

  // Resolution reads the pause, so fable, which resolved a few lines up, is now refused. The pause
  // is kept per agent and leaves codex alone.
  ASSERT_TRUE(official_cli_record_quota_pause("fable", "You've hit your usage limit"));
  EXPECT_FALSE(official_cli_resolve_target("fable").has_value());
  EXPECT_TRUE(official_cli_resolve_target("codex").has_value());
}

TEST(OfficialCliQuota, PauseFileContentsDecide) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  const auto path = *official_cli_quota_path("Grok");
  EXPECT_EQ(path, home.path() / "cli-quota" / "grok.until");
  EXPECT_FALSE(official_cli_quota_blocked("grok"));  // no file

  // Far enough ahead that the clock cannot reach it while the rows below run.
  const std::uint64_t future = unix_now_secs() + 1000;
  struct Case {
    std::string content;
    bool blocked;
  };
  // Surrounding blanks and a leading plus are accepted. A minus sign, trailing letters, an empty
  // file, a number past 64 bits, a past time or invalid UTF-8 all count as no pause, so a damaged
  // file lets the agent run instead of blocking it.
  const Case cases[] = {
      {fmt::format("{}\n", future), true},
      {fmt::format("  +{}  \n", future), true},
      {fmt::format("-{}\n", future), false},
      {"12ab\n", false},
      {"", false},
      {"99999999999999999999999\n", false},
      {fmt::format("{}\n", unix_now_secs() - 1), false},
      {std::string("\xff\xfe") + "1\n", false},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each row, so the answer has to come from a fresh read; a
    // remembered first result would fail the third row.
    write_text(path, c.content);
    EXPECT_EQ(official_cli_quota_blocked("grok"), c.blocked) << c.content;
  }
}

TEST(OfficialCliQuota, PauseEqualToNowNoLongerPauses) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  // Written a little ahead and read until the clock reaches it exactly.
  const std::uint64_t at = unix_now_secs() + 1;
  write_text(home.path() / "cli-quota" / "codex.until", fmt::format("{}\n", at));
  while (unix_now_secs() < at) std::this_thread::sleep_for(10ms);
  // The end second itself is already free: with 1001 in the file, the agent is paused at 1000 and
  // may run at 1001.
  EXPECT_FALSE(official_cli_quota_blocked("codex"));
}

TEST(OfficialCliQuota, UsageLimitRecognition) {
  EXPECT_TRUE(official_cli_usage_limit_hit("You've HIT YOUR USAGE LIMIT."));
  EXPECT_TRUE(official_cli_usage_limit_hit("Usage limit reached, try again at 5pm"));
  EXPECT_TRUE(official_cli_usage_limit_hit("you hit your weekly LIMIT"));
  // The bare phrase is not enough, although the same words followed by a retry hint are recognised
  // above. In the next line the missing space between "your" and "limit" defeats the match.
  EXPECT_FALSE(official_cli_usage_limit_hit("usage limit reached"));
  EXPECT_FALSE(official_cli_usage_limit_hit("hit yourlimit"));
  EXPECT_FALSE(official_cli_usage_limit_hit("all good"));
}

TEST(OfficialCliQuota, RecordWritesFortyEightHoursAndRewritesOnTheNextHit) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  // The result says whether the text was recognised as a usage limit. Unrecognised text must not
  // even create the folder.
  EXPECT_FALSE(official_cli_record_quota_pause("codex", "usage limit"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cli-quota"));

  const auto before = unix_now_secs();
  ASSERT_TRUE(official_cli_record_quota_pause(" Codex ", "hit your usage limit"));
  const auto path = home.path() / "cli-quota" / "codex.until";
  const std::string text = read_text(path);
  ASSERT_TRUE(text.ends_with("\n"));
  const auto end = std::stoull(text);
  // 172800 is 48 times 3600. The end is bracketed by clock readings from before and after the
  // call, so a slow machine cannot fail the test: readings of 1000 and 1002 allow 173800 to
  // 173802.
  EXPECT_GE(end, before + 172800);
  EXPECT_LE(end, unix_now_secs() + 172800);
  EXPECT_TRUE(official_cli_quota_blocked("codex"));

  write_text(path, "5\n");  // an old pause; the next hit moves the end again
  ASSERT_TRUE(official_cli_record_quota_pause("codex", "hit your usage limit"));
  EXPECT_GE(std::stoull(read_text(path)), before + 172800);
}

TEST(OfficialCliQuota, AgentNameMustBeAnIdentifierBeforeItNamesAFile) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", home.path().string());
  // The name becomes part of a path, so separators, dots, blanks and non-ASCII letters yield no
  // path at all. Without a path there is no pause to find, hence the agent is not blocked.
  for (const char* name : {"../escape", "a/b", "", "  ", "fa ble", "é", ".."}) {
    EXPECT_FALSE(official_cli_quota_path(name).has_value()) << name;
    EXPECT_FALSE(official_cli_quota_blocked(name));
    // The usage limit is still reported; nothing is written anywhere.
    EXPECT_TRUE(official_cli_record_quota_pause(name, "hit your usage limit"));
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cli-quota"));
  EXPECT_FALSE(std::filesystem::exists(home.path().parent_path() / "escape.until"));
}

TEST(OfficialCliQuota, PauseFileLiesUnderCorvaneHome) {
  TempDir home;
  ScopedEnv env("CORVANE_HOME", (home.path() / "elsewhere").string());
  // The "elsewhere" folder was not created: working out the path does not need it to exist.
  EXPECT_EQ(*official_cli_quota_path("fable"), home.path() / "elsewhere" / "cli-quota" / "fable.until");
}

TEST(OfficialCliDeadline, CancelMarkerComesBeforeTheTimeLimit) {
  TempDir dir;
  const auto marker = dir.path() / "cancel";
  const auto now = std::chrono::steady_clock::now();
  // Naming a marker path cancels nothing as long as nothing exists there.
  EXPECT_FALSE(official_cli_check_deadline(now, 10s, marker, "grok").has_value());

  // The start is moved back 11 s against a limit of 10 s, which stands for elapsed time without
  // sleeping.
  auto late = official_cli_check_deadline(now - 11s, 10s, marker, "grok");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, OfficialCliErrorKind::TimedOut);
  EXPECT_EQ(late->message, "grok n'a pas terminé la CLI one-shot avant le délai");

  std::filesystem::create_directory(marker);  // a folder counts too
  // Same overdue start as before, so both conditions hold now and the marker decides the error
  // kind.
  auto cancelled = official_cli_check_deadline(now - 11s, 10s, marker, "grok");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->kind, OfficialCliErrorKind::Cancelled);
  EXPECT_EQ(cancelled->message,
            "grok : annulation de la consultation CLI demandee ; arret descendants WSL non atteste");
  // A limit of zero has run out at once, and without a marker path only the time is looked at.
  EXPECT_EQ(official_cli_check_deadline(now, 0s, std::nullopt, "x")->kind,
            OfficialCliErrorKind::TimedOut);
}

}  // namespace
}  // namespace corvane
