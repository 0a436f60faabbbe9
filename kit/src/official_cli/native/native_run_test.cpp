/*
 * Drives official_cli_run_native with real sh scripts, covering input, both output streams,
 * limits, cancellation and start failures. The fixture's temporary folder is the client's working
 * directory, so script and test can signal each other through files in it. Timing tests set a
 * short limit or a marker against a much longer sleep, so the bounds they assert leave slow
 * machines plenty of room.
 */
#include "official_cli/native/native_run.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

class OfficialCliNative : public ::testing::Test {
 protected:
  TempDir dir;
  // The limit counts from the moment the request is built, not from the run, because start is
  // taken here.
  OfficialCliNativeRequest request(std::string agent, std::string script,
                                   std::chrono::nanoseconds limit = 20s) {
    OfficialCliNativeRequest r;
    r.agent = std::move(agent);
    r.folder = dir.path();
    r.program = "sh";
    r.args = {"-c", std::move(script)};
    r.start = Clock::now();
    r.limit = limit;
    return r;
  }
};

TEST_F(OfficialCliNative, FeedsThePromptAndCollectsBothStreams) {
  // wc prints its count only at the end of input, so the number proves that the whole prompt
  // arrived and that stdin was closed. Exit code 3 is a result, not an error.
  auto r = request("codex", "wc -c; printf err >&2; exit 3");
  r.prompt = std::string(300000, 'p');  // larger than a pipe: both sides must move
  auto out = official_cli_run_native(r);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_FALSE(out->input_error.has_value());
  EXPECT_EQ(decode_output_trimmed(out->stdout_bytes), "300000");
}

TEST_F(OfficialCliNative, StandardOutputOverTheLimitIsRefusedStandardErrorIsCut) {
  // One byte above the 131072 allowed; the next case sits exactly on the limit and passes.
  auto over = official_cli_run_native(request("fable", "head -c 131073 /dev/zero"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "stdout CLI : sortie CLI hors limite");
  EXPECT_EQ(over.error().kind, OfficialCliErrorKind::Failed);

  auto exact = official_cli_run_native(request("fable", "head -c 131072 /dev/zero"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->stdout_bytes.size(), 131072u);

  // The 68928 bytes beyond the limit must still be drained, or head would block on a full pipe and
  // "ok" would not be printed.
  auto chatty = official_cli_run_native(request("fable", "head -c 200000 /dev/zero >&2; printf ok"));
  ASSERT_TRUE(chatty.has_value());
  EXPECT_EQ(chatty->stderr_bytes.size(), 131072u);
  EXPECT_EQ(chatty->stdout_bytes, "ok");
}

TEST_F(OfficialCliNative, GrokGetsAnEmptyInput) {
  // cat returns only at the end of input, so "done" on its own shows that stdin was closed without
  // a byte of the prompt.
  auto r = request("grok", "cat; printf done");
  r.prompt = "never sent";
  auto out = official_cli_run_native(r);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_bytes, "done");
}

TEST_F(OfficialCliNative, ClientThatExitsBeforeReadingBreaksTheInput) {
  auto r = request("codex", "exit 0");
  // 1 MiB does not fit in a pipe's buffer, so the writer is still busy when the client goes and
  // must see the broken pipe. The run itself still succeeds.
  r.prompt = std::string(1 << 20, 'p');
  auto out = official_cli_run_native(r);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  ASSERT_TRUE(out->input_error.has_value());
  EXPECT_EQ(out->input_error->kind(), ErrorKind::BrokenPipe);
}

TEST_F(OfficialCliNative, GrandchildHoldingThePipesEndsAtTheTimeLimit) {
  const auto started = Clock::now();
  // The background sleep inherits the output pipes, so they stay open after sh has exited and only
  // the 1 s limit ends the run.
  auto out = official_cli_run_native(request("codex", "sleep 30 & exit 0", 1s));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OfficialCliErrorKind::TimedOut);
  EXPECT_EQ(out.error().message, "codex n'a pas terminé la CLI one-shot avant le délai");
  // Long before the grandchild's own 30 s.
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST_F(OfficialCliNative, CancelMarkerStopsTheRunQuickly) {
  auto r = request("codex", "touch started; sleep 30", 60s);
  r.cancel_marker = dir.path() / "cancel";
  // Gives up after 3000 rounds of 10 ms, about 30 s, and then writes the marker anyway, so the
  // thread ends even if the client did not start.
  std::thread canceller([&] {
    // Once the client runs.
    for (int i = 0; i < 3000 && !std::filesystem::exists(dir.path() / "started"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    testing::write_text(*r.cancel_marker, "");
  });
  const auto started = Clock::now();
  auto out = official_cli_run_native(r);
  // Joined before the first ASSERT, which may return from the test; destroying a thread that is
  // still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OfficialCliErrorKind::Cancelled);
  // Long before the client's own 30 s.
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST_F(OfficialCliNative, BusyWhenNinetySixCollectorsAreLive) {
  auto& live = live_cli_collectors();
  const auto before = live.load();
  // Adds the difference instead of storing 96, because detached collectors of earlier runs may
  // still be counting down. With 2 live, 94 are added and the same 94 taken off again.
  live += 96 - before;
  const auto marker = dir.path() / "alive";
  auto out = official_cli_run_native(request("codex", "sleep 0.3; touch alive"));
  live -= 96 - before;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OfficialCliErrorKind::Busy);
  EXPECT_EQ(out.error().message, "trop de collecteurs CLI encore actifs");
  // Twice the client's own 0.3 s delay, so a surviving child would have created the file by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(std::filesystem::exists(marker));  // the child was terminated
}

TEST_F(OfficialCliNative, ProgramThatCannotStartFails) {
  auto r = request("codex", "");
  // The failure has to come back as an error of the run, not as a client's exit code.
  r.program = "corvane-no-such-client";
  auto out = official_cli_run_native(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OfficialCliErrorKind::Failed);
}

TEST(OfficialCliNativeErrors, WouldBlockIsBusy) {
  EXPECT_EQ(official_cli_error_from_io(io_error_from_message(ErrorKind::WouldBlock, "x")).kind,
            OfficialCliErrorKind::Busy);
  EXPECT_EQ(official_cli_error_from_io(IoError::from_errno(EIO)).kind, OfficialCliErrorKind::Failed);
}

}  // namespace
}  // namespace corvane
