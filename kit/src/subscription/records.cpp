#include "subscription/records.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr std::array<std::pair<MonthlyCostStatus, std::string_view>, 5> kStatusNames{{
    {MonthlyCostStatus::ExactCatalog, "exact_catalog"},
    {MonthlyCostStatus::RangeCatalog, "range_catalog"},
    {MonthlyCostStatus::UserDeclared, "user_declared"},
    {MonthlyCostStatus::Free, "free"},
    {MonthlyCostStatus::Unknown, "unknown"},
}};

std::string member_error(std::string_view record, const JsonMembers& m) {
  return fmt::format("{} : membre `{}` absent ou de type invalide", record, m.failed_key().value_or("?"));
}

Result<void> require_object(const Json& value, std::string_view record) {
  if (!value.is_object()) return std::unexpected(fmt::format("{} : objet JSON attendu", record));
  return {};
}

// A list member: required, an array, each element read by `read`.
template <class T, class Read>
Result<std::vector<T>> read_list(const Json& object, std::string_view key, std::string_view record,
                                 Read read) {
  const Json* list = json_find(object, key);
  if (!list || !list->is_array())
    return std::unexpected(fmt::format("{} : liste `{}` absente ou invalide", record, key));
  std::vector<T> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    auto item = read(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Duplicate keys are refused by the strict parser, at every level.
Result<Json> parse_file(std::string_view bytes) { return json_parse_strict(bytes); }

}  // namespace

std::string_view monthly_cost_status_name(MonthlyCostStatus status) {
  for (const auto& [s, name] : kStatusNames)
    if (s == status) return name;
  return "unknown";
}

std::optional<MonthlyCostStatus> monthly_cost_status_from_name(std::string_view name) {
  for (const auto& [s, n] : kStatusNames)
    if (n == name) return s;
  return std::nullopt;
}

Json MonthlyCost::serialize() const {
  Json o = Json::object();
  o["status"] = monthly_cost_status_name(status);
  o["min_minor"] = json_optional(min_minor);
  o["max_minor"] = json_optional(max_minor);
  o["currency"] = json_optional(currency);
  o["source"] = source;
  o["effective_date"] = json_optional(effective_date);
  o["source_url"] = json_optional(source_url);
  return o;
}

Result<MonthlyCost> MonthlyCost::deserialize(const Json& value) {
  if (auto ok = require_object(value, "MonthlyCost"); !ok) return std::unexpected(ok.error());
  JsonMembers m(value);
  MonthlyCost c;
  const std::string status = m.text("status");
  c.min_minor = m.optional_u64("min_minor");
  c.max_minor = m.optional_u64("max_minor");
  c.currency = m.optional_text("currency");
  c.source = m.text("source");
  c.effective_date = m.optional_text("effective_date");
  c.source_url = m.optional_text("source_url");
  if (!m.ok()) return std::unexpected(member_error("MonthlyCost", m));
  auto s = monthly_cost_status_from_name(status);
  if (!s) return std::unexpected(fmt::format("MonthlyCost : statut inconnu `{}`", status));
  c.status = *s;
  return c;
}

Json SubscriptionObservation::serialize() const {
  Json o = Json::object();
  o["agent_id"] = agent_id;
  o["provider_id"] = provider_id;
  o["client_id"] = client_id;
  o["plan_id"] = json_optional(plan_id);
  o["plan_source"] = plan_source;
  o["observed_at"] = observed_at;
  o["monthly_cost"] = monthly_cost.serialize();
  o["detail"] = detail;
  return o;
}

Result<SubscriptionObservation> SubscriptionObservation::deserialize(const Json& value) {
  if (auto ok = require_object(value, "SubscriptionObservation"); !ok) return std::unexpected(ok.error());
  JsonMembers m(value);
  SubscriptionObservation o;
  o.agent_id = m.text("agent_id");
  o.provider_id = m.text("provider_id");
  o.client_id = m.text("client_id");
  o.plan_id = m.optional_text("plan_id");
  o.plan_source = m.text("plan_source");
  o.observed_at = m.u64("observed_at");
  const Json* cost = m.required("monthly_cost");
  o.detail = m.text("detail");
  if (!m.ok()) return std::unexpected(member_error("SubscriptionObservation", m));
  auto c = MonthlyCost::deserialize(*cost);
  if (!c) return std::unexpected(c.error());
  o.monthly_cost = std::move(*c);
  return o;
}

std::string SubscriptionSnapshot::serialize() const {
  Json o = Json::object();
  o["schema"] = schema;
  o["observed_at"] = observed_at;
  o["catalog_effective_date"] = catalog_effective_date;
  Json list = Json::array();
  for (const auto& obs : observations) list.push_back(obs.serialize());
  o["observations"] = std::move(list);
  return json_pretty(o);
}

Result<SubscriptionSnapshot> SubscriptionSnapshot::deserialize(std::string_view bytes) {
  auto doc = parse_file(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = require_object(*doc, "SubscriptionSnapshot"); !ok) return std::unexpected(ok.error());
  JsonMembers m(*doc);
  SubscriptionSnapshot s;
  s.schema = m.text("schema");
  s.observed_at = m.u64("observed_at");
  s.catalog_effective_date = m.text("catalog_effective_date");
  if (!m.ok()) return std::unexpected(member_error("SubscriptionSnapshot", m));
  auto list = read_list<SubscriptionObservation>(*doc, "observations", "SubscriptionSnapshot",
                                                 SubscriptionObservation::deserialize);
  if (!list) return std::unexpected(list.error());
  s.observations = std::move(*list);
  return s;
}

Json SubscriptionDeclaration::serialize() const {
  Json o = Json::object();
  o["agent_id"] = agent_id;
  o["plan_id"] = json_optional(plan_id);
  o["monthly_minor"] = monthly_minor;
  o["currency"] = currency;
  o["confirmed_on"] = confirmed_on;
  return o;
}

Result<SubscriptionDeclaration> SubscriptionDeclaration::deserialize(const Json& value) {
  if (auto ok = require_object(value, "SubscriptionDeclaration"); !ok) return std::unexpected(ok.error());
  JsonMembers m(value);
  SubscriptionDeclaration d;
  d.agent_id = m.text("agent_id");
  d.plan_id = m.optional_text("plan_id");
  d.monthly_minor = m.u64("monthly_minor");
  d.currency = m.text("currency");
  d.confirmed_on = m.text("confirmed_on");
  if (!m.ok()) return std::unexpected(member_error("SubscriptionDeclaration", m));
  return d;
}

std::string SubscriptionDeclarations::serialize() const {
  Json o = Json::object();
  o["schema"] = schema;
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.serialize());
  o["entries"] = std::move(list);
  return json_pretty(o);
}

Result<SubscriptionDeclarations> SubscriptionDeclarations::deserialize(std::string_view bytes) {
  auto doc = parse_file(bytes);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = require_object(*doc, "SubscriptionDeclarations"); !ok) return std::unexpected(ok.error());
  JsonMembers m(*doc);
  SubscriptionDeclarations d;
  d.schema = m.text("schema");
  if (!m.ok()) return std::unexpected(member_error("SubscriptionDeclarations", m));
  auto list = read_list<SubscriptionDeclaration>(*doc, "entries", "SubscriptionDeclarations",
                                                 SubscriptionDeclaration::deserialize);
  if (!list) return std::unexpected(list.error());
  d.entries = std::move(*list);
  return d;
}

}  // namespace corvane
