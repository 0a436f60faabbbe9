#include "delivery/checks.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <fmt/format.h>

#include "delivery/files.hpp"
#include "delivery/scans.hpp"
#include "delivery/status.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

constexpr std::size_t kReceiptLimit = 65'536;
constexpr std::size_t kReviewLimit = 2'048;

Json scenario_viewport(const Json& scenario) {
  const Json* v = json_find(scenario, "viewport");
  return v ? json_sorted_keys(*v) : Json::object();
}

}  // namespace

bool delivery_json_equal(const Json& a, const Json& b) { return json_canonical(a) == json_canonical(b); }

Result<std::optional<Receipt>> delivery_load_receipt(const std::filesystem::path& folder, std::string_view phase,
                                                     std::string_view delivery_id) {
  auto listing = delivery_list_folder(folder);
  if (!listing) return fail("DELIVERY-READ");
  return delivery_load_receipt(*listing, phase, delivery_id);
}

Result<std::optional<Receipt>> delivery_load_receipt(const DeliveryListing& listing, std::string_view phase,
                                                     std::string_view delivery_id) {
  const auto& folder = listing.folder;
  auto attempts = delivery_json_files_with_prefix(listing, "attempt-" + std::string(phase) + "-");
  if (attempts.empty()) return std::optional<Receipt>{};
  const auto& latest = *std::max_element(attempts.begin(), attempts.end());
  auto bytes = delivery_read_file_limited(latest, kReceiptLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto running = Receipt::deserialize(*bytes);
  if (!running) return fail("DELIVERY-RECEIPT");
  if (!delivery_is_attempt_id(running->attempt_id)) return fail("DELIVERY-RECEIPT: tentative invalide");
  Receipt chosen = *running;
  const auto result_path = folder / delivery_result_name(phase, running->attempt_id);
  struct stat st {};
  if (::lstat(result_path.c_str(), &st) == 0) {
    auto result_bytes = delivery_read_file_limited(result_path, kReceiptLimit);
    if (!result_bytes) return std::unexpected(result_bytes.error());
    auto result = Receipt::deserialize(*result_bytes);
    if (!result) return fail("DELIVERY-RECEIPT");
    chosen = std::move(*result);
  }
  if (chosen.schema != kDeliveryReceiptSchema || chosen.delivery_id != delivery_id || chosen.phase != phase ||
      chosen.attempt_id != running->attempt_id) {
    return fail("DELIVERY-RECEIPT: identite incoherente");
  }
  return std::optional<Receipt>(std::move(chosen));
}

Result<bool> delivery_read_decision(const std::filesystem::path& path) {
  if (auto r = delivery_refuse_symlink(path); !r) return std::unexpected(r.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("DELIVERY-RECEIPT: decision indisponible");
  auto bytes = delivery_read_file_limited(S_ISDIR(st.st_mode) ? path / "payload" : path, 16);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes == "publish") return false;
  if (*bytes == "cancelled") return true;
  return fail("DELIVERY-RECEIPT: decision invalide");
}

Result<bool> delivery_publish_decision(const std::filesystem::path& folder, std::string_view attempt_id,
                                       bool cancelled) {
  const auto target = folder / ("decision-" + std::string(attempt_id));
  if (auto r = delivery_refuse_symlink(target); !r) return std::unexpected(r.error());
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return delivery_read_decision(target);
  if (errno != ENOENT) return fail("DELIVERY-RECEIPT: decision indisponible");
  // The counter is unique within this process only: another process may
  // hold the same name, so a taken name is drawn again.
  std::filesystem::path temp;
  for (int tries = 0;; ++tries) {
    temp = folder / fmt::format("decision-{}.tmp", unique_timestamp_nanos());
    if (::mkdir(temp.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries == 8) return fail("DELIVERY-RECEIPT: preparation de decision impossible");
  }
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{temp};
  if (auto r = delivery_write_new_file(temp / "payload", cancelled ? "cancelled" : "publish"); !r) {
    return std::unexpected(r.error());
  }
  // The folder arrives whole with its payload, and never over another's.
  if (move_no_replace(temp, target)) {
    sync_dir(folder);
    return delivery_read_decision(target);
  }
  if (::lstat(target.c_str(), &st) == 0) return delivery_read_decision(target);
  return fail("DELIVERY-RECEIPT: decision atomique indisponible");
}

bool dir_has_cancel_request_from(const std::filesystem::path& folder, std::uint64_t threshold) {
  constexpr std::string_view kPrefix = "cancel-request-";
  auto listing = delivery_list_folder(folder);
  if (!listing) return false;
  for (const auto& entry : listing->entries) {
    if (!entry.readable || !entry.name.starts_with(kPrefix)) continue;
    const auto number = text_parse_u64(std::string_view(entry.name).substr(kPrefix.size()));
    if (number && *number >= threshold) return true;
  }
  return false;
}

std::uint64_t delivery_attempt_deadline(std::uint64_t started_at, std::chrono::nanoseconds budget) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::min<std::chrono::nanoseconds>(
      std::max<std::chrono::nanoseconds>(budget, std::chrono::nanoseconds::zero()), kDeliveryMaxBudget));
  return started_at + static_cast<std::uint64_t>(whole.count()) + 1;
}

std::string delivery_attempt_id(std::uint64_t stamp) { return fmt::format("{:020}", stamp); }

bool delivery_attempt_interrupted(const Receipt& running, std::uint64_t now_secs) {
  return running.status == delivery_status::kRunning && running.deadline < now_secs;
}

Check delivery_check_from_verdict(const Json& scenario, const JudgeVerdict& verdict) {
  Check check;
  check.viewport = scenario_viewport(scenario);
  if (verdict.test_counts) {
    check.checks_passed = verdict.test_counts->passed;
    check.checks_total = verdict.test_counts->total;
  }
  check.eligible = verdict.test_counts && verdict.test_counts->total >= 1;
  check.passed = verdict.grade == JudgeGrade::ok;
  check.detail = verdict.detail;
  return check;
}

bool delivery_check_coherent(const Check& check) {
  return check.eligible && check.checks_total >= 1 && check.checks_passed <= check.checks_total &&
         check.passed == (check.checks_passed == check.checks_total);
}

std::string delivery_final_status(const AttemptEnd& end, std::span<const Check> checks) {
  namespace s = delivery_status;
  std::string status(end.loop_status);
  if (end.stop_requested) {
    status = s::kCancelled;
  } else if (status == s::kRunning) {
    if (std::any_of(checks.begin(), checks.end(), [](const Check& c) { return !c.eligible; })) {
      // Eligibility first: an unjudged scenario says nothing about passing.
      status = s::kBlockedPrerequisite;
    } else if (std::any_of(checks.begin(), checks.end(), [](const Check& c) { return !c.passed; })) {
      status = s::kFailed;
    } else {
      status = s::kPassed;
    }
  }
  if (!end.snapshot_unchanged) status = s::kStale;
  if (end.cancel_decided) status = s::kCancelled;
  return status;
}

bool delivery_attempt_asks_cancel(std::string_view status_so_far, bool stop_requested_now) {
  return status_so_far == delivery_status::kCancelled || stop_requested_now;
}

Result<void> delivery_verify_export_receipt(const std::filesystem::path& folder, std::span<const Json> scenarios,
                                            std::string_view delivery_id, std::string_view phase,
                                            std::string_view expected_sha256, const Receipt& receipt) {
  constexpr std::string_view kIncoherent = "DELIVERY-EXPORT: controles incoherents";
  const bool candidate = phase == "candidate";
  if (receipt.schema != kDeliveryReceiptSchema || receipt.delivery_id != delivery_id || receipt.phase != phase ||
      receipt.artifact_sha256 != expected_sha256 || !delivery_is_attempt_id(receipt.attempt_id)) {
    return fail(kIncoherent);
  }
  if (receipt.status != (candidate ? delivery_status::kPassed : delivery_status::kFailed)) return fail(kIncoherent);
  if (receipt.checks.size() != scenarios.size()) return fail(kIncoherent);
  const auto passed = [](const Check& c) { return c.passed; };
  if (candidate ? !std::all_of(receipt.checks.begin(), receipt.checks.end(), passed)
                : std::all_of(receipt.checks.begin(), receipt.checks.end(), passed)) {
    return fail(kIncoherent);
  }
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Check& check = receipt.checks[i];
    if (!delivery_check_coherent(check) || !delivery_json_equal(check.viewport, scenario_viewport(scenarios[i]))) {
      return fail(kIncoherent);
    }
  }
  auto bytes = delivery_read_file_limited(folder / delivery_result_name(phase, receipt.attempt_id), kReceiptLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto kept = json_parse_strict(*bytes);
  if (!kept) return fail("DELIVERY-EXPORT: recu historique invalide");
  if (!delivery_json_equal(*kept, receipt.to_value())) return fail("DELIVERY-EXPORT: controles conserves modifies");
  return {};
}

Result<void> delivery_verify_export_checks(const std::filesystem::path& folder, const Contract& contract,
                                           std::string_view delivery_id, std::string_view artifact_sha256,
                                           bool accepted, const Json& checks) {
  auto record = ExportChecks::from_value(checks);
  if (!record) return fail("DELIVERY-EXPORT: controles incomplets");
  if (!delivery_json_equal(record->to_value(), checks) || record->local_review.has_value() != accepted) {
    return fail("DELIVERY-EXPORT: controles conserves modifies");
  }
  const auto& scenarios = contract.input.scenarios;
  if (auto r = delivery_verify_export_receipt(folder, scenarios, delivery_id, "baseline", contract.baseline_sha256,
                                              record->baseline);
      !r) {
    return r;
  }
  if (auto r = delivery_verify_export_receipt(folder, scenarios, delivery_id, "candidate", artifact_sha256,
                                              record->candidate);
      !r) {
    return r;
  }
  if (!record->local_review) return {};
  const LocalReview& review = *record->local_review;
  if (review.delivery_id != delivery_id || review.artifact_sha256 != artifact_sha256 ||
      !delivery_is_attempt_id(review.checked_attempt_id)) {
    return fail("DELIVERY-EXPORT: acceptation incoherente");
  }
  auto review_bytes = delivery_read_file_limited(folder / delivery_review_name(artifact_sha256), kReviewLimit);
  if (!review_bytes) return std::unexpected(review_bytes.error());
  auto kept_review = json_parse_strict(*review_bytes);
  if (!kept_review) return fail("DELIVERY-EXPORT: acceptation illisible");
  if (!delivery_json_equal(*kept_review, review.to_value())) {
    return fail("DELIVERY-EXPORT: acceptation conservee modifiee");
  }
  auto accepted_bytes =
      delivery_read_file_limited(folder / delivery_result_name("candidate", review.checked_attempt_id), kReceiptLimit);
  if (!accepted_bytes) return std::unexpected(accepted_bytes.error());
  auto accepted_receipt = Receipt::deserialize(*accepted_bytes);
  if (!accepted_receipt) return fail("DELIVERY-EXPORT: controle accepte illisible");
  if (auto r = delivery_verify_export_receipt(folder, scenarios, delivery_id, "candidate", artifact_sha256,
                                              *accepted_receipt);
      !r) {
    return r;
  }
  if (accepted_receipt->attempt_id != review.checked_attempt_id) {
    return fail("DELIVERY-EXPORT: tentative acceptee incoherente");
  }
  return {};
}

std::vector<std::string> delivery_export_checks_files(const ExportChecks& checks, std::string_view artifact_sha256) {
  std::vector<std::string> files{delivery_result_name("baseline", checks.baseline.attempt_id),
                                 delivery_result_name("candidate", checks.candidate.attempt_id)};
  if (checks.local_review) {
    files.push_back(delivery_review_name(artifact_sha256));
    files.push_back(delivery_result_name("candidate", checks.local_review->checked_attempt_id));
  }
  return files;
}

Result<void> delivery_verify_manifest(const DeliveryExport& manifest, const Contract& contract,
                                      std::string_view delivery_id, std::string_view artifact_sha256,
                                      std::span<const std::string> files, std::string_view patch,
                                      const std::filesystem::path& candidate_dir) {
  constexpr std::string_view kModified = "DELIVERY-EXPORT: artefact conserve modifie";
  const std::string relative = "deliveries/" + std::string(delivery_id) + "/exports/" + std::string(artifact_sha256);
  const bool holds = manifest.schema == kDeliveryExportSchema && manifest.delivery_id == delivery_id &&
                     manifest.artifact_sha256 == artifact_sha256 &&
                     manifest.baseline_sha256 == contract.baseline_sha256 &&
                     manifest.artifact_sha256 != manifest.baseline_sha256 && manifest.relative_directory == relative &&
                     manifest.apply_check_passed && !manifest.original_modified &&
                     manifest.replay_sha256 == artifact_sha256 &&
                     std::equal(manifest.files.begin(), manifest.files.end(), files.begin(), files.end()) &&
                     manifest.patch_sha256 == sha256_hex(patch) && manifest.patch_bytes == patch.size();
  if (!holds) return fail(kModified);
  auto kept = delivery_read_snapshot(candidate_dir, contract.input);
  if (!kept) return std::unexpected(kept.error());
  if (static_snapshot_sha256(*kept) != artifact_sha256) return fail(kModified);
  return {};
}

}  // namespace corvane
