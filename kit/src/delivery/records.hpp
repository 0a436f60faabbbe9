#pragma once
// The records of a delivery folder and their JSON mappings. Typed records
// write their members in declared order (`to_json`); as generic values (the
// tools' results, checks.json) every object is sorted by key (`to_value`).
// Readers refuse a repeated or missing member; Contract, DeliveryInput,
// LocalReview and ExportChecks also refuse members they do not know, the
// others skip them. Reader errors are internal texts that callers replace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryContractSchema = "corvane.delivery.v1";
inline constexpr std::string_view kDeliveryReceiptSchema = "corvane.delivery-receipt.v1";
inline constexpr std::string_view kDeliveryExportSchema = "corvane.delivery-export.v1";

// The compact JSON of a value as the delivery id hashes it: object members in
// the order they are held, strings with only '"', '\\' and controls escaped,
// integers in decimal, other numbers in the shortest text that reads back to
// the same double, laid out as Python's repr does ("0.1", "1e+16", "1e-05",
// "100.0"). Stored ids depend on this notation: never change it.
std::string delivery_compact_json(const Json& value);

struct DeliveryInput {
  std::string source_project_id;
  std::string entrypoint;
  std::string objective;
  std::vector<Json> scenarios;  // each held with its keys sorted at every depth
  std::vector<std::string> assets;

  // Declared order; `assets` left out when empty.
  Json to_json() const;
  // Compact form (delivery_compact_json of to_json).
  std::string serialize() const;
  // An object of the five members or an array of four or five values.
  static Result<DeliveryInput> from_value(const Json& value);

  bool operator==(const DeliveryInput&) const = default;
};

struct Contract {
  std::string schema{kDeliveryContractSchema};
  std::uint64_t nonce = 0;
  DeliveryInput input;
  std::string baseline_sha256;

  Json to_json() const;
  // The compact form whose SHA-256 is the delivery id.
  Result<std::string> serialize() const;
  // contract.json as stored: indented, no final line end.
  std::string pretty() const;
  static Result<Contract> from_value(const Json& value);
  // Exactly one JSON value (object or array form), then only white space.
  static Result<Contract> deserialize(std::string_view bytes);
};

// sha256_hex of the compact contract.
Result<std::string> delivery_id_of(const Contract& contract);

struct CheckJob {
  std::uint64_t queued_at = 0;
  std::string phase;
  std::uint64_t deadline = 0;

  Json to_json() const;
  static Result<CheckJob> from_value(const Json& value);
  static Result<CheckJob> deserialize(std::string_view bytes);
};

// "check-queued-<queued_at>.json", "check-finished-<queued_at>.json".
std::string delivery_check_job_name(std::uint64_t queued_at);
std::string delivery_check_finished_name(std::uint64_t queued_at);

struct Check {
  Json viewport = Json::object();
  bool eligible = false;
  bool passed = false;
  std::uint32_t checks_passed = 0;
  std::uint32_t checks_total = 0;
  std::string detail;

  Json to_json() const;
  Json to_value() const;
  static Result<Check> from_value(const Json& value);
  static Result<Check> deserialize(std::string_view bytes);

  bool operator==(const Check&) const = default;
};

struct Receipt {
  std::string schema{kDeliveryReceiptSchema};
  std::string delivery_id;
  std::string attempt_id;
  std::string phase;
  std::string artifact_sha256;
  std::uint64_t started_at = 0;
  std::uint64_t deadline = 0;
  std::string status;
  std::vector<Check> checks;

  Json to_json() const;
  Json to_value() const;
  static Result<Receipt> from_value(const Json& value);
  static Result<Receipt> deserialize(std::string_view bytes);

  bool operator==(const Receipt&) const = default;
};

// "attempt-<phase>-<attempt_id>.json", "result-<phase>-<attempt_id>.json".
std::string delivery_attempt_name(std::string_view phase, std::string_view attempt_id);
std::string delivery_result_name(std::string_view phase, std::string_view attempt_id);

struct LocalReview {
  std::string delivery_id;
  std::string artifact_sha256;
  std::string checked_attempt_id;
  std::uint64_t accepted_at = 0;

  Json to_json() const;
  Json to_value() const;
  static Result<LocalReview> from_value(const Json& value);
  static Result<LocalReview> deserialize(std::string_view bytes);

  bool operator==(const LocalReview&) const = default;
};

// "accepted-<artifact_sha256>.json".
std::string delivery_review_name(std::string_view artifact_sha256);

struct DeliveryExport {
  std::string schema{kDeliveryExportSchema};
  std::string delivery_id;
  std::string artifact_sha256;
  std::string baseline_sha256;
  std::string patch_sha256;
  std::uint64_t patch_bytes = 0;
  std::vector<std::string> files;
  std::string relative_directory;
  bool apply_check_passed = true;
  std::string replay_sha256;
  bool original_modified = false;
  bool accepted = false;

  Json to_json() const;
  Json to_value() const;
  static Result<DeliveryExport> from_value(const Json& value);
  static Result<DeliveryExport> deserialize(std::string_view bytes);

  bool operator==(const DeliveryExport&) const = default;
};

struct ExportChecks {
  Receipt baseline;
  Receipt candidate;
  std::optional<LocalReview> local_review;

  // Always a generic value: keys sorted, `local_review` written as null.
  Json to_value() const;
  static Result<ExportChecks> from_value(const Json& value);
};

struct DeliveryView {
  std::string id;
  std::string project_id;
  std::string source_project_id;
  std::string entrypoint;
  std::string objective;
  std::string task;
  std::string status;
  std::optional<Receipt> baseline;
  std::optional<Receipt> candidate;
  std::optional<std::string> current_sha256;
  bool source_unchanged = false;
  std::vector<std::string> remaining;
  std::optional<LocalReview> local_review;
  std::optional<Json> mission;  // a generic value, keys sorted

  // The page's form: the fourteen keys in declared order, nested records in
  // their own order.
  Json to_json() const;
  // The tools' form: the same keys and values, every object sorted by key.
  Json to_value() const;
};

}  // namespace corvane
