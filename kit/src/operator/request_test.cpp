// The Operator request record: its file form, strict reading, the seventeen
// validation rules, the store's replacement and the listing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "diagnostics/journal.hpp"
#include "operator/request.hpp"
#include "operator/request_support_test.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::entry_names;
using corvane::testing::pending_request;
using corvane::testing::read_text;
using corvane::testing::refingerprinted;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Folds acceptance and refusal into one string, so a table row can expect either "ok" or an exact
// error text with the same comparison.
std::string verdict(const OperatorRequest& r) {
  auto v = operator_request_validate(r);
  return v ? "ok" : v.error();
}

fs::path testdata(const char* name) { return fs::path(CORVANE_OPERATOR_TESTDATA) / name; }

// The consultant is an input of the dedupe fingerprint, so the values set by pending_request are
// stale once it is added. refingerprinted therefore has to come last.
OperatorRequest golden_request() {
  auto r = pending_request("op1800000000000000001");
  HermesOperatorConsultant consultant;
  consultant.model = "qwen3:8b";
  r.hermes_consultant = consultant;
  r.reason = "relance demandee";
  return refingerprinted(r);
}

TEST(OperatorRequestFile, MatchesTheGoldenFileAndReadsBack) {
  const auto r = golden_request();
  // The text is compared with the stored file byte for byte, so a change in key order, spacing or
  // number form fails here even if the record still reads back equal.
  const std::string text = operator_request_text(r);
  EXPECT_EQ(text, read_text(testdata("request.golden")));
  EXPECT_EQ(operator_request_parse(text), r);

  // A binding comes right after the consultant, keys in its own order.
  const auto bound = corvane::testing::with_binding(r);
  // The index checks below rely on Json iterating its keys in the order of the text, not
  // alphabetically.
  const auto doc = json_parse_strict(operator_request_text(bound)).value();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // An ASSERT rather than an EXPECT, since the lines after it index into the vector and must not
  // run on a shorter one.
  ASSERT_EQ(keys.size(), 23u);
  EXPECT_EQ(keys[7], "hermes_consultant");
  EXPECT_EQ(keys[8], "public_handoff");
  EXPECT_EQ(doc["public_handoff"].begin().key(), "schema");
  EXPECT_EQ(operator_request_parse(operator_request_text(bound)), bound);
  // Adding a handoff must change both fingerprints; otherwise a request with a binding and one
  // without could pass for each other.
  EXPECT_NE(bound.request_sha256, r.request_sha256);
  EXPECT_NE(bound.dedupe_sha256, r.dedupe_sha256);
}

TEST(OperatorRequestFile, ReadingRules) {
  const auto r = golden_request();
  // Each case below edits its own copy of this valid document, so a refusal can come from that one
  // edit alone.
  const Json doc = json_parse_strict(operator_request_text(r)).value();
  auto parse = [](const Json& j) { return operator_request_parse(json_pretty(j)); };

  Json extra = doc;
  // Extra keys at the top level are ignored: the record read back equals the one without it. The
  // consultant object is stricter, as shown further down.
  extra["written_by"] = "relais";
  EXPECT_EQ(parse(extra), r);

  for (const char* key : {"dedupe_sha256", "credential_stored", "task", "selected_agents", "expires_at"}) {
    Json missing = doc;
    missing.erase(key);
    EXPECT_FALSE(parse(missing)) << key;
  }
  // A required key set to null is refused just like a missing one; it does not fall back to a
  // default.
  for (const char* key : {"task", "created_at", "status", "revoke_token_sha256", "task_stored_locally"}) {
    Json null = doc;
    null[key] = nullptr;
    EXPECT_FALSE(parse(null)) << key;
  }
  Json typed = doc;
  // A number given as a string is not converted, even when its digits are right.
  typed["created_at"] = "1800000000";
  EXPECT_FALSE(parse(typed));

  // Optional members: absent or null mean none.
  Json bare = doc;
  bare.erase("hermes_consultant");
  bare.erase("consultation_id");
  bare["reason"] = nullptr;
  auto without = r;
  without.hermes_consultant.reset();
  without.reason.reset();
  without = refingerprinted(without);
  // Dropping the consultant changes the fingerprints, so the document has to carry those of
  // `without` to read back equal to it. Dropping the reason has no such effect.
  bare["request_sha256"] = without.request_sha256;
  bare["dedupe_sha256"] = without.dedupe_sha256;
  EXPECT_EQ(parse(bare), without);

  // The consultant reads by its own rules: defaults for missing keys, an
  // unknown key refuses it and with it the request.
  Json consultant = doc;
  // Just the model is given. The golden request set nothing else on its consultant either, so the
  // defaults filled in while reading make the two equal.
  consultant["hermes_consultant"] = Json::object({{"model", "qwen3:8b"}});
  EXPECT_EQ(parse(consultant), r);
  consultant["hermes_consultant"]["temperature"] = 1;
  EXPECT_FALSE(parse(consultant));

  // A key given twice, at the top or inside the consultant.
  std::string twice = operator_request_text(r);
  // Edited as text because a Json object holds one value per key. The repeated status has the same
  // value as the first, so it is the repetition that is refused, not a conflict.
  twice.insert(twice.find("\"status\""), "\"status\": \"pending\",\n  ");
  EXPECT_FALSE(operator_request_parse(twice));
  std::string inner = operator_request_text(r);
  inner.insert(inner.find("\"provider\""), "\"timeout_seconds\": 60,\n    ");
  EXPECT_FALSE(operator_request_parse(inner));

  // Without a revoke token: read as empty, fingerprint without its line.
  auto tokenless = r;
  tokenless.revoke_token_sha256.clear();
  tokenless = refingerprinted(tokenless);
  Json no_token = doc;
  no_token.erase("revoke_token_sha256");
  // The request fingerprint alone is replaced: the revoke token is not among the inputs of the
  // dedupe fingerprint.
  no_token["request_sha256"] = tokenless.request_sha256;
  auto read = parse(no_token);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revoke_token_sha256, "");
  EXPECT_NE(tokenless.request_sha256, r.request_sha256);

  // The stored reason comes back redacted.
  Json secret = doc;
  // No fingerprint needs redoing, since the reason is outside both of them.
  secret["reason"] = "voir /home/alice/notes.txt";
  EXPECT_EQ(parse(secret)->reason, "voir <path>");
}

TEST(OperatorRequestFile, ValidationRules) {
  using Edit = void (*)(OperatorRequest&);
  // Each row names the first error expected, so the table also fixes the order of the rules.
  // "Relire." has 7 characters and also breaks the task hash, yet the length is what gets
  // reported. The task with a NUL is 11 bytes long, within the limits, so the NUL itself causes
  // its refusal. Moving expires_at by 1 keeps the chronology valid and is caught by the
  // fingerprint alone. New rules placed earlier in the validation can change the text expected by
  // existing rows.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](OperatorRequest&) {}, "ok"},
      {[](OperatorRequest& r) { r.schema = "corvane-operator-request-v2"; }, "schema de demande Operator inconnu"},
      {[](OperatorRequest& r) { r.request_id = "op 1"; }, "identifiant demande invalide"},
      {[](OperatorRequest& r) { r.project_id = "projet/app"; }, "identifiant projet invalide"},
      {[](OperatorRequest& r) { r.intent = "build"; }, "intention Operator inconnue"},
      {[](OperatorRequest& r) { r.task = "Relire."; }, "mission Operator attendue entre 8 et 12000 caracteres"},
      {[](OperatorRequest& r) { r.task = std::string(12001, 'a'); },
       "mission Operator attendue entre 8 et 12000 caracteres"},
      {[](OperatorRequest& r) { r.task = std::string("Relire\0page", 11); },
       "mission Operator attendue entre 8 et 12000 caracteres"},
      {[](OperatorRequest& r) { r.task[0] = 'r'; }, "empreinte de mission incoherente"},
      {[](OperatorRequest& r) { r.selected_agents = {"qwen", "qwen"}; }, "un agent Operator ne peut apparaitre qu'une fois"},
      {[](OperatorRequest& r) { r.hermes_consultant = HermesOperatorConsultant{"hermes", {}, {}, 180}; },
       "provider consultant Operator inconnu"},
      {[](OperatorRequest& r) { r.updated_at = r.created_at - 1; }, "chronologie Operator invalide"},
      {[](OperatorRequest& r) { r.expires_at = r.created_at; }, "chronologie Operator invalide"},
      {[](OperatorRequest& r) { r.status = "Pending"; }, "etat Operator inconnu"},
      {[](OperatorRequest& r) { r.revoke_token_sha256 = "abc"; }, "empreinte SHA-256 invalide"},
      {[](OperatorRequest& r) { r.expires_at += 1; }, "empreinte immuable Operator incoherente"},
      {[](OperatorRequest& r) { r.selected_agents = {"fable"}; }, "empreinte immuable Operator incoherente"},
      {[](OperatorRequest& r) { r.tmux_target_stored = true; }, "contrat de confidentialite Operator invalide"},
      {[](OperatorRequest& r) { r.task_stored_locally = false; }, "contrat de confidentialite Operator invalide"},
      {[](OperatorRequest& r) { r.consultation_id = "j1"; }, "recu de consultation present avant consultation"},
      {[](OperatorRequest& r) { r.status = "consulted"; }, "recu de consultation manquant"},
      {[](OperatorRequest& r) {
         // With the receipt id in place the check moves on to the run id, so a consulted request
         // needs both.
         r.status = "consulted";
         r.consultation_id = "j1";
       },
       "run de consultation manquant"},
      {[](OperatorRequest& r) {
         r.status = "consulted";
         r.consultation_id = "j1";
         // The run id is present here but holds a space, which the identifier rule refuses.
         r.consultation_run_id = "run 1";
       },
       "identifiant run invalide"},
      // Outside both fingerprints.
      {[](OperatorRequest& r) { r.reason = "autre raison"; }, "ok"},
      {[](OperatorRequest& r) { r.updated_at += 500; }, "ok"},
      {[](OperatorRequest& r) { r.status = "revoked"; }, "ok"},
  };
  for (const auto& [edit, expected] : cases) {
    // A fresh request for each row keeps edits from adding up. It is not fingerprinted again after
    // the edit, because several rows expect the stale fingerprint to be noticed.
    auto r = pending_request("op1");
    edit(r);
    EXPECT_EQ(verdict(r), expected) << expected;
  }
  // Both limits are included: 8 and 12000 characters pass here, while 7 and 12001 fail in the
  // table above.
  for (const std::string& task : {std::string(8, 'a'), std::string(12000, 'a'), std::string("ééééééé\xc3\xa9")}) {
    EXPECT_EQ(verdict(refingerprinted(pending_request("op1", task))), "ok") << task.size();
  }
  // The consultant's descriptor: a refused consultant folds in as such.
  HermesOperatorConsultant bad;
  // Five seconds is a timeout the consultant's rules refuse, whereas the default of 180 is
  // accepted below.
  bad.timeout_seconds = 5;
  EXPECT_EQ(operator_consultant_descriptor(bad), "invalid-hermes-consultant");
  // Settings left alone are still written out, one per line with no final newline. This exact text
  // matters because the descriptor feeds a fingerprint.
  EXPECT_EQ(operator_consultant_descriptor(HermesOperatorConsultant{}),
            "corvane-hermes-operator-consultant-v1\nprovider=hermes_agent_acp\nprofile=default\n"
            "model=session_default\ntimeout_seconds=180");
}

TEST(OperatorRequestFile, ExpiryIsStrictlyAfterTheDeadline) {
  auto r = pending_request("op1");
  // The deadline second still counts as open. With created_at 1800000000 the deadline is
  // 1800000600, and the request expires at 1800000601.
  EXPECT_FALSE(operator_request_is_expired(r, r.expires_at));
  EXPECT_TRUE(operator_request_is_open(r, r.expires_at));
  EXPECT_TRUE(operator_request_is_expired(r, r.expires_at + 1));
  EXPECT_FALSE(operator_request_is_open(r, r.expires_at + 1));
  r.status = "consulted";
  // A consulted request is not expired long after its deadline, nor open at its creation. Both
  // answers depend on the status too, so neither is simply the opposite of the other.
  EXPECT_FALSE(operator_request_is_expired(r, r.expires_at + 1000));
  EXPECT_FALSE(operator_request_is_open(r, r.created_at));
}

// The steps share one home directory and build on each other: op1 is replaced, op2 and op3 join
// it, then op2 is damaged. The counts in the later checks depend on that order.
TEST(OperatorRequestStore, StoresLoadsListsAndReplaces) {
  TempDir home;
  auto first = pending_request("op1");
  ASSERT_TRUE(operator_request_store(home.path(), first));
  auto changed = first;
  // Status, reason and updated_at are outside the fingerprints, so this new version can be stored
  // without computing them again.
  changed.status = "declined";
  changed.reason = "plus utile";
  changed.updated_at += 10;
  ASSERT_TRUE(operator_request_store(home.path(), changed));
  // Spaces around the id are trimmed before the lookup; a space inside it is refused, as the last
  // check of this test shows.
  EXPECT_EQ(operator_request_load(home.path(), "  op1 "), changed);
  // Comparing the whole set of names also proves that the replacement left no temporary file
  // behind.
  EXPECT_EQ(entry_names(operator_requests_dir(home.path())), (std::set<std::string>{"op1.request"}));

  // Invalid records are never written.
  auto invalid = pending_request("op2");
  invalid.task += "!";
  EXPECT_EQ(operator_request_store(home.path(), invalid).error(), "empreinte de mission incoherente");
  EXPECT_FALSE(fs::exists(operator_request_path(home.path(), "op2")));

  // Same second: the larger id first; the newest update before both.
  ASSERT_TRUE(operator_request_store(home.path(), pending_request("op2")));
  ASSERT_TRUE(operator_request_store(home.path(), pending_request("op3")));
  std::vector<std::string> ids;
  for (const auto& r : operator_request_list_all(home.path())) ids.push_back(r.request_id);
  // op1 was updated at 1800000010 and the other two at 1800000000, so it leads; op3 and op2 tie
  // and fall back to the id, in descending order.
  EXPECT_EQ(ids, (std::vector<std::string>{"op1", "op3", "op2"}));
  EXPECT_EQ(operator_request_list(home.path(), 2).size(), 2u);
  // A limit of 0 means no entries, not an unlimited listing.
  EXPECT_TRUE(operator_request_list(home.path(), 0).empty());

  // One character changed in the task: left out of the load and the listing.
  const fs::path path = operator_request_path(home.path(), "op2");
  std::string text = read_text(path);
  // The replacement has the same length and leaves the JSON well formed, so the task hash is what
  // gives the change away.
  text.replace(text.find("Relire"), 6, "Relirs");
  write_text(path, text);
  EXPECT_FALSE(operator_request_load(home.path(), "op2"));
  EXPECT_EQ(operator_request_list_all(home.path()).size(), 2u);
  // A copy under another name is no request of that name.
  fs::copy_file(operator_request_path(home.path(), "op3"), operator_request_path(home.path(), "op9"));
  // The copied record still says op3 inside, so its id no longer matches the file name it is
  // loaded by.
  EXPECT_FALSE(operator_request_load(home.path(), "op9"));
  EXPECT_EQ(operator_request_list_all(home.path()).size(), 2u);
  // Temporary and backup files are not requests.
  write_text(operator_requests_dir(home.path()) / "op3.request.bak", read_text(operator_request_path(home.path(), "op3")));
  write_text(operator_requests_dir(home.path()) / ".operator-5.tmp", "{");
  // The .bak file holds a valid op3 record, so its content cannot be why it is skipped. op1 and
  // op3 remain the two entries.
  EXPECT_EQ(operator_request_list_all(home.path()).size(), 2u);
  EXPECT_TRUE(operator_request_list_all(home.path() / "absent").empty());
  EXPECT_FALSE(operator_request_load(home.path(), "op 3"));
}

// A reader without a lock never misses a request while it is replaced.
TEST(OperatorRequestStore, ReaderAlwaysFindsTheRequestDuringReplacements) {
  TempDir home;
  auto r = pending_request("op1");
  ASSERT_TRUE(operator_request_store(home.path(), r));
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::thread reader([&] {
    while (!done) {
      // Any failed load counts as a miss, whether the file was absent, half written or refused by
      // validation.
      if (!operator_request_load(home.path(), "op1")) ++missed;
    }
  });
  for (int i = 0; i < 150; ++i) {
    // The remainder keeps updated_at between 0 and 49 s after creation. It must not fall before
    // created_at, or the store would refuse the record.
    r.updated_at = r.created_at + static_cast<std::uint64_t>(i % 50);
    ASSERT_TRUE(operator_request_store(home.path(), r));
  }
  // Set before the join, since the reader loops until it sees the flag. After the join the count
  // is final.
  done = true;
  reader.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(entry_names(operator_requests_dir(home.path())), (std::set<std::string>{"op1.request"}));
}

TEST(OperatorRequestJournal, WritesOneOperatorEventAndNeverFails) {
  TempDir home;
  const auto r = pending_request("op1");
  // The state is passed separately from the record: r is still pending, yet the event must say
  // "declined". The last two arguments are the terminal and retryable flags.
  operator_request_journal(home.path(), r, "warning", "operator_request_declined", "declined",
                           "refus: voir /home/alice/x", true, false);
  const auto events = diag_read_events(home.path(), 10);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.component, "operator");
  EXPECT_EQ(e.level, "warning");
  EXPECT_EQ(e.code, "operator_request_declined");
  // The event has the request id in its run_id field, and its deadline comes from the request's
  // expires_at.
  EXPECT_EQ(e.run_id, "op1");
  EXPECT_EQ(e.project_id, "app");
  EXPECT_EQ(e.state, "declined");
  EXPECT_EQ(e.deadline_at, r.expires_at);
  EXPECT_EQ(e.message, "refus: voir <path>");
  EXPECT_TRUE(e.terminal);
  EXPECT_FALSE(e.retryable);

  // A journal that cannot be written: nothing to report.
  TempDir blocked;
  // A plain file sits where the journal needs a directory. The call returns nothing to check, so
  // the test passes if it neither throws nor crashes.
  write_text(blocked / "diagnostics", "pas un dossier");
  operator_request_journal(blocked.path(), r, "info", "x", "pending", "m", false, false);
}

}  // namespace
}  // namespace corvane
