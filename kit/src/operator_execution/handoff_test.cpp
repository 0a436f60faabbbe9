/*
 * Exercises the handoff functions against real files in a temporary home. The fixture writes a
 * Work Plan and a handoff that agree with the sample execution, so each test begins from an intact
 * pair and then spoils one side. The expected verdict is read back through the full check, the
 * load or the validation alone, depending on which layer the test is about. Later steps of a test
 * often rely on an earlier one having restored the files.
 */
#include "operator_execution/handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "operator_execution/test_support.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::kShaA;
using testing::kShaB;
using testing::sample_execution;

// The handoff's `plan_sha256` is computed from this text, so the plan on disk has to hold exactly
// these bytes to be intact.
const std::string kPlanText = "# Work Plan\n- tache 1\n";

// A valid handoff matching sample_execution(), its Work Plan written.
struct OperatorBuildHandoffTest : ::testing::Test {
  testing::TempDir home;
  OperatorExecution execution = sample_execution();

  // Builds the handoff anew on each call, with the compared fields taken from `execution`. Keys
  // stand in struct order because the round trip compares bytes and the array form is made from
  // this order. The two times are one second apart, the smallest gap that validates.
  Json handoff_json() const {
    return Json::object({{"schema", "corvane-operator-build-handoff-v1"},
                         {"execution_id", execution.execution_id},
                         {"request_id", execution.request_id},
                         {"request_sha256", execution.request_sha256},
                         {"project_id", execution.project_id},
                         {"task_sha256", execution.task_sha256},
                         {"consultation_run_id", "consult-run-1"},
                         {"journey_id", "journey-1"},
                         {"build_run_id", "build-1"},
                         {"plan_file", "generated-plans/p.plan"},
                         {"plan_sha256", sha256_hex(kPlanText)},
                         {"spec_sha256", kShaA},
                         {"team_sha256", execution.target_bindings_sha256},
                         {"created_at", 1'700'000'000},
                         {"journey_expires_at", 1'700'000'001},
                         {"raw_content_stored", false},
                         {"personal_paths_stored", false},
                         {"credential_stored", false}});
  }
  fs::path handoff_path() const { return operator_build_handoff_path(home.path(), execution.execution_id); }
  fs::path plan_path() const { return home.path() / "generated-plans" / "p.plan"; }
  // Must not be called while a FIFO stands at the path: opening it for writing would wait for a
  // reader.
  void write_handoff(const std::string& text) const {
    fs::create_directories(handoff_path().parent_path());
    testing::write_text(handoff_path(), text);
  }
  void SetUp() override {
    fs::create_directories(plan_path().parent_path());
    testing::write_text(plan_path(), kPlanText);
    write_handoff(handoff_json().dump(2));
  }
  // Reads both files from disk at each call, so a test can change a file and ask again.
  OperatorBuildHandoffCheck check() const { return operator_build_handoff_intact(home.path(), execution); }
};

// The values are `present`, then `intact`. The fourth combination, intact but not present, has no
// constant because the check never returns it.
constexpr OperatorBuildHandoffCheck kIntact{true, true};
constexpr OperatorBuildHandoffCheck kBroken{true, false};
constexpr OperatorBuildHandoffCheck kAbsent{false, false};

// The executor's file: the fixture holds it as the executor writes it.
TEST_F(OperatorBuildHandoffTest, FileFormMatchesItsFixtureAndReadsBack) {
  // One text serves three comparisons: with the stored fixture, with the program's own writer byte
  // for byte, and with the value after a second round trip.
  const std::string file = handoff_json().dump(2);
  testing::expect_record_fixture("operator-build-handoff.json", file);
  auto handoff = operator_build_handoff_from_json(file);
  ASSERT_TRUE(handoff) << handoff.error();
  EXPECT_EQ(operator_build_handoff_to_json(*handoff), file);
  EXPECT_EQ(operator_build_handoff_from_json(operator_build_handoff_to_json(*handoff)).value(), *handoff);
}

TEST_F(OperatorBuildHandoffTest, PresentAndIntactUntilTheWorkPlanOrABindingChanges) {
  EXPECT_EQ(handoff_path(), home.path() / "operator/executions/handoffs/exec-1.handoff");
  EXPECT_EQ(check(), kIntact);

  std::string plan = kPlanText;
  // Index 3 is the "o" of "Work", so the plan starts "# Wwrk": same length and still valid UTF-8,
  // which leaves the fingerprint as the sole difference.
  plan[3] = 'w';
  testing::write_text(plan_path(), plan);
  EXPECT_EQ(check(), kBroken) << "one changed byte";
  testing::write_text(plan_path(), kPlanText);
  EXPECT_EQ(check(), kIntact);

  // Fails at the UTF-8 test, before any fingerprint is compared.
  testing::write_text(plan_path(), "\xff\xfe");
  EXPECT_EQ(check(), kBroken) << "Work Plan not UTF-8";
  fs::remove(plan_path());
  EXPECT_EQ(check(), kBroken) << "Work Plan missing";
  // Puts back the plan removed above, since the rename that follows needs a file to move.
  testing::write_text(plan_path(), kPlanText);

  // A link on the way is followed.
  fs::rename(plan_path(), home.path() / "real.plan");
  fs::create_symlink(home.path() / "real.plan", plan_path());
  EXPECT_EQ(check(), kIntact);
}

TEST_F(OperatorBuildHandoffTest, OnlyTheFivePairsAreCompared) {
  // Each value passes validation, so the comparisons are what refuse it. " req-1" is valid once
  // trimmed and the capital fingerprint is valid once lowered, yet neither equals its counterpart
  // byte for byte.
  const std::vector<std::pair<std::string, Json>> breaking = {
      {"request_id", " req-1"},
      {"request_sha256", kShaB},
      {"project_id", "autre"},
      {"task_sha256", kShaB},
      {"team_sha256", kShaA},
      {"plan_sha256", ascii_upper(sha256_hex(kPlanText))},
  };
  for (const auto& [key, value] : breaking) {
    // A fresh copy per round keeps the defects apart: one key is wrong at a time.
    Json j = handoff_json();
    j[key] = value;
    write_handoff(j.dump());
    EXPECT_EQ(check(), kBroken) << key;
  }
  // Four fields outside the comparison change together. They must still validate, so the new
  // expiry stays later than `created_at` and the fingerprint is well formed.
  Json other = handoff_json();
  other["execution_id"] = "exec-autre";
  other["build_run_id"] = "build-autre";
  other["spec_sha256"] = kShaB;
  other["journey_expires_at"] = 1'700'000'999;
  write_handoff(other.dump());
  EXPECT_EQ(check(), kIntact);
}

TEST_F(OperatorBuildHandoffTest, NothingAtThePathIsAbsentAndAnythingUnusableIsBroken) {
  fs::remove(handoff_path());
  EXPECT_EQ(check(), kAbsent);

  // stat succeeds on a folder, which makes it present, but it is no regular file and cannot load.
  fs::create_directory(handoff_path());
  EXPECT_EQ(check(), kBroken) << "folder at the handoff path";
  fs::remove(handoff_path());

  write_handoff("{not json");
  EXPECT_EQ(check(), kBroken);

  // A FIFO at either path cannot hang the check.
  fs::remove(handoff_path());
  ASSERT_EQ(::mkfifo(handoff_path().c_str(), 0600), 0);
  EXPECT_EQ(check(), kBroken) << "FIFO handoff";
  // The FIFO has to go before the handoff is written again. The handoff is then valid, so the
  // check gets as far as the plan.
  fs::remove(handoff_path());
  write_handoff(handoff_json().dump());
  fs::remove(plan_path());
  ASSERT_EQ(::mkfifo(plan_path().c_str(), 0600), 0);
  EXPECT_EQ(check(), kBroken) << "FIFO Work Plan";
}

TEST_F(OperatorBuildHandoffTest, LoadReadsEitherFormAndRefusesAnyDefect) {
  const Json object = handoff_json();
  // The spaces are trimmed before the path is built, so this reaches exec-1.handoff.
  EXPECT_TRUE(operator_build_handoff_load(home.path(), "  exec-1 "));
  Json array = Json::array();
  std::vector<std::string> keys;
  // Collects the values in key order for the array form, and the keys for the reversed object
  // below.
  for (const auto& [k, v] : object.items()) {
    array.push_back(v);
    keys.push_back(k);
  }
  write_handoff(array.dump());
  const auto from_array = operator_build_handoff_load(home.path(), "exec-1");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->plan_file, "generated-plans/p.plan");

  Json reordered = Json::object();
  // Inserting from the last key to the first gives an object whose order is the exact reverse of
  // the struct's.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = object[*k];
  reordered["executor_note"] = Json::array({1, Json::object()});
  write_handoff(reordered.dump());
  EXPECT_TRUE(operator_build_handoff_load(home.path(), "exec-1")) << "other order, extra key";

  std::vector<std::string> refused;
  Json short_array = array;
  // Leaves 17 values; the array below has 19. Only 18 are accepted, so both neighbours of the
  // limit are covered.
  short_array.erase(short_array.size() - 1);
  refused.push_back(short_array.dump());
  Json long_array = array;
  long_array.push_back(false);
  refused.push_back(long_array.dump());
  Json missing = object;
  missing.erase("spec_sha256");
  refused.push_back(missing.dump());
  std::string repeated = object.dump();
  // Spliced into the text just after the opening brace, because a Json object cannot hold the same
  // key twice.
  repeated.insert(1, "\"plan_file\":\"a\",");
  refused.push_back(repeated);
  Json null_text = object;
  null_text["journey_id"] = nullptr;
  refused.push_back(null_text.dump());
  Json bad = object;
  // The one entry in this list that maps without error and is refused by validation instead.
  bad["credential_stored"] = true;
  refused.push_back(bad.dump());
  for (const auto& text : refused) {
    write_handoff(text);
    EXPECT_FALSE(operator_build_handoff_load(home.path(), "exec-1")) << text;
  }
  // No file is needed: the slash already fails the identifier rule.
  EXPECT_FALSE(operator_build_handoff_load(home.path(), "exec/1"));
}

TEST_F(OperatorBuildHandoffTest, ValidationRunsItsRulesInOrder) {
  // An empty expected text means the handoff is valid. The schema is compared exactly, so a
  // trailing space is refused, while 64 capital C digits pass as a fingerprint.
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
      {[](Json&) {}, ""},
      {[](Json& j) { j["schema"] = "corvane-operator-build-handoff-v1 "; }, "schema de handoff Operator inconnu"},
      {[](Json& j) { j["journey_id"] = "a b"; }, "identifiant consultation invalide"},
      {[](Json& j) { j["build_run_id"] = ""; }, "identifiant run de construction invalide"},
      {[](Json& j) { j["plan_sha256"] = "abc"; }, "empreinte SHA-256 invalide"},
      {[](Json& j) { j["plan_sha256"] = std::string(64, 'C'); }, ""},
      {[](Json& j) { j["plan_file"] = "plans/../../etc"; }, "fichier relatif d'execution invalide"},
      {[](Json& j) { j["journey_expires_at"] = 1'700'000'000; }, "chronologie de handoff Operator invalide"},
      {[](Json& j) {
         // There is no lower limit on the times: 0 and 1 are valid because only their order
         // counts.
         j["created_at"] = 0;
         j["journey_expires_at"] = 1;
       },
       ""},
      {[](Json& j) { j["personal_paths_stored"] = true; }, "handoff Operator non borne"},
      {[](Json& j) {
         // Two defects at once show the order: the file rule runs before the storage flags, so its
         // text is the one returned.
         j["credential_stored"] = true;
         j["plan_file"] = "/etc/passwd";
       },
       "fichier relatif d'execution invalide"},
  };
  for (const auto& [change, expected] : cases) {
    Json j = handoff_json();
    change(j);
    auto handoff = operator_build_handoff_from_json(j.dump());
    // Mapping must succeed even for broken values, which shows that the refusal comes from
    // validation.
    ASSERT_TRUE(handoff) << j.dump();
    auto verdict = operator_build_handoff_validate(*handoff);
    if (expected.empty()) {
      EXPECT_TRUE(verdict) << j.dump();
    } else {
      ASSERT_FALSE(verdict) << j.dump();
      EXPECT_EQ(verdict.error(), expected);
    }
  }
}

}  // namespace
}  // namespace corvane
