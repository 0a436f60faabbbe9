/*
 * Checks the request reload and the Hermes outcomes against a temporary home, reading back what
 * was really stored or journalled. The first test changes one condition at a time around a claimed
 * request; the second runs a table of failures, then both kinds of success, and looks at the
 * newest event after each call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "diagnostics/journal.hpp"
#include "operator/request_support_test.hpp"
#include "orchestration/mission_review.hpp"
#include "orchestration/seal.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

TEST(MissionReview, TheBoundRequestMustStillBeClaimedUnchangedAndLive) {
  testing::TempDir home;
  auto r = testing::pending_request("r1", "Relire la page d'accueil du site", 1000);
  r.status = "claimed";
  // The status was edited after the request was built, so the fingerprint is renewed before
  // storing.
  r = testing::refingerprinted(std::move(r));
  ASSERT_TRUE(operator_request_store(home.path(), r));
  const std::string gone = orch_error::kOperatorGone.text();
  const std::string expired = orch_error::kOperatorExpired.text();
  EXPECT_EQ(orch_reload_bound_request(home.path(), "r2", r.request_sha256, 1000).error(), gone);
  // Only the fingerprint differs here; the id and the time are good.
  EXPECT_EQ(orch_reload_bound_request(home.path(), "r1", "autre", 1000).error(), expired);
  // The expiry second itself still counts as live: `expires_at` is accepted just below,
  // `expires_at + 1` is refused.
  EXPECT_EQ(orch_reload_bound_request(home.path(), "r1", r.request_sha256, r.expires_at + 1).error(), expired);
  auto live = orch_reload_bound_request(home.path(), "r1", r.request_sha256, r.expires_at);
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->request_id, "r1");

  // Back to pending (the lane released it): no longer the mission's.
  r.status = "pending";
  auto stored = operator_request_store(home.path(), r);
  ASSERT_TRUE(stored) << stored.error();
  // Fingerprint and time would pass, so the refusal comes from the status alone.
  EXPECT_EQ(orch_reload_bound_request(home.path(), "r1", r.request_sha256, 1000).error(), expired);
}

TEST(MissionReview, HermesFailuresAreCancelledOrFailedNeverAFallback) {
  testing::TempDir home;
  const OrchMissionEvents at{home.path(), "o1", "app"};
  const fs::path stop = home.path() / "orchestra" / "o1.stop";
  struct Case {
    std::string error;
    bool stop;
    std::string expected, code;
  };
  const std::string cancelled = orch_error::kHermesCancelled.text();
  const std::string failed = orch_error::kHermes.text();
  // The first two cases are cancelled by their text, the third by the stop file although its text
  // says nothing of it, and the last has neither.
  for (const Case& c : {Case{"Consultation ANNULÉE par le provider", false, cancelled, "operator_hermes_consultation_cancelled"},
                        Case{"worker Hermes Operator interrompu : annul", false, cancelled, "operator_hermes_consultation_cancelled"},
                        Case{"délai dépassé", true, cancelled, "operator_hermes_consultation_cancelled"},
                        Case{"provider injoignable", false, failed, "operator_hermes_consultation_failed"}}) {
    SCOPED_TRACE(c.error);
    if (c.stop) testing::write_text(stop, "expired\n");
    EXPECT_EQ(orch_hermes_failure(at, c.error, stop), c.expected);
    // A limit of 1 gives the newest event, the one just recorded.
    const auto events = diag_read_events(home.path(), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().code, c.code);
    EXPECT_TRUE(events.front().terminal);
    // Without this the third case's stop file would turn the last case into a cancellation;
    // removing an absent file is no error.
    fs::remove(stop);
  }
  ASSERT_TRUE(orch_hermes_reviewed(at, true));
  EXPECT_EQ(diag_read_events(home.path(), 1).front().code, "operator_hermes_contribution_reused");
  ASSERT_TRUE(orch_hermes_reviewed(at, false));
  EXPECT_EQ(diag_read_events(home.path(), 1).front().code, "operator_hermes_contribution_recorded");
}

}  // namespace
}  // namespace corvane
