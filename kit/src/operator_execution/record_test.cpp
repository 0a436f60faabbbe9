/*
 * Checks a single execution record in memory: which field values validation accepts and which
 * fault it names first, what the JSON reader takes or refuses, and the exact text the writer
 * gives. The cases start from sample_execution, a valid record, and change only what they are
 * about, so a refusal can be put down to that change. The reader tests build their input with the
 * writer, so a fault in the writer can show up there too. The fixture test guards the stored
 * layout itself, which a round trip alone cannot do.
 */
#include "operator_execution/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "operator_execution/test_support.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::kShaA;
using testing::sample_execution;

// One row of the validation table. The change is applied to a fresh sample, and the expected text
// is compared with the error as a whole, so rewording a message in the validator breaks its rows
// here.
struct RuleCase {
  const char* name;
  // A std::function, so that plain lambdas and those capturing id120, id121 or path_of fit in the
  // same vector.
  std::function<void(OperatorExecution&)> change;
  const char* expected;  // "" when the record stays valid
};

// Rows holding two or more faults pin the order of the checks: schema first, then execution,
// request and project identifiers, then fingerprints. Moving a check in the validator changes
// which text those rows receive.
TEST(OperatorExecutionRecord, ValidationGivesTheFirstFailingRuleText) {
  // The longest identifier accepted and the first one refused: a limit of 120 that is off by one
  // fails one of the two rows.
  const std::string id120(120, 'x');
  const std::string id121(121, 'x');
  // Builds a path of exactly the given length: "/a.b" takes 4 bytes, so path_of(240) is 236 times
  // 'p' plus 4. The argument must be at least 4, or the unsigned subtraction wraps round.
  const auto path_of = [](std::size_t bytes) { return std::string(bytes - 4, 'p') + "/a.b"; };
  // Limits come in pairs where they matter: 63 and 65 digits around the 64 of a fingerprint, 4 and
  // 5 launches, 240 and 241 bytes of path. Seven agents are refused while six pass, even with one
  // named twice.
  const std::vector<RuleCase> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema trailing space", [](auto& e) { e.schema += " "; }, "schema d'execution Operator inconnu"},
      {"schema capitals", [](auto& e) { e.schema = "CORVANE-OPERATOR-EXECUTION-V1"; },
       "schema d'execution Operator inconnu"},
      {"wrong schema hides every other fault",
       [](auto& e) {
         // Three faults at once. Only the schema text may come back, since the other fields have
         // no agreed meaning under an unknown schema.
         e.schema = "x";
         e.execution_id = "";
         e.one_shot = false;
       },
       "schema d'execution Operator inconnu"},
      {"padded identifier", [](auto& e) { e.execution_id = "  exec-1 \n"; }, ""},
      {"identifier of 120", [&](auto& e) { e.execution_id = id120; }, ""},
      {"identifier of 121", [&](auto& e) { e.execution_id = id121; }, "identifiant execution invalide"},
      {"accented identifier", [](auto& e) { e.execution_id = "ex\xc3\xa9"; }, "identifiant execution invalide"},
      {"inner space", [](auto& e) { e.execution_id = "ex 1"; }, "identifiant execution invalide"},
      {"slash", [](auto& e) { e.execution_id = "ex/1"; }, "identifiant execution invalide"},
      {"spaces only", [](auto& e) { e.execution_id = "   "; }, "identifiant execution invalide"},
      {"request before project", [](auto& e) {
         // Both identifiers are empty, so the answer shows which one is looked at first.
         e.request_id = "";
         e.project_id = "";
       },
       "identifiant demande invalide"},
      {"project", [](auto& e) { e.project_id = "a b"; }, "identifiant projet invalide"},
      {"identifiers before fingerprints", [](auto& e) {
         // The fingerprint is empty as well, yet the project identifier must be the one reported.
         e.project_id = "";
         e.task_sha256 = "";
       },
       "identifiant projet invalide"},
      {"upper-case fingerprint", [](auto& e) { e.request_sha256 = std::string(64, 'F'); }, ""},
      {"63 digits", [](auto& e) { e.task_sha256 = std::string(63, 'a'); }, "empreinte SHA-256 invalide"},
      {"65 digits", [](auto& e) { e.project_contract_sha256 = std::string(65, 'a'); },
       "empreinte SHA-256 invalide"},
      {"letter after f", [](auto& e) { e.target_bindings_sha256 = std::string(63, 'a') + "g"; },
       "empreinte SHA-256 invalide"},
      {"consult_only", [](auto& e) { e.intent = "consult_only"; }, ""},
      {"intent capital", [](auto& e) { e.intent = "Consult_only"; }, "intention d'execution inconnue"},
      {"no agent", [](auto& e) { e.selected_agents.clear(); }, "equipe d'execution invalide"},
      {"seven agents", [](auto& e) { e.selected_agents.assign(7, "fable"); }, "equipe d'execution invalide"},
      {"six agents, one twice", [](auto& e) { e.selected_agents = {"a", "b", "c", "d", "e", "a"}; }, ""},
      {"bad agent", [](auto& e) { e.selected_agents = {"fable", "gr ok"}; }, "identifiant agent invalide"},
      {"updated equal created", [](auto& e) { e.updated_at = e.created_at; }, ""},
      {"updated before created", [](auto& e) { e.updated_at = e.created_at - 1; },
       "chronologie d'execution invalide"},
      {"expires equal created", [](auto& e) { e.expires_at = e.created_at; }, "chronologie d'execution invalide"},
      {"status capital", [](auto& e) { e.status = "Running"; }, "etat d'execution inconnu"},
      {"status unknown", [](auto& e) { e.status = "queued"; }, "etat d'execution inconnu"},
      {"waiting stage", [](auto& e) { e.stage = "waiting_resources"; }, ""},
      {"stage with a space", [](auto& e) { e.stage = "en cours"; }, "identifiant etape invalide"},
      {"consultation id", [](auto& e) { e.consultation_id = ""; }, "identifiant consultation invalide"},
      {"consultation run", [](auto& e) { e.consultation_run_id = "a/b"; }, "identifiant run de consultation invalide"},
      {"build run", [](auto& e) { e.build_run_id = "a b"; }, "identifiant run de construction invalide"},
      {"plan file two pieces", [](auto& e) { e.plan_file = "plans/p.plan"; }, ""},
      {"plan file dot piece", [](auto& e) { e.plan_file = "./plans/p.plan"; }, ""},
      {"plan file absolute", [](auto& e) { e.plan_file = "/plans/p"; }, "fichier relatif d'execution invalide"},
      {"plan file trailing slash", [](auto& e) { e.plan_file = "plans/"; }, "fichier relatif d'execution invalide"},
      {"plan file doubled slash", [](auto& e) { e.plan_file = "plans//p"; }, "fichier relatif d'execution invalide"},
      {"plan file with ..", [](auto& e) { e.plan_file = "plans/../p"; }, "fichier relatif d'execution invalide"},
      {"plan file colon", [](auto& e) { e.plan_file = "c:p"; }, "fichier relatif d'execution invalide"},
      {"plan file backslash", [](auto& e) { e.plan_file = "plans\\p"; }, "fichier relatif d'execution invalide"},
      {"plan file empty", [](auto& e) { e.plan_file = ""; }, "fichier relatif d'execution invalide"},
      {"plan file 240 bytes", [&](auto& e) { e.plan_file = path_of(240); }, ""},
      {"plan file 241 bytes", [&](auto& e) { e.plan_file = path_of(241); }, "fichier relatif d'execution invalide"},
      {"four launches", [](auto& e) { e.launch_attempts = 4; }, ""},
      {"five launches", [](auto& e) { e.launch_attempts = 5; }, "budget de lancement depasse"},
      {"lease with start only",
       [](auto& e) {
         // Lease identifier, start and heartbeat go together: all three or none. Here the
         // heartbeat is left out.
         e.supervisor_lease_id = "lease-1";
         e.supervisor_started_at = 10;
       },
       "lease de supervision incomplete"},
      {"heartbeat without lease", [](auto& e) { e.supervisor_heartbeat_at = 10; }, "lease de supervision incomplete"},
      {"bad lease id",
       [](auto& e) {
         // All three lease fields are set, so the completeness rule passes and the space in the
         // identifier is what gets reported.
         e.supervisor_lease_id = "lease 1";
         e.supervisor_started_at = 10;
         e.supervisor_heartbeat_at = 10;
       },
       "identifiant lease de supervision invalide"},
      {"heartbeat equal start",
       [](auto& e) {
         // A heartbeat at the very second of the start is in order; the next row, with 9 against a
         // start of 10, is the first value refused.
         e.supervisor_lease_id = "lease-1";
         e.supervisor_started_at = 10;
         e.supervisor_heartbeat_at = 10;
       },
       ""},
      {"heartbeat before start",
       [](auto& e) {
         e.supervisor_lease_id = "lease-1";
         e.supervisor_started_at = 10;
         e.supervisor_heartbeat_at = 9;
       },
       "chronologie de supervision invalide"},
      {"one shot false", [](auto& e) { e.one_shot = false; }, "contrat de controle ou de confidentialite invalide"},
      {"tmux target stored", [](auto& e) { e.tmux_target_stored = true; },
       "contrat de controle ou de confidentialite invalide"},
      {"finished before started",
       [](auto& e) {
         // Accepted on purpose in this table: validation does not compare these two times, so a
         // reader of records cannot count on finished_at being at or after started_at.
         e.started_at = 50;
         e.finished_at = 40;
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new sample for each row, so that one row's change cannot leak into the next.
    OperatorExecution e = sample_execution();
    c.change(e);
    // Validation must judge the record without normalising it. The padded identifier row passes,
    // for example, and must still hold its spaces and newline afterwards.
    const OperatorExecution before = e;
    auto verdict = operator_execution_validate(e);
    EXPECT_EQ(e, before) << c.name;
    if (std::string(c.expected).empty()) {
      // The error is read only when there is one, as error() must not be called on a result that
      // holds a value.
      EXPECT_TRUE(verdict) << c.name << ": " << (verdict ? "" : verdict.error());
    } else {
      // Stops the whole test, not just this row, because the next line needs an error to read.
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), c.expected) << c.name;
    }
  }
}

// The single-field rules hand back a cleaned copy, unlike the whole-record validation, which
// leaves the fields as they are.
TEST(OperatorExecutionRecord, FieldRulesReturnNormalisedCopies) {
  EXPECT_EQ(operator_execution_validate_identifier(" \t exec-1\n", "execution").value(), "exec-1");
  // The second argument is the field's label and ends up in the middle of the message.
  EXPECT_EQ(operator_execution_validate_identifier("", "run de consultation").error(),
            "identifiant run de consultation invalide");
  // Trimming comes before the length check: 66 characters go in, 64 lower-case digits come out.
  EXPECT_EQ(operator_execution_validate_sha256(" " + std::string(64, 'A') + " ").value(), std::string(64, 'a'));
  EXPECT_TRUE(operator_execution_validate_relative_file("./a"));
  // ".." is refused as the last piece too, not only between two slashes.
  EXPECT_FALSE(operator_execution_validate_relative_file("a/.."));
}

// The sample as a Json value that tests can alter before dumping it again. Its keys stay in the
// order of the text, which the array case below depends on.
Json sample_json() { return Json::parse(operator_execution_to_json(sample_execution())); }

// The reader takes an object with keys in any order or an array of values by position. An object
// may carry unknown keys, but an array must have the exact length.
TEST(OperatorExecutionRecord, ReaderAcceptsObjectOrArrayAndRefusesWhatIsMissingOrRepeated) {
  const OperatorExecution expected = sample_execution();
  EXPECT_EQ(operator_execution_from_json(operator_execution_to_json(expected)).value(), expected);

  Json extra = sample_json();
  // An unknown key must be skipped whole, including a nested value.
  extra["executor_note"] = Json::object({{"nested", Json::array({1, 2})}});
  EXPECT_EQ(operator_execution_from_json(extra.dump()).value(), expected);

  // Keys in another order.
  Json reversed = Json::object();
  const Json forward = sample_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : forward.items()) keys.push_back(k);
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reversed[*k] = forward[*k];
  EXPECT_EQ(operator_execution_from_json(reversed.dump()).value(), expected);

  std::string repeated = sample_json().dump();
  // Inserted into the text just after the opening brace, since assigning the key through Json
  // would replace the value instead of repeating it.
  repeated.insert(1, "\"status\":\"running\",");
  EXPECT_FALSE(operator_execution_from_json(repeated));

  Json missing = sample_json();
  missing.erase("launch_attempts");
  missing.erase("one_shot");
  auto refused = operator_execution_from_json(missing.dump());
  ASSERT_FALSE(refused);
  // Two required keys are gone, and the message has to name launch_attempts; nothing is asked of
  // it about one_shot.
  EXPECT_NE(refused.error().find("launch_attempts"), std::string::npos) << refused.error();

  Json no_reason = sample_json();
  no_reason.erase("reason");
  // A missing optional key reads as an unset field, not as a failure.
  EXPECT_FALSE(operator_execution_from_json(no_reason.dump()).value().reason);

  Json null_required = sample_json();
  // Null stands for "unset" in optional fields only, so a required one must refuse it.
  null_required["stage"] = nullptr;
  EXPECT_FALSE(operator_execution_from_json(null_required.dump()));

  Json negative = sample_json();
  negative["created_at"] = -1;
  EXPECT_FALSE(operator_execution_from_json(negative.dump()));

  Json wide = sample_json();
  // This is 2 to the power 32. Cut down to 32 bits it would become 0 and slip under the limit of
  // four launches, so it must be refused, not narrowed.
  wide["launch_attempts"] = 4294967296ull;
  EXPECT_FALSE(operator_execution_from_json(wide.dump()));

  Json array = Json::array();
  // Values without their names, in the writer's key order. Adding, removing or moving a field in
  // the record changes what each position means.
  for (const auto& [k, v] : forward.items()) array.push_back(v);
  ASSERT_EQ(array.size(), 36u);
  EXPECT_EQ(operator_execution_from_json(array.dump()).value(), expected);
  Json short_array = array;
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(operator_execution_from_json(short_array.dump()));
  Json long_array = array;
  // One value too many is refused, though an extra key in an object is not.
  long_array.push_back(false);
  EXPECT_FALSE(operator_execution_from_json(long_array.dump()));

  EXPECT_TRUE(operator_execution_from_json(" \n" + sample_json().dump() + "\r\n\t"));
  EXPECT_FALSE(operator_execution_from_json(sample_json().dump() + " x"));
  // White space around the document is fine, but a UTF-8 byte order mark in front is not.
  EXPECT_FALSE(operator_execution_from_json("\xef\xbb\xbf" + sample_json().dump()));
}

// Fixes the layout: two-space indentation, fixed key order, unset optionals written as null
// instead of left out, and no newline after the last brace.
TEST(OperatorExecutionRecord, WriterPutsEveryKeyInOrderWithNulls) {
  OperatorExecution e = sample_execution();
  // The quotes check the escaping: unescaped, they would end the string early and the parse below
  // would fail.
  e.reason = "quota \"atteint\"";
  const std::string text = operator_execution_to_json(e);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"corvane-operator-execution-v1\",\n  \"execution_id\""));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_NE(text.find("\n  \"consultation_id\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"selected_agents\": [\n    \"fable\",\n    \"codex\"\n  ],\n"), std::string::npos);
  const Json parsed = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // The count and the four positions below have to be revised together when a field is added to
  // the record.
  ASSERT_EQ(keys.size(), 36u);
  EXPECT_EQ(keys.front(), "schema");
  EXPECT_EQ(keys[15], "reason");
  EXPECT_EQ(keys[20], "launch_attempts");
  EXPECT_EQ(keys.back(), "personal_path_stored");
  EXPECT_EQ(operator_execution_from_json(text).value(), e);
}

// One record with the optionals filled and one nearly bare, so that both forms of an optional
// field are held to a fixture.
TEST(OperatorExecutionRecord, FileMatchesItsFixtureAndReadsBack) {
  OperatorExecution e = sample_execution("exec-fixture", "req-fixture");
  e.status = "building";
  e.stage = "build";
  e.launch_attempts = 2;
  // Every optional present.
  std::tie(e.reason, e.consultation_id, e.consultation_run_id, e.build_run_id, e.plan_file, e.supervisor_lease_id) =
      std::tuple("reprise apres \"quota\"", "consult-1", "run-c1", "run-b1", "generated-plans/run-b1.toml", "lease-4");
  // The tuples are matched by position and the five fields share one type, so swapping two of them
  // would still compile.
  std::tie(e.launched_at, e.supervisor_started_at, e.supervisor_heartbeat_at, e.started_at, e.finished_at) =
      std::tuple(1'700'000'050ull, 1'700'000'060ull, 1'700'000'090ull, 1'700'000'061ull, 1'700'000'099ull);
  // Catches a change made to writer and reader alike, which the round trip on the next line would
  // let through.
  corvane::testing::expect_record_fixture("operator-execution.json", operator_execution_to_json(e));
  EXPECT_EQ(operator_execution_from_json(operator_execution_to_json(e)).value(), e);
  const OperatorExecution sparse = sample_execution();
  corvane::testing::expect_record_fixture("operator-execution-sparse.json", operator_execution_to_json(sparse));
  EXPECT_EQ(operator_execution_from_json(operator_execution_to_json(sparse)).value(), sparse);
}

}  // namespace
}  // namespace corvane
