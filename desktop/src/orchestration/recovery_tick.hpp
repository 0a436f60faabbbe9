#pragma once
// The recovery tick the page calls every few seconds: runs a previous
// process left building become waiting, a waiting run gets its relief
// worker, and the run resumes by itself when the user's autonomy consent
// allows it. One tick at a time in the process.
#include <filesystem>
#include <optional>

#include "orchestration/plan_outcome.hpp"
#include "orchestration/recovery.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct RecoveryTickResult {
  RecoveryStatus recovery;
  bool resumed = false;
  std::optional<PlanRunResult> result;
};

// `recovery`, `resumed`, `result` (null when nothing resumed).
Json recovery_tick_result_json(const RecoveryTickResult& tick);

// The tick's steps in order; the first failure ends it with its text. A tick
// that finds another one under way only answers the view.
Result<RecoveryTickResult> orch_recovery_tick();

// The status command's work: the view of the run continuity_next_due picks.
Result<RecoveryStatus> orch_recovery_status(const std::filesystem::path& home);

// Tests only: holds the tick's single-flight slot as a running tick would.
class RecoveryTickHeldForTests {
 public:
  RecoveryTickHeldForTests();
  ~RecoveryTickHeldForTests();
  RecoveryTickHeldForTests(const RecoveryTickHeldForTests&) = delete;
  RecoveryTickHeldForTests& operator=(const RecoveryTickHeldForTests&) = delete;
};

}  // namespace corvane
