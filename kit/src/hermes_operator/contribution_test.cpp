/*
 * Exercises the contribution record from sealing to disk and back. A valid sealed sample is the
 * base of the tests: each changes a copy, seals it again when the seal is not the point, then
 * validates, stores or loads it. Files go into a temporary home, and some are written by hand to
 * reach states that the store would refuse. The last test runs many stores at once to check that a
 * single one wins.
 */
#include "hermes_operator/contribution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Call this after the last change to a sealed field, since the seal reflects the values at that
// moment.
HermesOperatorContribution sealed(HermesOperatorContribution c) {
  c.contribution_sha256 = hermes_operator_contribution_sha256(c);
  return c;
}

// Passes validation as returned. The answer has no surrounding whitespace, so its plain digest
// equals the digest of the trimmed text that validation expects.
HermesOperatorContribution sample(std::string execution_id = "exec-1") {
  HermesOperatorContribution c;
  c.execution_id = std::move(execution_id);
  c.request_sha256 = sha256_hex("request");
  c.task_sha256 = sha256_hex("task");
  c.primary_synthesis_sha256 = sha256_hex("primary");
  c.answer = "Risque : la reprise n'est pas testée.";
  c.answer_sha256 = sha256_hex(c.answer);
  c.selected_model_sha256 = sha256_hex("qwen2.5-coder");
  c.usage_kind = "measured";
  c.prompt_tokens = 1200;
  c.generated_tokens = 80;
  c.context_cost_class = "bounded";
  c.permission_requests_denied = 2;
  c.client_method_requests_rejected = 3;
  c.created_at = 1760000000;
  return sealed(std::move(c));
}

// Spelled out by hand, so that reordering or renaming a field in the record table makes the
// comparison fail.
const std::vector<std::string> kKeys = {
    "schema", "execution_id", "request_sha256", "task_sha256", "primary_synthesis_sha256",
    "provider", "role", "answer", "answer_sha256", "selected_model_sha256", "usage_kind",
    "prompt_tokens", "generated_tokens", "context_cost_class", "claims_neutralized",
    "tool_calls_observed", "permission_requests_denied", "client_method_requests_rejected",
    "project_opened", "configured_mcp_started", "raw_protocol_stored", "raw_response_stored",
    "sanitized_advice_stored_locally", "eligible_for_synthesis", "eligible_for_construction",
    "billing_mode", "created_at", "contribution_sha256"};

// Renders a JSON value as the canonical text does: null becomes "unknown", and numbers and
// booleans take their plain form.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "unknown";
  return v.dump();
}

TEST(HermesContribution, StoredFileMatchesItsFixtureAndReadsBack) {
  TempDir home;
  HermesOperatorContribution c = sample("exec-fixture");
  c.generated_tokens.reset();
  // Sealed again because dropping the generated count turns its canonical line from "80" into
  // "unknown".
  c = sealed(c);
  auto stored = hermes_operator_store_contribution(home.path(), c);
  ASSERT_TRUE(stored) << stored.error();
  testing::expect_record_fixture("hermes-contribution.json", testing::read_text(*stored));
  EXPECT_EQ(hermes_operator_load_contribution(home.path(), "exec-fixture"), c);
}

TEST(HermesContribution, StoredFileHas28KeysAndItsOwnSeal) {
  TempDir home;
  auto stored = hermes_operator_store_contribution(home.path(), sample());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, home.path() / "operator" / "hermes-contributions" / "exec-1.json");
  const std::string bytes = testing::read_text(*stored);
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": \"corvane-hermes-operator-contribution-v2\",\n"));
  // The file ends at the closing brace, with no final line feed.
  EXPECT_EQ(bytes.back(), '}');
  const Json file = Json::parse(bytes);
  std::vector<std::string> keys;
  for (const auto& item : file.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kKeys);
  // The seal recomputed here from the file's own values.
  std::string canonical = "corvane-hermes-operator-contribution-v2";
  // Eighteen keys after the schema make the 19 canonical lines. They are listed in seal order, not
  // file order: eligible_for_synthesis is last here although the file has it before billing_mode.
  for (const char* key : {"execution_id", "request_sha256", "task_sha256", "primary_synthesis_sha256",
                          "provider", "role", "answer_sha256", "selected_model_sha256", "usage_kind",
                          "prompt_tokens", "generated_tokens", "context_cost_class", "claims_neutralized",
                          "permission_requests_denied", "client_method_requests_rejected",
                          "billing_mode", "created_at", "eligible_for_synthesis"}) {
    canonical += "\n" + as_text(file[key]);
  }
  EXPECT_EQ(file["contribution_sha256"], sha256_hex(canonical));
  // The padded identifier finds the same file because the load trims it.
  EXPECT_EQ(hermes_operator_load_contribution(home.path(), " exec-1 "), sample());
  // An exact listing, so a leftover temporary file would fail it too.
  EXPECT_EQ(testing::entry_names(stored->parent_path()), std::set<std::string>{"exec-1.json"});
}

TEST(HermesContribution, ValidationInItsOrder) {
  using Change = std::function<void(HermesOperatorContribution&)>;
  const std::string upper_answer = ascii_upper(sha256_hex(sample().answer));
  struct Case {
    Change change;
    // When true, the seal is recomputed after the change, so the rule under test answers and not a
    // stale seal.
    bool reseal;
    std::optional<std::string> error;
  };
  // The request digest passes in upper case with a leading space, while the answer digest and the
  // seal must match exactly. Padding the answer keeps its digest valid. The longest accepted
  // answer is 65535 letters plus one accented letter: 65536 characters in 65537 bytes. Changing
  // claims_neutralized or created_at without a new seal fails at the seal, but changing the answer
  // fails earlier, at its own digest.
  const std::vector<Case> cases = {
      {[](auto& c) { c.schema = "corvane-hermes-operator-contribution-v1"; }, true,
       "schema de contribution Hermes Operator inconnu"},
      {[](auto& c) { c.execution_id = "exec/1"; }, true, "identifiant execution invalide"},
      {[](auto& c) { c.task_sha256 = "abc"; }, true, "empreinte SHA-256 invalide"},
      {[](auto& c) { c.request_sha256 = " " + ascii_upper(c.request_sha256); }, true, std::nullopt},
      {[](auto& c) { c.role = "Consultant"; }, true, "identite de contribution Hermes Operator invalide"},
      {[&](auto& c) { c.answer_sha256 = upper_answer; }, true, "empreinte de l'avis Hermes Operator incoherente"},
      {[](auto& c) { c.contribution_sha256 = ascii_upper(c.contribution_sha256); }, false,
       "empreinte de contribution Hermes Operator incoherente"},
      {[](auto& c) { c.answer = "  " + c.answer + "\n"; }, true, std::nullopt},
      {[](auto& c) { c.answer = std::string(65535, 'a') + "é"; c.answer_sha256 = sha256_hex(c.answer); }, true,
       std::nullopt},
      {[](auto& c) { c.answer = std::string(65537, 'a'); c.answer_sha256 = sha256_hex(c.answer); }, true,
       "avis Hermes Operator vide, trop long ou invalide"},
      {[](auto& c) { c.answer = std::string("a\0b", 3); c.answer_sha256 = sha256_hex(c.answer); }, true,
       "avis Hermes Operator vide, trop long ou invalide"},
      {[](auto& c) { c.usage_kind = "estimated"; }, true, std::nullopt},
      {[](auto& c) { c.usage_kind = "guess"; }, true, "type d'usage Hermes Operator inconnu"},
      {[](auto& c) { c.context_cost_class = "low"; }, true, "classe de contexte Hermes Operator inconnue"},
      {[](auto& c) { c.tool_calls_observed = 1; }, true, "frontiere de contribution Hermes Operator invalide"},
      {[](auto& c) { c.eligible_for_construction = true; }, true,
       "frontiere de contribution Hermes Operator invalide"},
      {[](auto& c) { c.claims_neutralized = true; }, false, "empreinte de contribution Hermes Operator incoherente"},
      {[](auto& c) { c.created_at += 1; }, false, "empreinte de contribution Hermes Operator incoherente"},
      {[](auto& c) { c.answer = "autre avis"; }, false, "empreinte de l'avis Hermes Operator incoherente"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh sample for each case, so that changes do not add up.
    auto c = sample();
    cases[i].change(c);
    if (cases[i].reseal) c = sealed(std::move(c));
    EXPECT_EQ(hermes_operator_validate_contribution(c), cases[i].error) << "case " << i;
  }
  auto unreported = sample();
  unreported.prompt_tokens.reset();
  // A reported zero next to an absent count: the canonical text must show "0" for one and
  // "unknown" for the other.
  unreported.generated_tokens = 0;
  const auto canonical = hermes_operator_contribution_canonical(unreported);
  EXPECT_NE(canonical.find("\nmeasured\nunknown\n0\nbounded\nfalse\n2\n3\nnot_attested_by_acp\n1760000000\ntrue"),
            std::string::npos)
      << canonical;
  // Nineteen lines joined by feeds hold 18 of them, so there is none at the end.
  EXPECT_EQ(std::count(canonical.begin(), canonical.end(), '\n'), 18);
}

TEST(HermesContribution, LoadReadsOnlyUsableFiles) {
  TempDir home;
  const auto path = hermes_operator_contribution_path(home.path(), "exec-1");
  // The folder is made by hand because this test writes its files directly, without the store that
  // would create it.
  fs::create_directories(path.parent_path());
  auto write_json = [&](const Json& value) {
    fs::remove(path);
    testing::write_text(path, json_pretty(value));
  };
  Json file = hermes_operator_contribution_to_json(sample());
  // An extra key is ignored on reading and is not part of the seal, so the file still loads.
  file["extra"] = 1;
  write_json(file);
  EXPECT_TRUE(hermes_operator_load_contribution(home.path(), "exec-1"));

  auto without_count = sample();
  without_count.prompt_tokens.reset();
  // The seal has to be made with the count absent. One made with 1200 would not match, because the
  // loaded record has "unknown" on that line.
  file = hermes_operator_contribution_to_json(sealed(without_count));
  // A missing count key reads like a null one, so the seal made above still matches.
  file.erase("prompt_tokens");
  write_json(file);
  auto loaded = hermes_operator_load_contribution(home.path(), "exec-1");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->prompt_tokens);

  file = hermes_operator_contribution_to_json(sample());
  // Unlike the counts, this key is required: its absence refuses the file and does not fall back
  // to the default of 0.
  file.erase("created_at");
  write_json(file);
  EXPECT_FALSE(hermes_operator_load_contribution(home.path(), "exec-1"));
  file = hermes_operator_contribution_to_json(sample());
  // Well-formed and complete, but the seal was made with false, so validation refuses it.
  file["claims_neutralized"] = true;
  write_json(file);
  EXPECT_FALSE(hermes_operator_load_contribution(home.path(), "exec-1"));
  fs::remove(path);
  testing::write_text(path, R"({"schema":"a","schema":"b"})");
  EXPECT_FALSE(hermes_operator_load_contribution(home.path(), "exec-1"));
  // Refused by the identifier check, before a path is built from it.
  EXPECT_FALSE(hermes_operator_load_contribution(home.path(), "exec/1"));
  EXPECT_FALSE(hermes_operator_load_contribution(home.path(), "missing"));
}

TEST(HermesContribution, WrittenOnceEvenUnderConcurrentStores) {
  TempDir home;
  ASSERT_TRUE(hermes_operator_store_contribution(home.path(), sample()));
  const auto path = hermes_operator_contribution_path(home.path(), "exec-1");
  const std::string first = testing::read_text(path);
  auto other = sample();
  // A different time gives different bytes, so an overwrite would show in the comparison with the
  // first file.
  other.created_at = 5;
  auto again = hermes_operator_store_contribution(home.path(), sealed(other));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "une contribution Hermes Operator existe déjà");
  EXPECT_EQ(testing::read_text(path), first);
  auto invalid = sample("exec-2");
  // The digest still belongs to the former answer, so the store refuses the record before it
  // writes, and no file appears.
  invalid.answer = "changé";
  EXPECT_FALSE(hermes_operator_store_contribution(home.path(), invalid));
  EXPECT_FALSE(fs::exists(hermes_operator_contribution_path(home.path(), "exec-2")));

  // Many stores of one execution at the same moment: one file, the others
  // refused, no temporary file left.
  constexpr int kStores = 16;
  // Refusals are counted by their exact text. A store that failed for another reason would count
  // in neither total and leave refused below 15.
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      auto c = sample("race");
      // Each thread stores different content under the same identifier, so the stores compete for
      // one path with distinct records.
      c.created_at = static_cast<std::uint64_t>(i);
      auto got = hermes_operator_store_contribution(home.path(), sealed(c));
      if (got) ++won;
      else if (got.error() == "une contribution Hermes Operator existe déjà") ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kStores - 1);
  // Besides the file from the first part, one result is left and no temporary file from the losing
  // stores.
  EXPECT_EQ(testing::entry_names(path.parent_path()), (std::set<std::string>{"exec-1.json", "race.json"}));
  // The surviving file passes the seal check, so it is one whole record and not a mix of several
  // writers.
  EXPECT_TRUE(hermes_operator_load_contribution(home.path(), "race"));
}

}  // namespace
}  // namespace corvane
