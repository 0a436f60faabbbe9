/*
 * Pins how a status, a stage, a supervisor lease, a heartbeat and a reason turn into the checks'
 * yes or no answers. The cases start from a fresh sample execution and overwrite just the fields
 * under test, so no state passes from one to the next. Time is a fixed number handed to the
 * checks, which makes heartbeat ages exact. The retry table works on bare texts first, then the
 * same answer is asked for through the execution's reason.
 */
#include "operator_execution/checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "operator_execution/test_support.hpp"

namespace corvane {
namespace {

using testing::sample_execution;

constexpr std::uint64_t kNow = 1'700'000'500;

TEST(OperatorExecutionChecks, TerminalIsExactlyTheThreeEndStatuses) {
  for (const char* status : {"failed", "succeeded", "cancelled"}) {
    auto e = sample_execution();
    e.status = status;
    EXPECT_TRUE(operator_execution_is_terminal(e)) << status;
  }
  for (const char* status : {"Failed", "cancelling", "paused", "running", "authorized"}) {
    auto e = sample_execution();
    e.status = status;
    EXPECT_FALSE(operator_execution_is_terminal(e)) << status;
  }
}

// In the rows below `waiting` implies `live`: the waiting check adds a status and a stage to what
// the live check asks for.
struct SupervisorCase {
  const char* name;
  const char* status;
  const char* stage;
  bool lease;
  std::optional<std::uint64_t> heartbeat;
  bool waiting;
  bool live;
};

TEST(OperatorExecutionChecks, SupervisorChecksFollowTheHeartbeatBound) {
  // The bound sits between the first two rows: age 20 is alive, age 21 is not. A heartbeat at kNow
  // + 500 is alive too, so an unsigned `now - heartbeat` that wraps to a huge age would fail here.
  const std::vector<SupervisorCase> cases = {
      {"20 s old", "paused", "waiting_resources", true, kNow - 20, true, true},
      {"21 s old", "paused", "waiting_resources", true, kNow - 21, false, false},
      {"heartbeat in the future", "paused", "waiting_resources", true, kNow + 500, true, true},
      {"other stage", "paused", "cooldown", true, kNow, false, true},
      {"capital W", "paused", "Waiting_resources", true, kNow, false, true},
      {"building and waiting", "building", "waiting_resources", true, kNow, false, true},
      {"terminal, fresh heartbeat", "failed", "failed", true, kNow, false, false},
      {"heartbeat, no lease", "paused", "waiting_resources", false, kNow, false, false},
      {"lease, no heartbeat", "paused", "waiting_resources", true, std::nullopt, false, false},
      {"cancelling", "cancelling", "cancelling", true, kNow - 3, false, true},
  };
  for (const auto& c : cases) {
    auto e = sample_execution();
    e.status = c.status;
    e.stage = c.stage;
    // Without a lease the sample's own field stays as it is, while the heartbeat is overwritten in
    // each row, also with nullopt.
    if (c.lease) e.supervisor_lease_id = "lease-1";
    e.supervisor_heartbeat_at = c.heartbeat;
    EXPECT_EQ(operator_execution_waiting_supervised(e, kNow), c.waiting) << c.name;
    EXPECT_EQ(operator_execution_supervisor_live(e, kNow), c.live) << c.name;
  }
}

TEST(OperatorExecutionChecks, RetryClassTestsPermanentThenCodesThenTransient) {
  // A stop code counts only as the whole trimmed text, hence "max_turns encore" is false. Lowering
  // touches ASCII alone: the capital \xc3\x89 stays as it is, and that row no longer matches.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {" \t\n", false},
      {"  MAX_TURNS \n", true},
      {"max_turns encore", false},
      {"resources_unavailable", true},
      {"quota_exhausted", true},
      {"client_attention_required", false},
      {"synthese finale indisponible", false},
      {"service indisponible", true},
      {"D\xc3\xa9lai depasse", true},
      {"D\xc3\x89LAI DEPASSE", false},
      {"timeout firewall", false},
      {"session perdue", true},
      {"session: empreinte differente", false},
      {"Le pilote n'a pas termin\xc3\xa9 son tour", true},
      {"can't find pane %3", true},
      {"AGENT_TRUST_DIALOG ouvert", true},
      {"Execution Operator expiree", false},
      {"erreur inconnue", false},
  };
  for (const auto& [text, retryable] : cases) {
    EXPECT_EQ(operator_error_retry_class(text), retryable) << text;
  }
  // The sample carries no reason, and an empty reason must give the same false as an absent one.
  auto e = sample_execution();
  EXPECT_FALSE(operator_execution_reason_retry_class(e));
  e.reason = "engine_busy";
  EXPECT_TRUE(operator_execution_reason_retry_class(e));
  e.reason = "";
  EXPECT_FALSE(operator_execution_reason_retry_class(e));
}

}  // namespace
}  // namespace corvane
