// The public handoff binding: its nine rules in order, the time stamps, the
// reading forms and a fingerprint that ignores key order and white space.
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "public_handoff/binding.hpp"

namespace corvane {
namespace {

const std::string kTask = sha256_hex("Relire la page d'accueil");
const std::string kPlan = sha256_hex("plan public");

// A binding that passes the nine rules with intent consult_only. The two flags not set here must
// stay false, which is their default.
PublicHandoffBinding valid() {
  PublicHandoffBinding b;
  b.schema = std::string(kPublicHandoffSchema);
  b.source_schema = std::string(kPublicHandoffSourceSchema);
  b.public_contract_version = std::string(kPublicHandoffContractVersion);
  b.public_plan_sha256 = kPlan;
  b.handoff_id = "handoff-" + kPlan.substr(0, 24);
  b.workflow = "consult_team";
  b.objective_sha256 = kTask;
  b.target_sha256 = sha256_hex("cible");
  b.expires_at = "2026-08-15T10:30:00.000Z";
  b.local_revalidation_completed = true;
  b.local_plan_rebuilt = true;
  return b;
}

// Folds the result into one string, so that success and each refusal can be compared in the same
// table.
std::string check(const PublicHandoffBinding& b, std::string_view intent = "consult_only") {
  auto r = public_handoff_validate(b, kTask, intent);
  return r ? "ok" : r.error();
}

// Each case starts from a new valid binding and breaks it in one place or more; the expected text
// tells which rule answered first.
TEST(PublicHandoff, RulesInOrder) {
  using Change = void (*)(PublicHandoffBinding&);
  const std::vector<std::pair<Change, std::string>> cases = {
      {[](PublicHandoffBinding&) {}, "ok"},
      // A wrong schema hides the malformed plan fingerprint.
      {[](PublicHandoffBinding& b) { b.schema = "x"; b.public_plan_sha256 = "zz"; },
       "contrat du relais public Operator inconnu"},
      {[](PublicHandoffBinding& b) { b.public_contract_version = "2026-08-15"; },
       "contrat du relais public Operator inconnu"},
      {[](PublicHandoffBinding& b) {
         // Upper case also breaks the match with handoff_id, but the fingerprint's form is checked
         // earlier, so that is the text returned.
         for (auto& c : b.public_plan_sha256) c = static_cast<char>(std::toupper(c));
       },
       "SHA public invalide"},
      {[](PublicHandoffBinding& b) { b.objective_sha256.pop_back(); }, "SHA objectif invalide"},
      {[](PublicHandoffBinding& b) { b.target_sha256[0] = 'g'; }, "SHA cible invalide"},
      {[](PublicHandoffBinding& b) { b.handoff_id = "handoff-" + b.objective_sha256.substr(0, 24); },
       "identifiant du relais public Operator incoherent"},
      {[](PublicHandoffBinding& b) { b.objective_sha256 = sha256_hex("autre mission"); },
       "le relais public ne porte pas cette mission Operator"},
      {[](PublicHandoffBinding& b) { b.workflow = "Consult_team"; }, "workflow du relais public Operator inconnu"},
      {[](PublicHandoffBinding& b) { b.workflow = "build_artifact"; },
       "intention Operator differente du workflow public"},
      {[](PublicHandoffBinding& b) { b.expires_at = "2026-08-15T10:00:00Z"; }, "horodatage du relais public invalide"},
      // A time stamp long past still passes: only its form counts.
      {[](PublicHandoffBinding& b) { b.expires_at = "1999-01-01T00:00:00.000Z"; }, "ok"},
      {[](PublicHandoffBinding& b) { b.local_plan_rebuilt = false; }, "frontiere du relais public Operator invalide"},
      {[](PublicHandoffBinding& b) { b.public_execution_authorized = true; },
       "frontiere du relais public Operator invalide"},
      {[](PublicHandoffBinding& b) { b.source_identity_attested = true; },
       "frontiere du relais public Operator invalide"},
  };
  for (const auto& [change, expected] : cases) {
    auto b = valid();
    change(b);
    EXPECT_EQ(check(b), expected) << expected;
  }
  // The table above uses only consult_only; these lines cover the other intent, first with a
  // workflow that refuses it, then with one that requires it and so refuses consult_only.
  auto gated = valid();
  gated.workflow = "consult_team";
  EXPECT_EQ(check(gated, "consult_then_build"), "intention Operator differente du workflow public");
  gated.workflow = "run_gated_mission";
  EXPECT_EQ(check(gated, "consult_then_build"), "ok");
  EXPECT_EQ(check(gated, "consult_only"), "intention Operator differente du workflow public");
}

TEST(PublicHandoff, TimeStamps) {
  // The accepted stamps sit where leap rules matter. For 2000-03-01, 10957 days precede the year
  // and 31 + 29 follow, giving 11017 days or 951868800000 ms. For 2100-03-01 February has 28 days:
  // 47482 + 31 + 28 = 47541 days. The refused ones separate three texts: a day the month lacks, a
  // field out of range, and a wrong form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1970-01-01T00:00:00.000Z", "0"},
      {"1970-01-02T00:00:00.001Z", "86400001"},
      {"2024-02-29T23:59:59.999Z", "1709251199999"},
      {"2000-03-01T00:00:00.000Z", "951868800000"},
      {"2100-03-01T00:00:00.000Z", "4107542400000"},
      {"9999-12-31T23:59:59.999Z", "253402300799999"},
      {"2023-02-29T00:00:00.000Z", "date du relais public invalide"},
      {"2100-02-29T00:00:00.000Z", "date du relais public invalide"},
      {"2026-04-31T00:00:00.000Z", "date du relais public invalide"},
      {"2026-08-00T00:00:00.000Z", "date du relais public invalide"},
      {"2026-08-15T24:00:00.000Z", "horodatage du relais public hors limites"},
      {"2026-08-15T23:59:60.000Z", "horodatage du relais public hors limites"},
      {"2026-13-15T10:00:00.000Z", "horodatage du relais public hors limites"},
      {"1969-12-31T23:59:59.999Z", "horodatage du relais public hors limites"},
      {"2026-08-15T10:00:00Z", "horodatage du relais public invalide"},
      {"2026-08-15T10:00:00.000+00:00", "horodatage du relais public invalide"},
      {"2026-08-15T1a:00:00.000Z", "horodatage du relais public invalide"},
      {"2026-08-15 10:00:00.000Z", "horodatage du relais public invalide"},
      {"+026-08-15T10:00:00.000Z", "horodatage du relais public invalide"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = public_handoff_parse_timestamp(text);
    // Value and error text share one string form, so a stamp wrongly accepted shows its number in
    // the failure.
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), expected) << text;
  }
}

TEST(PublicHandoff, ReadingFormsAndFingerprint) {
  const auto b = valid();
  const std::string fp = public_handoff_sha256(b);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(fp.size(), 64u);

  std::string canonical;
  public_handoff_canonical_json(public_handoff_to_json(b), canonical);
  // expires_at sorts first among the keys although it is the ninth field, which shows that the
  // canonical text sorts. The 41 characters are the brace, the quoted key, the colon, the quoted
  // 24-character stamp and the comma.
  EXPECT_EQ(canonical.substr(0, 41), R"({"expires_at":"2026-08-15T10:30:00.000Z",)");
  EXPECT_EQ(fp, sha256_hex(canonical));

  // Reversed keys, other white space, an unknown key: the same binding.
  const Json forward = public_handoff_to_json(b);
  // Opening with the unknown key lets every real member be added with a leading comma.
  std::string reversed = "{\n   \"extra\" : 1";
  // Keeps the members in the order the JSON object yields them; the array form below reuses this
  // list and needs it to be the field order.
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = forward.begin(); it != forward.end(); ++it) members.emplace_back(it.key(), it.value());
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    reversed += ",\t\"" + it->first + "\":  " + it->second.dump();
  }
  reversed += "}";
  auto read = public_handoff_from_json(json_parse_strict(reversed).value());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, b);
  EXPECT_EQ(public_handoff_sha256(*read), fp);

  Json array = Json::array();
  for (const auto& [key, value] : members) array.push_back(value);
  EXPECT_EQ(public_handoff_from_json(array).value(), b);
  // A fourteenth value must be refused: unknown keys are tolerated in an object, but extra values
  // in an array are not.
  array.push_back(true);
  EXPECT_FALSE(public_handoff_from_json(array));

  Json missing = forward;
  // The flag would default to false if it were merely skipped; the reader has to report its
  // absence instead.
  missing.erase("local_plan_rebuilt");
  EXPECT_FALSE(public_handoff_from_json(missing));
  Json typed = forward;
  // The text "true" must not be converted to a boolean.
  typed["local_plan_rebuilt"] = "true";
  EXPECT_FALSE(public_handoff_from_json(typed));

  // Strings with escapes and non-ASCII text in canonical form.
  std::string text;
  public_handoff_canonical_json(Json::parse(R"({"b":["é/\"\\",null,1],"a":"\u0001\b\t\n\f\r"})"), text);
  EXPECT_EQ(text, "{\"a\":\"\\u0001\\b\\t\\n\\f\\r\",\"b\":[\"é/\\\"\\\\\",null,1]}");
}

}  // namespace
}  // namespace corvane
