#include "delivery/run.hpp"

#include <mutex>

#include "delivery/checks.hpp"
#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "diagnostics/journal.hpp"
#include "judge/browser.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/lease.hpp"

namespace corvane {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds kScenarioFloor = std::chrono::milliseconds(100);

// Function-local: a test program may install a source before main.
std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
DeliveryVerdictSource& scripted_source() {
  static DeliveryVerdictSource s;
  return s;
}

JudgeVerdict judge_scenario(const fs::path& scratch, std::string_view entrypoint, const StaticSiteFiles& files,
                            std::string_view scenario, nanoseconds limit) {
  DeliveryVerdictSource source;
  {
    std::lock_guard lock(source_mutex());
    source = scripted_source();
  }
  if (source) return source(scratch, entrypoint, files, scenario, limit);
  return judge_check_static_site(scratch, entrypoint, files, scenario, limit);
}

Result<StaticSnapshot> read_phase(const fs::path& folder, const Contract& contract, bool baseline) {
  return baseline ? delivery_read_baseline(folder, contract) : delivery_read_candidate(folder, contract);
}

bool stop_requested(const fs::path& folder, const std::string& attempt_id,
                    const std::optional<fs::path>& stop_marker, std::uint64_t threshold) {
  std::error_code ec;
  return (stop_marker && pilot_cancel_requested(stop_marker)) ||
         fs::exists(folder / ("cancel-" + attempt_id), ec) || dir_has_cancel_request_from(folder, threshold);
}

}  // namespace

void delivery_set_verdict_source_for_tests(DeliveryVerdictSource source) {
  std::lock_guard lock(source_mutex());
  scripted_source() = std::move(source);
}

Result<Receipt> delivery_run_checks(const fs::path& home, std::string_view delivery_id, std::string_view phase,
                                    nanoseconds budget, const std::optional<fs::path>& stop_marker,
                                    std::uint64_t cancel_threshold) {
  namespace s = delivery_status;
  // The lease wait and the snapshot count against the budget.
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t started_at = unix_now_secs();
  const bool baseline = phase == "baseline";

  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path& folder = loaded->folder;
  const Contract& contract = loaded->contract;
  auto lease = lease_lock_acquire(folder, "delivery");
  if (!lease) return std::unexpected(lease.error());
  // The lease keeps the delivery's writers out: a temporary left is a killed one's.
  diag_sweep_stale_temps(home, folder, kDeliveryTempPrefixes);

  auto copy = read_phase(folder, contract, baseline);
  if (!copy) return std::unexpected(copy.error());
  const std::string digest = static_snapshot_sha256(*copy);
  if (baseline && digest != contract.baseline_sha256) {
    return std::unexpected(std::string("DELIVERY-BASELINE: original modifie"));
  }

  budget = std::clamp(budget, nanoseconds::zero(), nanoseconds(kDeliveryMaxBudget));
  Receipt receipt;
  receipt.delivery_id = std::string(delivery_id);
  receipt.attempt_id = delivery_attempt_id(unique_timestamp_nanos());
  receipt.phase = std::string(phase);
  receipt.artifact_sha256 = digest;
  receipt.status = std::string(s::kRunning);
  receipt.started_at = started_at;
  receipt.deadline = delivery_attempt_deadline(started_at, budget);
  if (auto written = delivery_write_receipt_new(folder / delivery_attempt_name(phase, receipt.attempt_id), receipt);
      !written) {
    return std::unexpected(written.error());
  }

  const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  const fs::path scratch = folder / "scratch";
  for (const Json& scenario : contract.input.scenarios) {
    if (stop_requested(folder, receipt.attempt_id, stop_marker, cancel_threshold)) {
      receipt.status = std::string(s::kCancelled);
      break;
    }
    const auto spent = elapsed();
    if (spent > budget || budget - spent < kScenarioFloor) {
      receipt.status = std::string(s::kTimeout);
      break;
    }
    const JudgeVerdict verdict = judge_scenario(scratch, contract.input.entrypoint, *copy,
                                                delivery_compact_json(scenario), budget - spent);
    receipt.checks.push_back(delivery_check_from_verdict(scenario, verdict));
    // A scenario left unjudged ends the run: cut short by the time it was
    // given, the budget ran out; otherwise the browser could not judge it
    // (it did not start in time, say), which blocks the run whatever time
    // is left. No later scenario decides anything.
    if (!receipt.checks.back().eligible) {
      receipt.status = std::string(judge_browser_cut_by_limit(verdict) ? s::kTimeout : s::kBlockedPrerequisite);
      break;
    }
  }

  AttemptEnd end;
  end.loop_status = receipt.status;
  end.stop_requested = stop_requested(folder, receipt.attempt_id, stop_marker, cancel_threshold);
  auto again = read_phase(folder, contract, baseline);
  end.snapshot_unchanged = again && static_snapshot_sha256(*again) == digest;
  const std::string settled = delivery_final_status(end, receipt.checks);
  const bool ask_cancel = delivery_attempt_asks_cancel(
      settled, stop_requested(folder, receipt.attempt_id, stop_marker, cancel_threshold));
  auto decided = delivery_publish_decision(folder, receipt.attempt_id, ask_cancel);
  if (!decided) return std::unexpected(decided.error());
  end.cancel_decided = *decided;
  receipt.status = delivery_final_status(end, receipt.checks);

  if (auto written = delivery_write_receipt_new(folder / delivery_result_name(phase, receipt.attempt_id), receipt);
      !written) {
    return std::unexpected(written.error());
  }
  return receipt;
}

Result<DeliveryView> delivery_verify_phase(const fs::path& home, std::string_view delivery_id, bool baseline,
                                           std::uint64_t cancel_threshold) {
  auto ran = delivery_run_checks(home, delivery_id, baseline ? "baseline" : "candidate", kDeliveryMaxBudget,
                                 std::nullopt, cancel_threshold);
  if (!ran) return std::unexpected(ran.error());
  return delivery_load_view(home, delivery_id);
}

Result<DeliveryView> delivery_gate_checks(const fs::path& home, std::string_view delivery_id, nanoseconds budget,
                                          const std::optional<fs::path>& stop_marker) {
  auto ran = delivery_run_checks(home, delivery_id, "candidate", budget, stop_marker, unix_now_nanos());
  if (!ran) return std::unexpected(ran.error());
  return delivery_load_view(home, delivery_id);
}

}  // namespace corvane
