/*
 * Converts the five subscription records to and from JSON by means of constexpr field tables
 * instead of code written per type. The public methods only hand their table to the shared record
 * helpers. Tables nest, cost in observation, observation in snapshot, declaration in declarations,
 * so an inner table must be defined before the one that uses it. A member added to a struct is
 * neither written nor read until its table lists it.
 */
#include "subscription/records.hpp"

#include <array>
#include <utility>

#include "platform/record.hpp"

namespace corvane {
namespace {

// The same strings serve writing and reading, so renaming one makes files already written
// unreadable. The size is fixed at 5: with an entry missing, the last slot would be zero-filled
// and an empty name would read as ExactCatalog.
constexpr std::array<std::pair<MonthlyCostStatus, std::string_view>, 5> kStatusNames{{
    {MonthlyCostStatus::ExactCatalog, "exact_catalog"},
    {MonthlyCostStatus::RangeCatalog, "range_catalog"},
    {MonthlyCostStatus::UserDeclared, "user_declared"},
    {MonthlyCostStatus::Free, "free"},
    {MonthlyCostStatus::Unknown, "unknown"},
}};

}  // namespace

std::string_view monthly_cost_status_name(MonthlyCostStatus status) {
  for (const auto& [s, name] : kStatusNames)
    if (s == status) return name;
  // Reached only for a value outside the table, so writing a status always yields a name.
  return "unknown";
}

std::optional<MonthlyCostStatus> monthly_cost_status_from_name(std::string_view name) {
  for (const auto& [s, n] : kStatusNames)
    if (n == name) return s;
  // No fallback to Unknown here: "Free" with a capital gives nothing, and the caller can refuse
  // it.
  return std::nullopt;
}

namespace {

// The tables keep a pointer to this object, so it needs static storage.
constexpr RecordTexts kTexts{.shape = "{0} : objet JSON attendu",
                             .member = "{0} : membre `{1}` absent ou de type invalide",
                             .list = "{0} : liste `{1}` absente ou invalide"};
// Joins the two lookups above into one codec; the message is for a name the second one does not
// find.
constexpr FieldCodec kCostStatus = name_codec<MonthlyCostStatus, &monthly_cost_status_name,
                                              &monthly_cost_status_from_name>("{0} : statut inconnu `{2}`");
using M = MonthlyCost;
constexpr RecordField kCostFields[] = {
    record_field<&M::status>("status", kCostStatus),
    CORVANE_RECORD_FIELDS(M, min_minor, max_minor, currency, source, effective_date, source_url)};
constexpr RecordTable<MonthlyCost> kCost{{.fields = kCostFields, .name = "MonthlyCost", .texts = &kTexts}};

using O = SubscriptionObservation;
constexpr RecordField kObservationFields[] = {
    CORVANE_RECORD_FIELDS(O, agent_id, provider_id, client_id, plan_id, plan_source, observed_at),
    record_field<&O::monthly_cost>("monthly_cost", kCost),
    CORVANE_RECORD_FIELDS(O, detail)};
constexpr RecordTable<SubscriptionObservation> kObservation{
    {.fields = kObservationFields, .name = "SubscriptionObservation", .texts = &kTexts}};

using S = SubscriptionSnapshot;
constexpr RecordField kSnapshotFields[] = {
    CORVANE_RECORD_FIELDS(S, schema, observed_at, catalog_effective_date),
    record_field<&S::observations>("observations", kObservation)};
constexpr RecordTable<SubscriptionSnapshot> kSnapshot{
    {.fields = kSnapshotFields, .name = "SubscriptionSnapshot", .texts = &kTexts}};

using D = SubscriptionDeclaration;
constexpr RecordField kDeclarationFields[] = {
    CORVANE_RECORD_FIELDS(D, agent_id, plan_id, monthly_minor, currency, confirmed_on)};
constexpr RecordTable<SubscriptionDeclaration> kDeclaration{
    {.fields = kDeclarationFields, .name = "SubscriptionDeclaration", .texts = &kTexts}};

constexpr RecordField kDeclarationsFields[] = {
    CORVANE_RECORD_FIELDS(SubscriptionDeclarations, schema),
    record_field<&SubscriptionDeclarations::entries>("entries", kDeclaration)};
constexpr RecordTable<SubscriptionDeclarations> kDeclarations{
    {.fields = kDeclarationsFields, .name = "SubscriptionDeclarations", .texts = &kTexts}};

}  // namespace

Json MonthlyCost::serialize() const { return record_to_json(kCost, *this); }
Result<MonthlyCost> MonthlyCost::deserialize(const Json& value) { return record_from_json(kCost, value); }

Json SubscriptionObservation::serialize() const { return record_to_json(kObservation, *this); }
Result<SubscriptionObservation> SubscriptionObservation::deserialize(const Json& value) {
  return record_from_json(kObservation, value);
}

// The observations are written through their table, not through
// SubscriptionObservation::serialize, so a change made only in that method would not reach the
// snapshot file.
std::string SubscriptionSnapshot::serialize() const { return record_pretty(kSnapshot, *this); }
Result<SubscriptionSnapshot> SubscriptionSnapshot::deserialize(std::string_view bytes) {
  return record_parse(kSnapshot, bytes);
}

Json SubscriptionDeclaration::serialize() const { return record_to_json(kDeclaration, *this); }
Result<SubscriptionDeclaration> SubscriptionDeclaration::deserialize(const Json& value) {
  return record_from_json(kDeclaration, value);
}

std::string SubscriptionDeclarations::serialize() const { return record_pretty(kDeclarations, *this); }
// Takes the raw file text, unlike the entry's own reader, which expects JSON already parsed.
Result<SubscriptionDeclarations> SubscriptionDeclarations::deserialize(std::string_view bytes) {
  return record_parse(kDeclarations, bytes);
}

}  // namespace corvane
