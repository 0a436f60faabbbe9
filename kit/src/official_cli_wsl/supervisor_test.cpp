// The supervisor program itself, driven through its control folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "official_cli/testing_doubles.hpp"
#include "official_cli_wsl/wsl_run.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Plays the part of the supervisor's caller: the test writes the configuration, the input and a
// first lease into a control folder, starts the program, keeps the lease alive in `finish`, then
// reads the receipt with `ack`. The files must be in place before `start`, as a run without an
// acceptable lease launches no client.
class Supervisor : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<WslRunFolder> folder;
  // Declared after `folder`, so the child handle is destroyed before the control folder is
  // removed.
  std::optional<Child> child;

  void SetUp() override {
    auto made = WslRunFolder::create(dir.path());
    ASSERT_TRUE(made.has_value());
    folder.emplace(std::move(*made));
  }

  fs::path file(const std::string& name) { return folder->path() / name; }

  // Writes the same five members as `official_cli_wsl_run`. Token and version can be replaced to
  // test refusals, and `input.bin` is left empty, so a test that needs input overwrites it
  // afterwards.
  void write_config(const std::vector<std::string>& argv, std::uint64_t timeout_ms = 30000,
                    std::optional<std::string> token = std::nullopt, int version = 1) {
    Json config = Json::object();
    config["argv"] = argv;
    config["cwd"] = dir.path().string();
    config["timeout_ms"] = timeout_ms;
    config["token"] = token.value_or(folder->token());
    config["version"] = version;
    write_text(file("config.json"), json_compact(config));
    write_text(file("input.bin"), "");
  }

  void start() {
    SpawnOptions options;
    // Nothing is read from the supervisor's own streams; everything is exchanged through files in
    // the control folder.
    options.in = options.out = options.err = Stdio::Null;
    auto spawned = Child::spawn(wsl_supervisor_command(folder->path().string()), options);
    ASSERT_TRUE(spawned.has_value());
    child.emplace(std::move(*spawned));
  }

  // Waits for the supervisor, renewing the lease every 200 ms while `renew`.
  std::uint32_t finish(bool renew = true, std::chrono::seconds bound = 30s) {
    // The first renewal comes 200 ms after this point, so the lease written by the test must cover
    // the start.
    auto last = Clock::now();
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      // The outer value tells whether the check worked, the inner one whether the process has
      // ended; a failed check is simply tried again.
      auto state = child->try_wait();
      if (state && *state) return **state;
      if (renew && Clock::now() - last >= 200ms) {
        (void)wsl_write_lease(*folder);
        last = Clock::now();
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "supervisor did not end";
    // Outside the 0 to 255 range of exit codes, so it cannot match an expected one.
    return 999;
  }

  // Reads the file again at each call, so it is meant for use after `finish`, when the receipt no
  // longer changes.
  Json ack() {
    auto parsed = json_parse_strict(read_text(file("ack.json")));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json());
  }
};

TEST_F(Supervisor, RefusesATokenThatIsNotLowercaseHex) {
  std::string token = folder->token();
  // One uppercase letter is enough. A refused configuration gives exit code 2 and no receipt,
  // unlike a run stopped later, which exits with 0 and explains itself in `ack.json`.
  token[5] = 'A';
  write_config({"true"}, 1000, token);
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 2u);
  EXPECT_FALSE(fs::exists(file("ack.json")));
}

TEST_F(Supervisor, RefusesAnotherVersion) {
  // Token and lease are valid here, so only the version can cause the refusal.
  write_config({"true"}, 1000, std::nullopt, 2);
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 2u);
  EXPECT_FALSE(fs::exists(file("ack.json")));
}

TEST_F(Supervisor, CancelPresentAtStartLaunchesNothing) {
  // The client's working folder is `dir`, so a file named `launched` there would betray a start.
  write_config({"sh", "-c", "touch launched"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  write_text(file("cancel.json"), json_compact(Json{{"token", folder->token()}}));
  start();
  EXPECT_EQ(finish(), 0u);
  const Json a = ack();
  // Comparing the whole text also proves that the receipt has no extra member. `exit_code` is null
  // because no client ever ran.
  EXPECT_EQ(json_compact(a), json_compact(Json{{"version", 1},
                                               {"token", folder->token()},
                                               {"reason", "cancelled"},
                                               {"exit_code", nullptr},
                                               {"descendants_reaped", true}}));
  EXPECT_FALSE(fs::exists(file("stdout.bin")));
  EXPECT_FALSE(fs::exists(file("stderr.bin")));
  EXPECT_FALSE(fs::exists(dir.path() / "launched"));
}

TEST_F(Supervisor, ForeignCancelIsIgnored) {
  write_config({"sh", "-c", "printf ok"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  // Well formed, with 64 hexadecimal digits, but not this run's token.
  write_text(file("cancel.json"), json_compact(Json{{"token", std::string(64, 'a')}}));
  start();
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(ack()["reason"], "completed");
  EXPECT_EQ(read_text(file("stdout.bin")), "ok");
}

TEST_F(Supervisor, WithoutAnAcceptableLeaseNothingIsLaunched) {
  // Each lease is made just before its run: the clock window is what counts.
  const std::function<std::optional<Json>()> leases[] = {
      [] { return std::nullopt; },  // no lease at all
      [&] {
        // Far beyond the 3 s + 1 s window, however slowly the supervisor starts.
        return Json{{"expires_ms", unix_now_nanos() / 1000000 + 60000}, {"sequence", 1},
                    {"token", folder->token()}};
      },
      [&] {
        // Correct in every member except that it ended one second ago.
        return Json{{"expires_ms", unix_now_nanos() / 1000000 - 1000}, {"sequence", 1},
                    {"token", folder->token()}};
      },
      [&] {
        // Two seconds ahead is within the window, so the sequence given as text is the only reason
        // to refuse.
        return Json{{"expires_ms", unix_now_nanos() / 1000000 + 2000}, {"sequence", "1"},
                    {"token", folder->token()}};
      },
      [&] {
        // Here only the token is wrong.
        return Json{{"expires_ms", unix_now_nanos() / 1000000 + 2000}, {"sequence", 1},
                    {"token", std::string(64, 'b')}};
      },
  };
  for (const auto& make : leases) {
    // The control folder is reused by each case; an old receipt or lease left in place could
    // decide the next result.
    fs::remove(file("lease.json"));
    fs::remove(file("ack.json"));
    fs::remove(dir.path() / "launched");
    write_config({"sh", "-c", "touch launched"});
    const auto lease = make();
    if (lease) write_text(file("lease.json"), json_compact(*lease));
    start();
    // Not renewed, because `finish` would otherwise replace the bad lease with a good one.
    EXPECT_EQ(finish(false), 0u);
    const Json a = ack();
    // Missing, too distant, expired, mistyped and foreign leases all give the same reason.
    EXPECT_EQ(a["reason"], "lease_expired") << (lease ? lease->dump() : "none");
    EXPECT_TRUE(a["exit_code"].is_null());
    EXPECT_EQ(a["descendants_reaped"], true);
    EXPECT_FALSE(fs::exists(dir.path() / "launched"));
  }
}

TEST_F(Supervisor, LeaseThatStopsBeingRenewedEndsTheClient) {
  write_config({"sleep", "32.25"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  // Renewed until the client runs, then never again.
  const auto until = Clock::now() + 10s;
  // Renews while waiting, so that a slow start does not let the lease expire before the client is
  // running.
  while (testing::count_processes({"sleep", "32.25"}) == 0 && Clock::now() < until) {
    (void)wsl_write_lease(*folder);
    std::this_thread::sleep_for(20ms);
  }
  const auto last_renewal = Clock::now();
  EXPECT_EQ(finish(false), 0u);
  // The lease lasts about 3 s from its last write, which came slightly before `last_renewal`; 2.5
  // s leaves room for that gap.
  EXPECT_GE(Clock::now() - last_renewal, 2500ms);
  const Json a = ack();
  EXPECT_EQ(a["reason"], "lease_expired");
  // A client ended by a signal is reported as the negative signal number, here -9.
  EXPECT_EQ(a["exit_code"], -SIGKILL);
  EXPECT_EQ(a["descendants_reaped"], true);
  EXPECT_EQ(testing::count_processes({"sleep", "32.25"}), 0);
}

TEST_F(Supervisor, StandardOutputCapIsExact) {
  // 131072 bytes is the cap itself and still counts as a completed run.
  write_config({"head", "-c", "131072", "/dev/zero"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(ack()["reason"], "completed");
  EXPECT_EQ(ack()["exit_code"], 0);
  EXPECT_EQ(fs::file_size(file("stdout.bin")), 131072u);
}

TEST_F(Supervisor, OneByteOverTheCapOverflows) {
  // The client would stay for 20 s after the extra byte, so the overflow must stop it without
  // waiting for its exit.
  write_config({"sh", "-c", "head -c 131073 /dev/zero; sleep 20"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  const Json a = ack();
  EXPECT_EQ(a["reason"], "output_overflow");
  EXPECT_EQ(a["descendants_reaped"], true);
  // The file keeps the first 131072 bytes; the byte over the cap is never written.
  EXPECT_EQ(fs::file_size(file("stdout.bin")), 131072u);
  EXPECT_EQ(fs::status(file("stdout.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Supervisor, StandardErrorIsCutAndTheRunCompletes) {
  // Standard error over the cap is shortened from 200000 to 131072 bytes without failing the run,
  // unlike standard output. The client's code 4 is passed on and does not change the reason.
  write_config({"sh", "-c", "head -c 200000 /dev/zero >&2; printf done; exit 4"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(ack()["reason"], "completed");
  EXPECT_EQ(ack()["exit_code"], 4);
  EXPECT_EQ(fs::file_size(file("stderr.bin")), 131072u);
  EXPECT_EQ(read_text(file("stdout.bin")), "done");
}

TEST_F(Supervisor, DetachedDaemonIsAdoptedKilledAndReaped) {
  const std::string marker = "4321.125";
  write_text(dir.path() / "script.json", R"({"detach_sleep": ")" + marker + R"(", "answer": "ok"})");
  // The configuration has no member for environment variables, so `env` sets the double's folder.
  write_config({"env", "ONESHOT_DOUBLE_DIR=" + dir.path().string(),
                (testing::oneshot_doubles_dir() / "codex").string()});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  const Json a = ack();
  EXPECT_EQ(a["reason"], "completed");
  EXPECT_EQ(a["descendants_reaped"], true);
  EXPECT_EQ(read_text(file("stdout.bin")), "ok\n");
  // The receipt's claim is checked against the live process list.
  EXPECT_EQ(testing::count_processes({"sleep", marker}), 0);
}

TEST_F(Supervisor, ZeroTimeoutEndsAtTheFirstPass) {
  // No time at all, yet the client is launched and then killed, as the exit code below shows; a
  // run refused before launch would have null.
  write_config({"sleep", "30"}, 0);
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(ack()["reason"], "deadline");
  EXPECT_EQ(ack()["exit_code"], -SIGKILL);
}

TEST_F(Supervisor, ClientThatCannotStartIsALaunchError) {
  write_config({"corvane-no-such-client"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  // The supervisor itself works normally here: it exits with 0 and leaves the failure in its
  // receipt.
  EXPECT_EQ(ack()["reason"], "launch_error");
  EXPECT_TRUE(ack()["exit_code"].is_null());
  EXPECT_EQ(ack()["descendants_reaped"], true);
}

TEST_F(Supervisor, TerminationSignalCancels) {
  write_config({"sleep", "31.75"});
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  // The signal arrives once the client runs.
  const auto until = Clock::now() + 10s;
  while (testing::count_processes({"sleep", "31.75"}) == 0 && Clock::now() < until) {
    (void)wsl_write_lease(*folder);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(child->pid(), SIGTERM);
  EXPECT_EQ(finish(), 0u);
  // The signal gives the same result as a cancel file. `terminate_supervisor` counts on this when
  // it sends SIGTERM first.
  EXPECT_EQ(ack()["reason"], "cancelled");
  EXPECT_EQ(ack()["exit_code"], -SIGKILL);
  EXPECT_EQ(testing::count_processes({"sleep", "31.75"}), 0);
}

TEST_F(Supervisor, ClientReadsTheInputFile) {
  write_config({"cat"});
  // The length is given because the text holds a zero byte: 6 + 1 + 5 = 12. Without it the string
  // would stop at "prompt".
  write_text(file("input.bin"), std::string("prompt\0bytes", 12));
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  start();
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(read_text(file("stdout.bin")), std::string("prompt\0bytes", 12));
}

}  // namespace
}  // namespace corvane
