#pragma once
// The five subscription records and the exact text of their two files
// (`subscription-snapshot.json`, `subscription-declarations.json`).
// Readers skip keys they do not know, refuse a repeated key, a missing
// required member and a wrong type; they check no schema or value range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kSubscriptionSnapshotSchema = "corvane.subscription-snapshot.v1";
inline constexpr std::string_view kSubscriptionDeclarationsSchema = "corvane.subscription-declarations.v1";

enum class MonthlyCostStatus { ExactCatalog, RangeCatalog, UserDeclared, Free, Unknown };

std::string_view monthly_cost_status_name(MonthlyCostStatus status);
// Exactly one of the five names, else nothing.
std::optional<MonthlyCostStatus> monthly_cost_status_from_name(std::string_view name);

struct MonthlyCost {
  MonthlyCostStatus status = MonthlyCostStatus::Unknown;
  std::optional<std::uint64_t> min_minor;
  std::optional<std::uint64_t> max_minor;
  std::optional<std::string> currency;
  std::string source = "not_proven";
  std::optional<std::string> effective_date;
  std::optional<std::string> source_url;

  Json serialize() const;
  static Result<MonthlyCost> deserialize(const Json& value);
  bool operator==(const MonthlyCost&) const = default;
};

struct SubscriptionObservation {
  std::string agent_id;
  std::string provider_id;
  std::string client_id;
  std::optional<std::string> plan_id;
  std::string plan_source;
  std::uint64_t observed_at = 0;
  MonthlyCost monthly_cost;
  std::string detail;

  Json serialize() const;
  static Result<SubscriptionObservation> deserialize(const Json& value);
  bool operator==(const SubscriptionObservation&) const = default;
};

struct SubscriptionSnapshot {
  std::string schema{kSubscriptionSnapshotSchema};
  std::uint64_t observed_at = 0;
  std::string catalog_effective_date;
  std::vector<SubscriptionObservation> observations;

  // The whole file text: two-space indentation, no final line feed.
  std::string serialize() const;
  static Result<SubscriptionSnapshot> deserialize(std::string_view bytes);
  bool operator==(const SubscriptionSnapshot&) const = default;
};

struct SubscriptionDeclaration {
  std::string agent_id;
  std::optional<std::string> plan_id;
  std::uint64_t monthly_minor = 0;
  std::string currency;
  std::string confirmed_on;

  Json serialize() const;
  static Result<SubscriptionDeclaration> deserialize(const Json& value);
  bool operator==(const SubscriptionDeclaration&) const = default;
};

struct SubscriptionDeclarations {
  std::string schema{kSubscriptionDeclarationsSchema};
  std::vector<SubscriptionDeclaration> entries;

  std::string serialize() const;
  static Result<SubscriptionDeclarations> deserialize(std::string_view bytes);
  bool operator==(const SubscriptionDeclarations&) const = default;
};

}  // namespace corvane
