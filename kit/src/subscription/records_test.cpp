/*
 * Pins the exact JSON text of subscription snapshots and declarations and checks which texts their
 * readers accept. One helper builds a fully filled observation that the tests then alter, another
 * wraps a chosen cost in a compact snapshot text. The tests move from exact output, through
 * members written as null, to tables of accepted and refused texts, and end with whole files
 * compared with fixtures and read back.
 */
#include <gtest/gtest.h>

#include <string>

#include "subscription/catalog.hpp"
#include "subscription/records.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

// Fills every member set here with a value, so a test that needs a missing plan or another cost
// overwrites that field afterwards. The cost comes from the catalogue lookup, which means the
// exact-text test below also pins the catalogue's range of 10000 to 20000 minor units.
SubscriptionObservation fable_max() {
  SubscriptionObservation o;
  o.agent_id = "fable";
  o.provider_id = "anthropic";
  o.client_id = "claude-code";
  o.plan_id = "max";
  o.plan_source = "cli_structured";
  o.observed_at = 1'790'000'000;
  o.monthly_cost = subscription_price_plan("anthropic", "max");
  o.detail = "forfait lu dans une sortie CLI structurée et bornée";
  return o;
}

// Compares text, not parsed JSON: member order, the two-space indentation and the missing final
// line feed all count. Reordering fields in the writer breaks this test even though the JSON would
// mean the same.
TEST(SubscriptionRecords, SnapshotFileTextIsExact) {
  // The schema is not set here yet appears in the expected text, so it must come from the record's
  // own default.
  SubscriptionSnapshot s;
  s.observed_at = 1'790'000'000;
  s.catalog_effective_date = "2026-08-03";
  s.observations.push_back(fable_max());
  const std::string text = s.serialize();
  EXPECT_EQ(text,
            "{\n"
            "  \"schema\": \"corvane.subscription-snapshot.v1\",\n"
            "  \"observed_at\": 1790000000,\n"
            "  \"catalog_effective_date\": \"2026-08-03\",\n"
            "  \"observations\": [\n"
            "    {\n"
            "      \"agent_id\": \"fable\",\n"
            "      \"provider_id\": \"anthropic\",\n"
            "      \"client_id\": \"claude-code\",\n"
            "      \"plan_id\": \"max\",\n"
            "      \"plan_source\": \"cli_structured\",\n"
            "      \"observed_at\": 1790000000,\n"
            "      \"monthly_cost\": {\n"
            "        \"status\": \"range_catalog\",\n"
            "        \"min_minor\": 10000,\n"
            "        \"max_minor\": 20000,\n"
            "        \"currency\": \"USD\",\n"
            "        \"source\": \"official_catalog\",\n"
            "        \"effective_date\": \"2026-08-03\",\n"
            "        \"source_url\": \"https://www.anthropic.com/pricing\"\n"
            "      },\n"
            "      \"detail\": \"forfait lu dans une sortie CLI structurée et bornée\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Equality after reading back also covers the nested cost and its optional members, which a text
  // comparison of the writer alone would not prove for the reader.
  auto back = SubscriptionSnapshot::deserialize(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  // An empty list stays on one line as [], unlike the filled list above, which opens over several
  // lines.
  SubscriptionDeclarations empty;
  EXPECT_EQ(empty.serialize(), "{\n  \"schema\": \"corvane.subscription-declarations.v1\",\n  \"entries\": []\n}");
}

TEST(SubscriptionRecords, UnknownCostAndMissingPlanRoundTripAsNulls) {
  SubscriptionObservation o = fable_max();
  o.plan_id.reset();
  o.monthly_cost = subscription_unknown_cost();
  const Json j = o.serialize();
  // Absent values are written as null rather than left out, so the cost keeps its seven members
  // whatever its status.
  EXPECT_EQ(json_compact(j["monthly_cost"]),
            R"({"status":"unknown","min_minor":null,"max_minor":null,"currency":null,"source":"not_proven",)"
            R"("effective_date":null,"source_url":null})");
  EXPECT_TRUE(j["plan_id"].is_null());
  // A null plan and a plan member that is missing altogether must read as the same observation;
  // the loop below runs both forms.
  Json without = j;
  without.erase("plan_id");
  for (const Json& form : {j, without}) {
    auto back = SubscriptionObservation::deserialize(form);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);
  }
  // An empty plan text is a present plan.
  Json empty_plan = j;
  empty_plan["plan_id"] = "";
  EXPECT_EQ(SubscriptionObservation::deserialize(empty_plan)->plan_id, std::optional<std::string>(""));
}

// One snapshot text with `cost` as the single observation's monthly cost.
std::string snapshot_with_cost(const std::string& cost, const std::string& extra = "") {
  // The extra text lands inside the observation, right after its detail, so it has to start with a
  // comma to keep the JSON well formed.
  return R"({"schema":"corvane.subscription-snapshot.v1","observed_at":1,"catalog_effective_date":"2026-08-03",)"
         R"("observations":[{"agent_id":"kimi","provider_id":"moonshot","client_id":"kimi-cli","plan_id":null,)"
         R"("plan_source":"not_exposed","observed_at":1,"monthly_cost":)" +
         cost + R"(,"detail":"d")" + extra + "}]}";
}

TEST(SubscriptionRecords, ReadersAcceptAndRefuseByTheRules) {
  const std::string base_cost = R"("currency":null,"source":"not_proven","effective_date":null,"source_url":null)";
  // The minimum is pasted in without quotes, which lets a case try a negative number, a fraction,
  // an exponent or a quoted string in the same place.
  auto cost = [&](const std::string& status, const std::string& min) {
    return R"({"status":")" + status + R"(","min_minor":)" + min + R"(,"max_minor":null,)" + base_cost + "}";
  };
  struct Case {
    std::string text;
    bool reads;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and reads; one more is refused
  // instead of wrapping. 1e3 is refused although its value is whole, and a status must match in
  // case. White space after the closing brace is accepted, other trailing text is not.
  const Case cases[] = {
      {snapshot_with_cost(cost("unknown", "null")), true},
      {snapshot_with_cost(cost("free", "0")), true},
      {snapshot_with_cost(cost("unknown", "18446744073709551615")), true},
      {snapshot_with_cost(cost("Free", "0")), false},
      {snapshot_with_cost(cost("FREE", "0")), false},
      {snapshot_with_cost(cost("estimated", "0")), false},
      {snapshot_with_cost(cost("unknown", "-1")), false},
      {snapshot_with_cost(cost("unknown", "1.5")), false},
      {snapshot_with_cost(cost("unknown", "1e3")), false},
      {snapshot_with_cost(cost("unknown", "\"12\"")), false},
      {snapshot_with_cost(cost("unknown", "18446744073709551616")), false},
      // A member given twice, a missing source, a cost given as text.
      {snapshot_with_cost(R"({"status":"unknown","min_minor":null,"max_minor":null,"currency":null,"currency":null,)"
                          R"("source":"not_proven","effective_date":null,"source_url":null})"),
       false},
      {snapshot_with_cost(R"({"status":"unknown","min_minor":null,"max_minor":null,"currency":null,)"
                          R"("effective_date":null,"source_url":null})"),
       false},
      {snapshot_with_cost("\"unknown\""), false},
      // Keys outside the tables are skipped, whatever their value.
      {snapshot_with_cost(cost("unknown", "null"), R"(,"note":{"par":"la main"})"), true},
      {snapshot_with_cost(cost("unknown", "null")) + " \n\t", true},
      {snapshot_with_cost(cost("unknown", "null")) + " x", false},
      {R"({"schema":"corvane.subscription-snapshot.v1","observed_at":1,"catalog_effective_date":"d",)"
       R"("observations":[]})",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SubscriptionSnapshot::deserialize(c.text).has_value(), c.reads) << c.text;

  // An observation without its detail or its cost.
  EXPECT_FALSE(SubscriptionObservation::deserialize(Json::parse(
      R"({"agent_id":"a","provider_id":"p","client_id":"c","plan_source":"s","observed_at":1,"detail":"d"})")));

  // A missing schema refuses the file, and entries given as null or as an object are not taken for
  // an empty list. The last case also puts the schema after the entries and leaves out the plan,
  // and it still reads.
  const Case declarations[] = {
      {R"({"schema":"corvane.subscription-declarations.v1","entries":[]})", true},
      {R"({"entries":[]})", false},
      {R"({"schema":"corvane.subscription-declarations.v1","entries":null})", false},
      {R"({"schema":"corvane.subscription-declarations.v1","entries":{}})", false},
      // Values the declaring command would refuse are the reader's to keep.
      {R"({"entries":[{"currency":"usd","confirmed_on":"hier","monthly_minor":0,"agent_id":"kimi"}],)"
       R"("schema":"corvane.subscription-declarations.v1"})",
       true},
  };
  for (const auto& c : declarations)
    EXPECT_EQ(SubscriptionDeclarations::deserialize(c.text).has_value(), c.reads) << c.text;
}

TEST(SubscriptionRecords, FilesMatchTheirFixturesAndReadBack) {
  SubscriptionSnapshot snapshot;
  snapshot.observed_at = 1'790'000'100;
  snapshot.catalog_effective_date = "2026-08-03";
  snapshot.observations.push_back(fable_max());
  // Starts from the filled observation and drops the plan, so the fixture holds a null plan next
  // to a catalogue range.
  SubscriptionObservation kimi = fable_max();
  kimi.agent_id = "kimi";
  kimi.plan_id.reset();
  kimi.monthly_cost = MonthlyCost{MonthlyCostStatus::RangeCatalog, 1900, 4900, "USD", "catalog",
                                  "2026-08-03", "https://example.invalid/prix"};
  snapshot.observations.push_back(kimi);
  corvane::testing::expect_record_fixture("subscription-snapshot.json", snapshot.serialize());
  EXPECT_EQ(*SubscriptionSnapshot::deserialize(snapshot.serialize()), snapshot);

  SubscriptionDeclarations declarations;
  // The second entry has no plan and an amount of 0. The record carries such values even though
  // subscription_declare_plan refuses any amount below 1.
  declarations.entries = {SubscriptionDeclaration{"fable", "max", 20000, "EUR", "2026-08-01"},
                          SubscriptionDeclaration{"grok", std::nullopt, 0, "USD", "2026-07-30"}};
  corvane::testing::expect_record_fixture("subscription-declarations.json", declarations.serialize());
  EXPECT_EQ(*SubscriptionDeclarations::deserialize(declarations.serialize()), declarations);
}

}  // namespace
}  // namespace corvane
