/*
 * Pins down the observation format: the validation rules and their order, the normalising of
 * identifiers and quotas, what the fingerprint covers, and which lines can be read. Most tests
 * start from a valid sample, change some fields and reseal it, so that a refusal comes from the
 * change and not from a stale fingerprint. Tests of the parser alone skip the resealing, since
 * parsing does not check the fingerprint.
 */
#include "usage_ledger/observation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "testing.hpp"
#include "usage_ledger/test_support.hpp"

namespace corvane {
namespace {

using usage_test::sample;
using usage_test::sealed;

// Real digests, so they pass the format check, and distinct, so a test can swap one for the other
// and see a difference.
const std::string kTask = sha256_hex("task");
const std::string kContract = sha256_hex("contract");

// A valid observation with its full comparison identity. The key is computed before sealing
// because the fingerprint covers it.
UsageObservation compared() {
  auto o = sample(1'700'000'000);
  o.task_sha256 = kTask;
  o.project_contract_sha256 = kContract;
  o.comparison_key_sha256 = usage_comparison_key(o.project_id, kTask, kContract);
  return sealed(o);
}

// Gives "ok" on success, so that accepted and refused cases can sit in one table and be compared
// as text.
std::string error_of(const UsageObservation& o) {
  auto r = usage_validate_observation(o);
  return r ? std::string("ok") : r.error();
}

// Pins both the wording and the order of the checks. A new rule in the validator needs an entry
// here at the same position.
TEST(UsageObservation, ValidationTextsComeInRuleOrder) {
  using Fault = std::function<void(UsageObservation&)>;
  struct Rule {
    Fault fault;
    const char* text;
  };
  // Each case applies its own fault and every later one (the later ones first,
  // so that an earlier fault wins where two touch one field): the text must
  // be its own, so each check runs before all the checks after it.
  const std::vector<Rule> rules = {
      {[](auto& o) { o.schema = "corvane.usage-observation.v2"; }, "schema d'observation inconnu"},
      {[](auto& o) { o.observation_id = "** **"; }, "observation d'observation vide"},
      {[](auto& o) { o.project_id = " \t"; }, "projet d'observation vide"},
      {[](auto& o) { o.run_id = ""; }, "run d'observation vide"},
      {[](auto& o) { o.execution_id = "€€"; }, "execution d'observation vide"},
      {[](auto& o) { o.agents.clear(); }, "agents d'observation hors bornes"},
      {[](auto& o) { o.agents = {"codex", "****"}; }, "agent d'observation vide"},
      {[](auto& o) { o.intent = "Pilot"; }, "intention d'observation inconnue"},
      {[](auto& o) { o.task_class = "easy"; }, "classe de tâche d'observation inconnue"},
      {[](auto& o) { o.terminal_status = "done"; }, "statut terminal d'observation inconnu"},
      {[](auto& o) { o.monthly_cost_status = " known"; }, "statut de coût mensuel inconnu"},
      {[](auto& o) { o.surface = "Operator"; }, "surface d'observation inconnue"},
      {[](auto& o) { o.arrangement = std::string(201, 'a'); }, "arrangement d'observation trop long"},
      {[](auto& o) { o.arrangement = "codex fable"; }, "arrangement d'observation invalide"},
      {[](auto& o) { o.token_kind = "Measured"; }, "kind de tokens inconnu"},
      {[](auto& o) { o.project_contract_sha256.reset(), o.comparison_key_sha256.reset(); },
       "identité de comparaison partielle refusée"},
      {[](auto& o) { o.task_sha256 = kTask; o.task_sha256->back() = 'A'; }, "empreinte SHA-256 d'observation invalide"},
      {[](auto& o) { o.comparison_key_sha256 = kTask; }, "clé de comparaison d'observation incohérente"},
      {[](auto& o) { o.raw_content_stored = true; }, "observation non confidentielle refusée"},
  };
  // The loop runs one step past the table. In that last round no fault from the table is applied,
  // which leaves only the spoiled fingerprint to report.
  for (std::size_t i = 0; i <= rules.size(); ++i) {
    auto o = compared();
    // Runs from the last rule down to rule i, so fault i is applied last. For the empty agent
    // list, the later fault first stores {"codex", "****"} and the clearing then overrides it.
    for (std::size_t j = rules.size(); j > i; --j) rules[j - 1].fault(o);
    // Sealing first and then raising the digest's letters to capitals breaks the fingerprint in
    // every round, so each rule in the table is also shown to run before the fingerprint check.
    o = sealed(o);
    for (char& c : o.observation_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(error_of(o), i < rules.size() ? rules[i].text : "empreinte d'observation incohérente") << i;
  }
}

// Probes both sides of the limits, one change at a time. The sample has no comparison identity, so
// the cases about it must add the fields themselves.
TEST(UsageObservation, EdgeCasesOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(UsageObservation&)> change;
    const char* text;
  };
  // The limits are inclusive: eight agents pass and nine do not, and 199 letters plus one "+" make
  // the 200 bytes still allowed for an arrangement.
  const std::vector<Case> cases = {
      {"nine agents", [](auto& o) { o.agents = {"a", "b", "c", "d", "e", "f", "g", "h", "i"}; },
       "agents d'observation hors bornes"},
      {"eight agents", [](auto& o) { o.agents = {"a", "b", "c", "d", "e", "f", "g", "h"}; }, "ok"},
      {"blanks around a capitalised agent", [](auto& o) { o.agents = {"  CoDex "}; }, "ok"},
      {"200-byte arrangement", [](auto& o) { o.arrangement.assign(199, 'x').push_back('+'); }, "ok"},
      {"empty arrangement", [](auto& o) { o.arrangement.clear(); }, "ok"},
      {"empty token kind", [](auto& o) { o.token_kind.clear(); }, "ok"},
      {"capitals in the stored project", [](auto& o) { o.project_id = "MyProject"; }, "ok"},
      {"task fingerprint alone",
       [](auto& o) { o.task_sha256 = kTask; },
       "identité de comparaison partielle refusée"},
      {"capital letter in the contract fingerprint",
       [](auto& o) {
         // The key is computed from the altered contract fingerprint, so it matches and the
         // capital letter is the only thing left to refuse.
         o.task_sha256 = kTask;
         o.project_contract_sha256 = "A" + kContract.substr(1);
         o.comparison_key_sha256 = usage_comparison_key(o.project_id, kTask, *o.project_contract_sha256);
       },
       "empreinte SHA-256 d'observation invalide"},
      {"private paths", [](auto& o) { o.personal_paths_stored = true; }, "observation non confidentielle refusée"},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one change from leaking into the next.
    auto o = sample(1'700'000'000);
    c.change(o);
    EXPECT_EQ(error_of(sealed(o)), c.text) << c.name;
  }
}

TEST(UsageObservation, IdentifiersAndQuotasNormalise) {
  struct Id {
    std::string in;
    std::string out;
  };
  // The no-break space and the em space are not ASCII, so their bytes are dropped like any other
  // character outside the set. The last two cases show that the limit of 120 applies to kept
  // characters: 130 letters are cut, while 125 asterisks use up none of it.
  for (const auto& c : std::vector<Id>{{"  CoDex ", "codex"},
                                       {"\u00A0Run 42/b\u2003", "run42b"},
                                       {"élan-1.x_y", "lan-1.x_y"},
                                       {std::string(130, 'Q'), std::string(120, 'q')},
                                       {std::string(125, '*').append("A"), "a"}}) {
    auto r = usage_normalize_id(c.in, "agent");
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  // The label is passed through into the error text.
  EXPECT_EQ(usage_normalize_id("****", "agent").error(), "agent d'observation vide");
  EXPECT_EQ(usage_normalize_id(" ", "projet").error(), "projet d'observation vide");

  EXPECT_EQ(usage_normalize_quota("Healthy "), "healthy");
  EXPECT_EQ(usage_normalize_quota("\tEXHAUSTED"), "exhausted");
  EXPECT_EQ(usage_normalize_quota("full"), std::nullopt);
  EXPECT_EQ(usage_normalize_quota(""), std::nullopt);

  EXPECT_TRUE(usage_check_sha256(kTask));
  // One digit short, one too long, a capital letter, and a letter past "f".
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + kTask.substr(1), "g" + kTask.substr(1)}) {
    EXPECT_EQ(usage_check_sha256(bad).error(), "empreinte SHA-256 d'observation invalide") << bad;
  }
  // The first check shows that case and outer blanks of the project do not matter. The second
  // fixes the exact hashed text, so a change of format cannot go unnoticed.
  EXPECT_EQ(usage_comparison_key("MyProject", kTask, kContract), usage_comparison_key("  myproject \n", kTask, kContract));
  EXPECT_EQ(usage_comparison_key("p", kTask, kContract),
            sha256_hex("corvane-comparison-v1\np\n" + kTask + "\n" + kContract));
}

// Fields outside the fingerprint can change without resealing; a change to a covered field must
// show.
TEST(UsageObservation, FingerprintLeavesOutTokensSurfaceAndArrangement) {
  const auto base = compared();
  auto o = base;
  o.measured_prompt_tokens = 12;
  o.measured_generated_tokens = 34;
  o.token_kind = "measured";
  o.surface = "operator";
  o.arrangement = "x+y";
  EXPECT_EQ(usage_observation_fingerprint(o), base.observation_sha256);
  // "PROJ" differs from "proj" only in case. The comparison key would treat them as equal, but the
  // fingerprint hashes the project as stored.
  for (auto change : std::vector<std::function<void(UsageObservation&)>>{
           [](auto& x) { x.elapsed_secs += 1; },
           [](auto& x) { x.quota_after = "low"; },
           [](auto& x) { x.agents = {"fable", "codex"}; },
           [](auto& x) { x.project_id = "PROJ"; },
           // Without all three comparison fields none of them counts.
           [](auto& x) { x.comparison_key_sha256.reset(); }}) {
    // Starts again from the base, so each change is judged alone.
    o = base;
    change(o);
    EXPECT_NE(usage_observation_fingerprint(o), base.observation_sha256);
  }
  // Both copies lack the comparison key and differ in task_sha256 alone. Equal fingerprints prove
  // that the two remaining fields are left out as well.
  auto partial_a = base;
  partial_a.comparison_key_sha256.reset();
  auto partial_b = partial_a;
  partial_b.task_sha256 = kContract;
  EXPECT_EQ(usage_observation_fingerprint(partial_a), usage_observation_fingerprint(partial_b));
}

// Every optional field is filled, so the line shows a value for each one and no null.
TEST(UsageObservation, LineMatchesItsFixtureAndReadsBack) {
  auto o = compared();
  o.execution_id = "exec-1";
  o.quota_before = "healthy";
  o.quota_after = "low";
  o.measured_prompt_tokens = 5;
  o.measured_generated_tokens = 7;
  o.token_kind = "measured";
  o.surface = "operator";
  o.arrangement = "fable+codex";
  o = sealed(o);
  corvane::testing::expect_record_fixture("usage-observation.jsonl", usage_observation_line(o));
  // The comparison covers all fields, including the token counts and arrangement that the
  // fingerprint would not protect.
  EXPECT_EQ(usage_read_observation(usage_observation_line(o)), o);
}

// Leaves quota_after unset on purpose, to show that an absent value is still written, as null.
TEST(UsageObservation, LineHoldsTheKeysInOrderAndReadsBack) {
  auto o = compared();
  o.execution_id = "exec-1";
  o.quota_before = "healthy";
  o.measured_prompt_tokens = 5;
  o = sealed(o);
  const std::string line = usage_observation_line(o);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Holds because no value in this observation contains a blank, so any space would come from the
  // JSON layout.
  EXPECT_EQ(line.find(' '), std::string::npos);
  auto doc = json_parse_strict(line);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Collects the keys in the order of the parsed document, so the comparison below checks their
  // order as well as their names.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "schema", "observation_id", "recorded_at", "project_id", "run_id", "execution_id", "intent",
      "task_class", "agents", "elapsed_secs", "turns_total", "gate_runs", "retries", "failovers",
      "human_interventions", "terminal_status", "gate_success", "quota_before", "quota_after",
      "monthly_cost_status", "measured_prompt_tokens", "measured_generated_tokens", "token_kind", "surface",
      "arrangement", "task_sha256", "project_contract_sha256", "comparison_key_sha256", "raw_content_stored",
      "personal_paths_stored", "observation_sha256"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ((*doc)["quota_after"], nullptr);
  EXPECT_EQ(usage_read_observation(line), o);
  // White space around the object, including a carriage return and line feed, does not stop the
  // line from being read.
  EXPECT_EQ(usage_read_observation(" \t" + line + "\r\n "), o);

  // Any key order, unknown keys skipped.
  Json reversed = Json::object();
  // The line's text changes completely here, yet validation passes, because the fingerprint is
  // recomputed from the parsed fields.
  for (auto it = doc->rbegin(); it != doc->rend(); ++it) reversed[it.key()] = it.value();
  reversed["later_key"] = Json::array({1, 2});
  EXPECT_EQ(usage_read_observation(json_compact(reversed)), o);
}

// Checks the parser's refusals. Changed lines are not resealed, so most checks call the parser
// directly: the reading function would also refuse them for their fingerprint.
TEST(UsageObservation, UnreadableLines) {
  const auto o = sample(1'700'000'000);
  const Json good = json_parse_strict(usage_observation_line(o)).value();
  // Replaces a single value in an otherwise good line, so a refusal can only come from that value.
  auto with = [&](std::string_view key, Json value) {
    Json j = good;
    j[std::string(key)] = std::move(value);
    return json_compact(j);
  };
  auto without = [&](std::string_view key) {
    Json j = good;
    j.erase(std::string(key));
    return json_compact(j);
  };
  // Every key without a default is required.
  for (const char* key : {"schema", "observation_id", "recorded_at", "project_id", "run_id", "intent", "task_class",
                          "agents", "elapsed_secs", "turns_total", "gate_runs", "retries", "failovers",
                          "human_interventions", "terminal_status", "gate_success", "monthly_cost_status",
                          "raw_content_stored", "personal_paths_stored", "observation_sha256"}) {
    EXPECT_FALSE(usage_parse_observation_line(without(key))) << key;
  }
  const std::string line = usage_observation_line(o);
  // The value 4294967296 is 2^32, one more than turns_total can hold. The repeated key is made by
  // cutting off the closing brace and adding a second "schema" with a correct value, so the
  // repetition itself is what gets refused.
  const std::vector<std::string> unreadable = {
      with("recorded_at", -1),
      with("turns_total", 4294967296ULL),
      with("elapsed_secs", 1.5),
      with("gate_runs", "1"),
      with("run_id", nullptr),
      with("token_kind", nullptr),
      with("agents", Json::array({"codex", 3})),
      with("gate_success", 1),
      line.substr(0, line.size() - 1) + ",\"schema\":\"corvane.usage-observation.v1\"}",
      line + "x",
      line + "{}",
      "[" + line + "]",
      "",
  };
  for (const auto& bad : unreadable) EXPECT_FALSE(usage_parse_observation_line(bad)) << bad;
  // The three defaulted keys, absent, read as their defaults and stay valid.
  Json j = good;
  // The sample was sealed with the surface "workplan" and now reads as "unknown". It stays valid
  // only because the fingerprint leaves these three keys out.
  for (const char* key : {"token_kind", "surface", "arrangement"}) j.erase(key);
  const auto read = usage_read_observation(json_compact(j));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token_kind, "unknown");
  EXPECT_EQ(read->surface, "unknown");
  EXPECT_EQ(read->arrangement, "");
  // Widest values that still fit.
  EXPECT_TRUE(usage_parse_observation_line(with("turns_total", 4294967295ULL)));
  // This is 2^64 - 1, the top of the 64-bit range.
  EXPECT_TRUE(usage_parse_observation_line(with("recorded_at", 18446744073709551615ULL)));
}

}  // namespace
}  // namespace corvane
