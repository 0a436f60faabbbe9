/*
 * Exercises the shared tmux and tool helpers, first without a server and then against a private
 * one. The early tests cover target names, labelled failures, the time budget, the cancel marker
 * and the built command line. The later ones start real sessions through PrivateTmux and look at
 * what tmux itself reports. They separate two kinds of failure throughout: a tool that cannot run
 * gives an error, while a tool that ran and failed gives its output and status.
 */
#include "pilot/tmux/tmux.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "interactive_testing.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::testing::PrivateTmux;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// Strings of 120 and 121 bytes sit on both sides of the length limit. The accented letter is
// refused because its two bytes lie outside ASCII, and the final line break shows that the last
// byte is checked as well.
TEST(PilotTmuxTarget, AcceptsPaneIdsAndLabelsRefusesTheRest) {
  for (std::string ok : {std::string("%12"), std::string("main:0.1"), std::string("corvane-codex-w1:0.0"),
                         std::string("@3"), std::string(120, 'a')}) {
    EXPECT_TRUE(tmux_validate_target(ok)) << ok;
  }
  for (std::string bad : {std::string(), std::string("a b"), std::string("caf\xc3\xa9"),
                          std::string(121, 'a'), std::string("x;rm"), std::string("%1\n")}) {
    auto r = tmux_validate_target(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "cible tmux invalide");
  }
}

TEST(PilotTmuxTool, StartFailureAndTimeoutCarryTheLabel) {
  // Started directly and through the bridge, an absent tool reads the same.
  auto direct = pilot_run_tool(Command("/nonexistent/corvane-tool"), 8, "tmux indisponible");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "tmux indisponible : aucun fichier ou dossier de ce type (os error 2)");
  // If the bridge starts the tool through env, the failure arrives as status 127 with an "env: "
  // message; pilot_run_tool turns that into the same system error as a direct start.
  auto bridged = pilot_run_tool(wsl_command("corvane-absent-tool"), 8, "git indisponible");
  ASSERT_FALSE(bridged);
  EXPECT_EQ(bridged.error(), "git indisponible : aucun fichier ou dossier de ce type (os error 2)");

  auto slow = pilot_run_tool(Command("sleep").arg("30"), 1, "capture tmux impossible");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "capture tmux impossible : commande expiree apres 1 s");

  // A tool that ran and failed is the caller's to judge.
  auto failed = pilot_run_tool(wsl_command("sh").arg("-c").arg("echo oops >&2; exit 3"), 8, "x");
  // Status 3 comes back as a success of the runner, with stderr kept for the caller to read.
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->exit_code, 3u);
  EXPECT_EQ(failed->stderr_bytes, "oops\n");
}

TEST(PilotTmuxTimeLeft, NothingOnceTheBudgetIsSpent) {
  // The clock is read once here and again inside pilot_time_left, so the elapsed time can only be
  // equal or longer. That makes the cases with a spent budget certain.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(pilot_time_left(now - 10s, 10s));
  EXPECT_FALSE(pilot_time_left(now - 11s, 10s));
  EXPECT_FALSE(pilot_time_left(now, 0s));
  auto left = pilot_time_left(now - 4s, 10s);
  ASSERT_TRUE(left);
  // At least 4 of the 10 seconds are gone, hence at most 6 left; the lower bound allows a slow
  // machine almost one second between the two clock readings.
  EXPECT_GT(*left, 5s);
  EXPECT_LE(*left, 6s);
}

TEST(PilotTmuxCancel, AnyEntryAtThePathCounts) {
  TempDir dir;
  EXPECT_FALSE(pilot_cancel_requested(std::nullopt));
  // A missing parent folder reads as "no marker", not as an error that stops a run.
  EXPECT_FALSE(pilot_cancel_requested(dir / "missing-parent" / "stop"));
  EXPECT_FALSE(pilot_cancel_requested(dir / "stop"));
  corvane::testing::write_text(dir / "stop", "");
  EXPECT_TRUE(pilot_cancel_requested(dir / "stop"));
  std::filesystem::create_directory(dir / "stopdir");
  EXPECT_TRUE(pilot_cancel_requested(dir / "stopdir"));
  // The lookup follows links, so one that leads nowhere does not cancel, while the link to an
  // existing file below does.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_FALSE(pilot_cancel_requested(dir / "dangling"));
  std::filesystem::create_symlink(dir / "stop", dir / "link");
  EXPECT_TRUE(pilot_cancel_requested(dir / "link"));
}

TEST(PilotTmuxCommand, SocketComesFromTheEnvironment) {
  {
    ScopedEnv unset(kTmuxSocketEnv, std::nullopt);
    auto cmd = tmux_command({"list-panes", "-a"});
    EXPECT_EQ(cmd.args.back(), "-a");
    EXPECT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "-S"), 0);
  }
  {
    // An empty value must count as unset; otherwise tmux would be given "-S" with an empty socket
    // path.
    ScopedEnv empty(kTmuxSocketEnv, "");
    auto cmd = tmux_command();
    EXPECT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "-S"), 0);
  }
  ScopedEnv set(kTmuxSocketEnv, "/tmp/x/sock");
  auto cmd = tmux_command({"kill-server"});
  // Guards the subtraction below, which would wrap on a shorter list. Positions are counted from
  // the end because the bridge may put arguments of its own in front.
  ASSERT_GE(cmd.args.size(), 3u);
  EXPECT_EQ(cmd.args[cmd.args.size() - 3], "-S");
  EXPECT_EQ(cmd.args[cmd.args.size() - 2], "/tmp/x/sock");
  EXPECT_EQ(cmd.args.back(), "kill-server");
}

// The private server of a test is what tmux_command reaches, and a double
// started in it is reported under its client's name.
TEST(PilotTmuxCommand, ReachesThePrivateServerWithADouble) {
  PrivateTmux tmux;
  auto none = pilot_run_tmux({"list-sessions"}, "tmux indisponible");
  ASSERT_TRUE(none) << none.error();
  // No session has been started yet, so tmux runs and exits with a failure status, which is not an
  // error of the runner.
  EXPECT_NE(none->exit_code, 0u);

  const auto pane = tmux.start_client("w", "claude", tmux.make_folder("w"), {"--model", "opus"});
  // Waits until the client has drawn its screen; keys sent earlier could be lost.
  tmux.wait_for(pane, "? for shortcuts");
  auto out = pilot_run_tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"},
                            "tmux indisponible");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "claude\n");

  // With "-l" the text is typed literally and "--" ends the options. Enter needs its own call
  // without "-l", or tmux would type the word instead of pressing the key.
  auto typed = pilot_run_tmux({"send-keys", "-t", pane, "-l", "--", "/status"}, "t");
  ASSERT_TRUE(typed && typed->exit_code == 0);
  ASSERT_TRUE(pilot_run_tmux({"send-keys", "-t", pane, "Enter"}, "t"));
  tmux.wait_for(pane, "Model: opus");
}

// A session is closed by its exact name only: tmux alone would take a name
// for the prefix of a longer one.
TEST(PilotTmuxKillSession, ClosesExactlyTheNamedSession) {
  PrivateTmux tmux;
  tmux_kill_session("cv-r1");  // no server: nothing happens
  const auto folder = tmux.make_folder("w");
  tmux.start("cv-r1-t1-a1", folder, {"sleep", "600"});
  tmux.start("cv-r1-t1-a2", folder, {"sleep", "600"});
  // Asks the server again on each call, so the expectations see the state after the latest kill.
  auto sessions = [&] { return tmux.tmux({"list-sessions", "-F", "#{session_name}"}).stdout_bytes; };

  // Both names are mere beginnings of the running sessions. The "=" that tmux_kill_session puts in
  // front demands the full name, so both sessions survive.
  tmux_kill_session("cv-r1");
  tmux_kill_session("cv-r1-t1-a");
  EXPECT_EQ(sessions(), "cv-r1-t1-a1\ncv-r1-t1-a2\n");
  tmux_kill_session("cv-r1-t1-a1");
  EXPECT_EQ(sessions(), "cv-r1-t1-a2\n");
}

}  // namespace
}  // namespace corvane
