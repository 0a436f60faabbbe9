#pragma once
// The reading rules of check receipts and exports: the latest receipt of a
// phase, verdict to check, the final status of an attempt, and the
// re-verification of kept receipts, export checks and a manifest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/contract.hpp"
#include "delivery/records.hpp"
#include "delivery/scans.hpp"
#include "judge/verdict.hpp"
#include "platform/error.hpp"

namespace corvane {

// The latest receipt of a phase: the last attempt-<phase>-*.json by path,
// replaced by its result file when there is one; none when the phase was
// never checked.
Result<std::optional<Receipt>> delivery_load_receipt(const std::filesystem::path& folder, std::string_view phase,
                                                     std::string_view delivery_id);
// The same over a listing of the delivery folder already made.
Result<std::optional<Receipt>> delivery_load_receipt(const DeliveryListing& listing, std::string_view phase,
                                                     std::string_view delivery_id);

// A decision at `path`: a folder holding `payload`, or a plain file. True for
// "cancelled", false for "publish".
Result<bool> delivery_read_decision(const std::filesystem::path& path);
// Fixes the decision of an attempt once (decision-<attempt id>/payload, moved
// into place by a rename that never replaces) and returns the one that
// stands: the first published wins, whatever this caller asked.
Result<bool> delivery_publish_decision(const std::filesystem::path& folder, std::string_view attempt_id,
                                       bool cancelled);
// A cancel-request-<n> with n at least `threshold` is in the folder.
bool dir_has_cancel_request_from(const std::filesystem::path& folder, std::uint64_t threshold);

// An attempt's budget is at most 65 seconds; its deadline is started_at plus
// the budget's whole seconds plus one.
inline constexpr std::chrono::seconds kDeliveryMaxBudget{65};
std::uint64_t delivery_attempt_deadline(std::uint64_t started_at, std::chrono::nanoseconds budget);
// A unique stamp as an attempt id: 20 digits, zero-padded, so that text order
// is time order.
std::string delivery_attempt_id(std::uint64_t stamp);
// A running receipt whose deadline is before the current second ended
// without a result.
bool delivery_attempt_interrupted(const Receipt& running, std::uint64_t now_secs);

// The check of one scenario from the judge's verdict.
Check delivery_check_from_verdict(const Json& scenario, const JudgeVerdict& verdict);

// Eligible, at least one check, passed counts within the total, and `passed`
// exactly when every check passed.
bool delivery_check_coherent(const Check& check);

// What an attempt knows when it settles its status.
struct AttemptEnd {
  // "running" when every scenario was judged, else what stopped the loop
  // ("cancelled", "timeout" or "blocked_prerequisite"). Every scenario
  // judged within the time it was given decides, however long the browser
  // took to start.
  std::string_view loop_status;
  bool stop_requested = false;      // a stop request present after the loop
  bool snapshot_unchanged = false;  // the copy's fingerprint, taken again, still matches
  bool cancel_decided = false;      // the attempt's write-once decision says "cancelled"
};
// The status written into the result receipt: "cancelled" over "stale" over
// the others.
std::string delivery_final_status(const AttemptEnd& end, std::span<const Check> checks);
// What the attempt asks of its decision before publishing.
bool delivery_attempt_asks_cancel(std::string_view status_so_far, bool stop_requested_now);

// A kept receipt at export: identity, the outcome its phase requires, one
// coherent check per scenario, and equality with its result file.
Result<void> delivery_verify_export_receipt(const std::filesystem::path& folder, std::span<const Json> scenarios,
                                            std::string_view delivery_id, std::string_view phase,
                                            std::string_view expected_sha256, const Receipt& receipt);

// The content of checks.json: its exact record form, its receipts and, when
// accepted, the kept acceptance and the candidate receipt it names.
Result<void> delivery_verify_export_checks(const std::filesystem::path& folder, const Contract& contract,
                                           std::string_view delivery_id, std::string_view artifact_sha256,
                                           bool accepted, const Json& checks);
// The files of the delivery folder that delivery_verify_export_checks reads
// for checks that parse: both receipts' results, then with a review its
// acceptance and the result of the attempt it names.
std::vector<std::string> delivery_export_checks_files(const ExportChecks& checks, std::string_view artifact_sha256);

// The manifest rules of a published export, against the contract, the file
// list, the kept patch and the kept candidate copy under `candidate_dir`.
Result<void> delivery_verify_manifest(const DeliveryExport& manifest, const Contract& contract,
                                      std::string_view delivery_id, std::string_view artifact_sha256,
                                      std::span<const std::string> files, std::string_view patch,
                                      const std::filesystem::path& candidate_dir);

// Equal as JSON values: same kinds and contents, whatever the key order.
bool delivery_json_equal(const Json& a, const Json& b);

}  // namespace corvane
