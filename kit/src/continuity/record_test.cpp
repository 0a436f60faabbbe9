#include "continuity/record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/redact.hpp"
#include "execution_profile/policy.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::entry_names;
using corvane::testing::read_text;
using corvane::testing::write_text;

const std::string kSha(64, 'a');

ContinuityState sample() {
  return continuity_new_state("b7", "j-1", "demo", "generated-plans/b7.toml", {"codex"}, kSha, 1000).value();
}

TEST(ContinuityRecord, FileMatchesItsFixtureAndReadsBack) {
  ContinuityState state =
      continuity_new_state("b8", "j-2", "demo", "generated-plans/b8.toml", {"fable", "codex"}, kSha, 1000).value();
  state.updated_at = 1300;
  state.status = ContinuityStatus::WaitingResources;
  state.retry_count = 3;
  state.max_retries = 20;
  state.next_retry_at = 1600;
  state.last_reason = "quota atteint pour \"codex\"";
  corvane::testing::expect_record_fixture("continuity-state.json", continuity_to_text(state));
  EXPECT_EQ(continuity_parse(continuity_to_text(state)), state);
}

TEST(ContinuityRecord, NewRecordNormalisesAndWritesSeventeenKeysInOrder) {
  auto state = continuity_new_state(" b7 ", "j-1", "demo", "generated-plans\\b7.toml", {" Codex", "fable", "codex"},
                                    std::string(64, 'A'), 1000);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->run_id, "b7");
  EXPECT_EQ(state->required_agents, (std::vector<std::string>{"codex", "fable"}));
  EXPECT_EQ(state->max_retries, 12u);
  EXPECT_EQ(continuity_to_text(*state),
            "{\n"
            "  \"schema\": \"corvane-continuity-state-v1\",\n"
            "  \"run_id\": \"b7\",\n"
            "  \"journey_id\": \"j-1\",\n"
            "  \"project_id\": \"demo\",\n"
            "  \"plan_file\": \"generated-plans/b7.toml\",\n"
            "  \"required_agents\": [\n"
            "    \"codex\",\n"
            "    \"fable\"\n"
            "  ],\n"
            "  \"execution_policy_sha256\": \"" + kSha + "\",\n"
            "  \"created_at\": 1000,\n"
            "  \"updated_at\": 1000,\n"
            "  \"status\": \"building\",\n"
            "  \"retry_count\": 0,\n"
            "  \"max_retries\": 12,\n"
            "  \"next_retry_at\": 0,\n"
            "  \"last_reason\": \"\",\n"
            "  \"human_go_recorded\": true,\n"
            "  \"raw_content_stored\": false,\n"
            "  \"personal_paths_stored\": false\n"
            "}");
  EXPECT_EQ(continuity_parse(continuity_to_text(*state)), *state);

  ContinuityState empty = *state;
  empty.required_agents.clear();
  EXPECT_NE(continuity_to_text(empty).find("\"required_agents\": [],\n"), std::string::npos);
}

TEST(ContinuityRecord, FieldRules) {
  using Check = std::function<Result<std::string>(std::string_view)>;
  const Check id = continuity_validate_id;
  const Check plan = continuity_check_plan_path;
  const Check sha = continuity_check_policy_sha256;
  const std::string bad_id = "identifiant de continuite invalide";
  const std::string bad_plan = "chemin de Work Plan de continuite invalide";
  const std::string outside = "le Work Plan doit rester sous generated-plans";
  const std::string bad_sha = "empreinte de politique de continuité invalide";
  struct Case {
    const Check* check;
    std::string input;
    std::string expected;  // the value, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {&id, std::string(120, 'x'), std::string(120, 'x'), true},
      {&id, std::string(121, 'x'), bad_id, false},
      {&id, "\u00a0 a.b:c-d_E \t", "a.b:c-d_E", true},
      {&id, "   ", bad_id, false},
      {&id, "run/1", bad_id, false},
      {&id, "café", bad_id, false},
      {&plan, " generated-plans/b7.toml ", "generated-plans/b7.toml", true},
      {&plan, "generated-plans\\deep\\b7.toml", "generated-plans/deep/b7.toml", true},
      {&plan, "generated-plans/b7.TOML", bad_plan, false},
      {&plan, "generated-plans/b7", bad_plan, false},
      {&plan, "generated-plans/.toml", bad_plan, false},
      {&plan, "../generated-plans/b7.toml", bad_plan, false},
      {&plan, "generated-plans/../b7.toml", bad_plan, false},
      {&plan, "./generated-plans/b7.toml", bad_plan, false},
      {&plan, "C:\\generated-plans\\b7.toml", bad_plan, false},
      {&plan, "c:generated-plans/b7.toml", bad_plan, false},
      {&plan, "/generated-plans/b7.toml", bad_plan, false},
      {&plan, "\\\\serveur\\partage\\b7.toml", bad_plan, false},
      {&plan, "", bad_plan, false},
      {&plan, "plans/b7.toml", outside, false},
      {&plan, "Generated-plans/b7.toml", outside, false},
      {&sha, std::string(64, 'F'), std::string(64, 'f'), true},
      {&sha, " " + kSha + "\n", kSha, true},
      {&sha, std::string(63, 'a'), bad_sha, false},
      {&sha, std::string(65, 'a'), bad_sha, false},
      {&sha, std::string(63, 'a') + "g", bad_sha, false},
  };
  for (const auto& c : cases) {
    auto got = (*c.check)(c.input);
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected) << c.input;
  }

  EXPECT_EQ(continuity_normalize_agents({"Fable", " qwen", "fable", "CUDA"}).value(),
            (std::vector<std::string>{"cuda", "fable", "qwen"}));
  EXPECT_EQ(continuity_normalize_agents({"codex", "co!dex", "gpt"}).error(), bad_id);
  EXPECT_EQ(continuity_normalize_agents({"codex", "gpt"}).error(), "agent de continuite inconnu");
  EXPECT_TRUE(continuity_normalize_agents({}).value().empty());
  EXPECT_EQ(continuity_default_policy_sha256(), execution_policy_sha256(execution_policy_default()).value());

  // A new record checks its arguments in order.
  EXPECT_EQ(continuity_new_state("b!", "j!", "p", "x", {}, "", 1).error(), bad_id);
  EXPECT_EQ(continuity_new_state("b", "j", "p", "x.toml", {"gpt"}, "", 1).error(), outside);
  EXPECT_EQ(continuity_new_state("b", "j", "p", "generated-plans/x.toml", {"gpt"}, "", 1).error(),
            "agent de continuite inconnu");
  EXPECT_EQ(continuity_new_state("b", "j", "p", "generated-plans/x.toml", {"kimi"}, "", 1).error(), bad_sha);
  EXPECT_EQ(continuity_new_state("b", "j", "p", "generated-plans/x.toml", {}, kSha, 1).error(),
            "continuite sans agent autorise");
}

TEST(ContinuityRecord, ValidationOrderAndNormalisation) {
  struct Case {
    std::string name;
    std::function<void(ContinuityState&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema first", [](auto& s) { s.schema = "corvane-continuity-state-v2"; s.run_id = "!"; },
       "schema de continuite inconnu"},
      {"ids", [](auto& s) { s.project_id = ""; s.plan_file = "x"; }, "identifiant de continuite invalide"},
      {"plan", [](auto& s) { s.plan_file = "x.toml"; s.required_agents = {"gpt"}; },
       "le Work Plan doit rester sous generated-plans"},
      {"agents", [](auto& s) { s.required_agents = {"gpt"}; s.execution_policy_sha256 = ""; },
       "agent de continuite inconnu"},
      {"policy", [](auto& s) { s.execution_policy_sha256 = "x"; s.required_agents.clear(); },
       "empreinte de politique de continuité invalide"},
      {"no agent", [](auto& s) { s.required_agents.clear(); s.status = ContinuityStatus{9}; },
       "continuite sans agent autorise"},
      {"status", [](auto& s) { s.status = ContinuityStatus{9}; s.max_retries = 0; }, "etat de continuite inconnu"},
      {"chronology", [](auto& s) { s.updated_at = 999; s.human_go_recorded = false; },
       "chronologie ou politique de reprise invalide"},
      {"max_retries 0", [](auto& s) { s.max_retries = 0; }, "chronologie ou politique de reprise invalide"},
      {"max_retries 51", [](auto& s) { s.max_retries = 51; }, "chronologie ou politique de reprise invalide"},
      {"no GO", [](auto& s) { s.human_go_recorded = false; }, "frontiere de continuite invalide"},
      {"raw content", [](auto& s) { s.raw_content_stored = true; }, "frontiere de continuite invalide"},
      {"personal paths", [](auto& s) { s.personal_paths_stored = true; }, "frontiere de continuite invalide"},
      {"max_retries 1", [](auto& s) { s.max_retries = 1; }, ""},
      {"max_retries 50", [](auto& s) { s.max_retries = 50; }, ""},
      {"retries beyond the budget", [](auto& s) { s.retry_count = 60; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContinuityState s = sample();
    c.change(s);
    auto valid = continuity_validate(s);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), c.error);
    }
  }

  ContinuityState s = sample();
  s.run_id = " b7\t";
  s.required_agents = {"Qwen", "codex", "qwen"};
  s.execution_policy_sha256 = std::string(64, 'B');
  s.status = ContinuityStatus::Blocked;
  s.next_retry_at = 77;
  s.last_reason = "quota_exhausted sous /home/moi/projet/secret.txt";
  ASSERT_TRUE(continuity_validate(s));
  EXPECT_EQ(s.run_id, "b7");
  EXPECT_EQ(s.required_agents, (std::vector<std::string>{"codex", "qwen"}));
  EXPECT_EQ(s.execution_policy_sha256, std::string(64, 'b'));
  EXPECT_EQ(s.next_retry_at, 0u);
  EXPECT_EQ(s.last_reason, diag_redact_text("quota_exhausted sous /home/moi/projet/secret.txt"));
  EXPECT_EQ(s.last_reason.find("/home/moi"), std::string::npos);
  s.status = ContinuityStatus::WaitingResources;
  s.next_retry_at = 77;
  ASSERT_TRUE(continuity_validate(s));
  EXPECT_EQ(s.next_retry_at, 77u);
}

TEST(ContinuityRecord, StrictReading) {
  const std::string good = continuity_to_text(sample());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string sha_line = "  \"execution_policy_sha256\": \"" + kSha + "\",\n";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"negative retry_count", with("\"retry_count\": 0", "\"retry_count\": -1")},
      {"retry_count above 32 bits", with("\"retry_count\": 0", "\"retry_count\": 4294967296")},
      {"fraction", with("\"created_at\": 1000", "\"created_at\": 1000.0")},
      {"created_at above 64 bits", with("\"created_at\": 1000", "\"created_at\": 18446744073709551616")},
      {"number as text", with("\"max_retries\": 12", "\"max_retries\": \"12\"")},
      {"boolean as text", with("\"human_go_recorded\": true", "\"human_go_recorded\": \"true\"")},
      {"agent not a text", with("\"codex\"", "7")},
      {"agents not a list", with("[\n    \"codex\"\n  ]", "\"codex\"")},
      {"repeated key", with("\"run_id\": \"b7\",", "\"run_id\": \"b7\",\n  \"run_id\": \"b7\",")},
      {"trailing text", good + "\nx"},
      {"second object", good + "{}"},
      {"another schema", with("corvane-continuity-state-v1", "corvane-continuity-state-v2")},
      {"missing key", with("  \"last_reason\": \"\",\n", "")},
      {"missing status", with("  \"status\": \"building\",\n", "")},
      {"unknown status", with("\"building\"", "\"Building\"")},
      {"policy null", with("\"" + kSha + "\"", "null")},
      {"invalid record", with("\"max_retries\": 12", "\"max_retries\": 0")},
      {"an array", "[" + good + "]"},
      {"not UTF-8", with("\"demo\"", "\"d\xff\"")},
      {"empty", ""},
  };
  for (const auto& [name, text] : refused) EXPECT_EQ(continuity_parse(text), std::nullopt) << name;

  EXPECT_EQ(continuity_parse(good + " \n\t"), sample());
  EXPECT_EQ(continuity_parse(with("{\n", "{\n  \"extra\": {\"a\": [1]},\n")), sample());
  auto no_policy = continuity_parse(with(sha_line, ""));
  ASSERT_TRUE(no_policy);
  EXPECT_EQ(no_policy->execution_policy_sha256, continuity_default_policy_sha256());

  // The singular status of older writers reads as the plural and is written back so.
  auto singular = continuity_parse(with("\"building\"", "\"waiting_resource\""));
  ASSERT_TRUE(singular);
  EXPECT_EQ(singular->status, ContinuityStatus::WaitingResources);
  EXPECT_NE(continuity_to_text(*singular).find("\"status\": \"waiting_resources\","), std::string::npos);

  // Reading validates: normalised, redacted, final records without a retry time.
  std::string blocked = with("\"status\": \"building\"", "\"status\": \"blocked\"");
  blocked.replace(blocked.find("\"next_retry_at\": 0"), 18, "\"next_retry_at\": 9");
  auto normalised = continuity_parse(blocked);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->next_retry_at, 0u);
  auto redacted = continuity_parse(with("\"last_reason\": \"\"", "\"last_reason\": \"vu sur https://exemple.fr/x\""));
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->last_reason, diag_redact_text("vu sur https://exemple.fr/x"));
  EXPECT_EQ(redacted->last_reason.find("exemple.fr"), std::string::npos);
}

TEST(ContinuityRecord, SaveReplacesTheFileWholeWithoutBackup) {
  TempDir home;
  fs::create_directories(continuity_dir(home.path()));
  ContinuityState s = sample();
  auto path = continuity_save(home.path(), s);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / "continuity" / "b7.json");
  EXPECT_EQ(entry_names(continuity_dir(home.path())), std::set<std::string>{"b7.json"});
  s.updated_at = 2000;
  s.status = ContinuityStatus::Blocked;
  ASSERT_TRUE(continuity_save(home.path(), s));
  EXPECT_EQ(entry_names(continuity_dir(home.path())), std::set<std::string>{"b7.json"});
  EXPECT_EQ(read_text(*path), continuity_to_text(s));

  // A folder in the file's place: the write fails with the system's text and
  // what was there stays.
  s.run_id = "bloque";
  fs::create_directories(continuity_dir(home.path()) / "bloque.json" / "dedans");
  auto failed = continuity_save(home.path(), s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "est un dossier (os error 21)");
  EXPECT_TRUE(fs::is_directory(continuity_dir(home.path()) / "bloque.json" / "dedans"));
  EXPECT_EQ(entry_names(continuity_dir(home.path())), (std::set<std::string>{"b7.json", "bloque.json"}));

  s.run_id = "../b7";
  EXPECT_EQ(continuity_save(home.path(), s).error(), "identifiant de continuite invalide");
}

}  // namespace
}  // namespace corvane
