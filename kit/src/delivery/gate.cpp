/*
 * Runs a delivery's checks on behalf of a pilot and turns the resulting view into a pass, a
 * failure or a timeout. The contract, the working folder and the baseline are examined in that
 * order, and a refusal at one of these steps returns before the checks start.
 * delivery_register_gate must have run for the pilot to reach this code.
 */
#include "delivery/gate.hpp"

#include <algorithm>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "pilot/gate/gate_command.hpp"
#include "delivery/run.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "platform/wsl.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Follows links and removes `..`, so two spellings of one folder compare equal. A path that does
// not exist gives nullopt.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// A baseline checked on an intact original: a final verdict, every check
// judged, and neither the source nor the copies moved since.
bool baseline_intact(const DeliveryView& view) {
  namespace s = delivery_status;
  if (!view.baseline) return false;
  const Receipt& b = *view.baseline;
  // A failed baseline is as good as a passed one here, since what counts is that it reached a
  // verdict.
  if (b.status != s::kFailed && b.status != s::kPassed) return false;
  // all_of is true for an empty list, hence the separate test for a receipt without checks.
  if (b.checks.empty() || !std::all_of(b.checks.begin(), b.checks.end(), [](const Check& c) { return c.eligible; })) {
    return false;
  }
  for (std::string_view blocking : {s::kSourceChanged, s::kScopeViolation, s::kBaselineChanged,
                                    s::kBaselineNotReproduced}) {
    if (view.status == blocking) return false;
  }
  return true;
}

}  // namespace

Result<GateRun> delivery_run_gate(const fs::path& home, std::string_view delivery_id, const fs::path& work_dir,
                                  std::chrono::nanoseconds time_left, const std::optional<fs::path>& cancel_marker) {
  namespace s = delivery_status;
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  // This has to come before the path is resolved, because resolving follows links and would hide
  // them.
  if (auto plain = delivery_refuse_symlink(work_dir); !plain) return std::unexpected(plain.error());
  // Only a folder that resolves to the candidate copy itself is accepted: a
  // check that cannot be made is no match.
  const auto work = resolve(fs::path(wsl_path_to_windows(work_dir.string())));
  const auto candidate = resolve(loaded->folder / "candidate");
  if (!work || !candidate || *work != *candidate) {
    return std::unexpected(std::string("DELIVERY-GATE: mauvais projet de travail"));
  }
  auto view = delivery_load_view(home, delivery_id, *loaded);
  if (!view) return std::unexpected(view.error());
  if (!baseline_intact(*view)) {
    return std::unexpected(std::string("DELIVERY-BASELINE: verifier un original intact avant tout appel agent"));
  }
  auto after = delivery_gate_checks(home, delivery_id, time_left, cancel_marker);
  if (!after) return std::unexpected(after.error());

  GateRun run;
  run.command = std::string(kDeliveryGatePrefix) + std::string(delivery_id);
  run.output = "DELIVERY " + std::string(delivery_id.substr(0, 8)) + " : " + after->status + ". ";
  if (after->candidate) run.output += delivery_join_check_details(after->candidate->checks);
  // An original that already met the request counts as a pass too.
  run.passed = after->status == s::kTechnicalChecksPassed || after->status == s::kAccepted ||
               after->status == s::kAlreadySatisfied;
  run.timed_out = after->status == s::kTimeout;
  // A timeout is not a pass, so it also exits with 1; timed_out is what tells it from a plain
  // failure.
  run.exit_code = run.passed ? 0 : 1;
  return run;
}

void delivery_register_gate() { pilot_set_delivery_gate_runner(delivery_run_gate); }

}  // namespace corvane
