#pragma once
// The seventeen texts a delivery's status can take. Plain texts, not an enum:
// views and receipts carry and compare the exact text ("Running" is not
// "running").
#include <string_view>

namespace corvane::delivery_status {

inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kBaselineChanged = "baseline_changed";
inline constexpr std::string_view kScopeViolation = "scope_violation";
inline constexpr std::string_view kSourceChanged = "source_changed";
inline constexpr std::string_view kBaselineNotReproduced = "baseline_not_reproduced";
inline constexpr std::string_view kAwaitingCandidate = "awaiting_candidate";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kTechnicalChecksPassed = "technical_checks_passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kBlockedPrerequisite = "blocked_prerequisite";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kAlreadySatisfied = "already_satisfied";
inline constexpr std::string_view kReceiptInconsistent = "receipt_inconsistent";
inline constexpr std::string_view kAccepted = "accepted";

// A receipt's status while its attempt is under way; never a delivery's.
inline constexpr std::string_view kRunning = "running";

}  // namespace corvane::delivery_status
