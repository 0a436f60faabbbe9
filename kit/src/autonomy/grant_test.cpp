/*
 * Tests autonomy grants from their normal form and fingerprint to the file on disk. Most tests
 * start from grant_for(enable_request()), a valid sealed grant, and change some fields. They then
 * seal it again to reach one particular rule, or keep the old seal to see the mismatch refused.
 * File tests work in a temporary home through autonomy_store_grant and autonomy_load_grant, and
 * one of them has Python recompute the fingerprint independently.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include "autonomy/grant.hpp"
#include "autonomy/grant_test_support.hpp"
#include "autonomy/operations.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = AutonomyPermissionKind;

using autonomy_test::enable_request;
using autonomy_test::kNow;
using autonomy_test::kPolicy;

// Pass only requests that should succeed: EXPECT_TRUE records a failure without stopping, and the
// result is dereferenced right after.
AutonomyGrant grant_for(const AutonomyGrantRequest& r) {
  auto g = autonomy_create_grant(r);
  EXPECT_TRUE(g) << g.error();
  return *g;
}

// Success becomes the empty string, so a table can hold either outcome in one text column.
std::string err(const Result<void>& r) { return r ? "" : r.error(); }

TEST(AutonomyGrant, NormalisationAndHex) {
  EXPECT_EQ(autonomy_normalize_id("  Mon Projet!"), "monprojet");
  EXPECT_EQ(autonomy_normalize_id(" \t!?/"), "");
  // In UTF-8 "é" is two bytes, both outside the ASCII ranges, so neither survives; the colon goes
  // as well.
  EXPECT_EQ(autonomy_normalize_id("A-b_C.9:é"), "a-b_c.9");
  // Filtered first, then cut at 96 kept characters.
  const std::string long_id = std::string(10, ' ') + std::string(50, 'a') + "!!" + std::string(60, 'B');
  // The blanks and "!!" take no place: 50 letters are kept first, and 96 - 50 = 46 of the 60
  // capitals still fit.
  const std::string expected = std::string(50, 'a') + std::string(46, 'b');
  EXPECT_EQ(autonomy_normalize_id(long_id), expected);
  // Validation compares an id with its normal form, so normalising twice must change nothing.
  EXPECT_EQ(autonomy_normalize_id(expected), expected);
  EXPECT_EQ(autonomy_grant_path("/h", "Mon Projet!"), fs::path("/h/autonomy/monprojet.json"));
  EXPECT_EQ(autonomy_grant_path("/h", "monprojet"), autonomy_grant_path("/h", "Mon Projet!"));
  // Six switches give the positions 0 to 5, so 5 and 6 sit on either side of the limit.
  EXPECT_EQ(autonomy_permission_kind_from_index(5), Kind::auto_mode_switch);
  EXPECT_FALSE(autonomy_permission_kind_from_index(6));
}

TEST(AutonomyGrant, FingerprintText) {
  AutonomyGrant g = grant_for(enable_request());
  // Creation draws a new id each time; a fixed one makes the whole text predictable.
  g.grant_id = "42";
  // One switch differs from the other five, so a key paired with the wrong member would show in
  // the text.
  g.permissions.auto_retry = false;
  const std::string text = autonomy_grant_fingerprint_text(g);
  EXPECT_EQ(text, fmt::format(
                      "{{\"schema\":\"corvane.autonomy-grant.v1\",\"grant_id\":\"42\",\"project_id\":\"proj\","
                      "\"run_id\":null,\"policy_sha256\":\"{}\",\"allowed_agents\":[\"codex\",\"fable\"],"
                      "\"permissions\":{{\"auto_resume\":true,\"auto_retry\":false,\"auto_agent_failover\":true,"
                      "\"auto_local_fallback\":true,\"auto_model_switch\":true,\"auto_mode_switch\":true}},"
                      "\"issued_at\":{},\"expires_at\":{},\"max_retries\":8,\"max_transitions\":16,"
                      "\"transitions_used\":0,\"revoked_at\":null,\"grant_sha256\":\"\"}}",
                      kPolicy, kNow, kNow + 3600));
  EXPECT_EQ(*autonomy_grant_sha256(g), sha256_hex(text));
  // Every field enters it, the stored fingerprint excepted.
  const std::vector<std::function<void(AutonomyGrant&)>> changes = {
      [](AutonomyGrant& x) { x.grant_id = "43"; },
      [](AutonomyGrant& x) { x.run_id = "r"; },
      [](AutonomyGrant& x) { x.permissions.auto_mode_switch = false; },
      [](AutonomyGrant& x) { x.transitions_used = 1; },
      [](AutonomyGrant& x) { x.revoked_at = 1; },
      [](AutonomyGrant& x) { x.allowed_agents.pop_back(); },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change starts from a fresh copy, so a differing digest is due to that one field.
    AutonomyGrant x = g;
    changes[i](x);
    EXPECT_NE(*autonomy_grant_sha256(x), *autonomy_grant_sha256(g)) << i;
  }
  AutonomyGrant sealed = g;
  // The stored seal is cleared before hashing, so its value, valid or not, leaves the digest
  // alone.
  sealed.grant_sha256 = "anything";
  EXPECT_EQ(*autonomy_grant_sha256(sealed), *autonomy_grant_sha256(g));
}

// Rows in rule order; each breaks one rule of a sealed grant.
TEST(AutonomyGrant, ValidationRules) {
  const std::string bounds = "consentement autonome hors bornes";
  const std::string scope = "périmètre autonome invalide";
  // An empty expected text means that the changed grant is still valid.
  struct Case {
    const char* name;
    std::function<void(AutonomyGrant&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"schema", [](AutonomyGrant& g) { g.schema = "corvane.autonomy-grant.v2"; }, bounds},
      {"grant id", [](AutonomyGrant& g) { g.grant_id.clear(); }, bounds},
      {"project", [](AutonomyGrant& g) { g.project_id.clear(); }, bounds},
      {"policy 63", [](AutonomyGrant& g) { g.policy_sha256.pop_back(); }, bounds},
      {"policy 65", [](AutonomyGrant& g) { g.policy_sha256 += "a"; }, bounds},
      {"policy g", [](AutonomyGrant& g) { g.policy_sha256.back() = 'g'; }, bounds},
      {"policy capitals", [](AutonomyGrant& g) { g.policy_sha256 = std::string(64, 'D'); }, ""},
      {"no agent", [](AutonomyGrant& g) { g.allowed_agents.clear(); }, bounds},
      {"nine agents",
       [](AutonomyGrant& g) {
         // The names a0 to a8 are distinct and already normalised, so the count alone can be
         // refused: nine is one past the limit, and the eight of the next row are right on it.
         g.allowed_agents.clear();
         for (int i = 0; i < 9; ++i) g.allowed_agents.push_back(fmt::format("a{}", i));
       },
       bounds},
      {"eight agents",
       [](AutonomyGrant& g) {
         g.allowed_agents.clear();
         for (int i = 0; i < 8; ++i) g.allowed_agents.push_back(fmt::format("a{}", i));
       },
       ""},
      {"issued at expiry", [](AutonomyGrant& g) { g.expires_at = g.issued_at; }, bounds},
      {"seven days", [](AutonomyGrant& g) { g.expires_at = g.issued_at + 604800; }, ""},
      {"seven days and one second", [](AutonomyGrant& g) { g.expires_at = g.issued_at + 604801; }, bounds},
      {"retries 0", [](AutonomyGrant& g) { g.max_retries = 0; }, bounds},
      {"retries 65535", [](AutonomyGrant& g) { g.max_retries = 65535; }, ""},
      {"transitions 0", [](AutonomyGrant& g) { g.max_transitions = 0; }, bounds},
      {"transitions 64", [](AutonomyGrant& g) { g.max_transitions = 64; }, ""},
      {"transitions 65", [](AutonomyGrant& g) { g.max_transitions = 65; }, bounds},
      {"used at budget", [](AutonomyGrant& g) { g.transitions_used = 16; }, ""},
      {"used past budget", [](AutonomyGrant& g) { g.transitions_used = 17; }, bounds},
      {"out of bounds and out of scope",
       [](AutonomyGrant& g) {
         // Both a limit and the scope are broken here. The limits are tested first, so their text
         // is the one expected.
         g.max_retries = 0;
         g.project_id = "Proj";
       },
       bounds},
      {"two equal agents", [](AutonomyGrant& g) { g.allowed_agents = {"codex", "codex"}; }, scope},
      {"empty agent", [](AutonomyGrant& g) { g.allowed_agents = {"", "codex"}; }, scope},
      {"agent in capitals", [](AutonomyGrant& g) { g.allowed_agents = {"Codex"}; }, scope},
      {"project in capitals", [](AutonomyGrant& g) { g.project_id = "Proj"; }, scope},
      {"empty run", [](AutonomyGrant& g) { g.run_id = ""; }, scope},
      {"run with a blank", [](AutonomyGrant& g) { g.run_id = "r 1"; }, scope},
      {"revoked and expired stay valid",
       [](AutonomyGrant& g) {
         // Validation reads neither the clock nor revoked_at. Whether a grant is still in force is
         // a separate question, answered by autonomy_grant_allows.
         g.revoked_at = 5;
         g.issued_at = 1;
         g.expires_at = 2;
       },
       ""},
  };
  const AutonomyGrant base = grant_for(enable_request());
  for (const auto& c : cases) {
    AutonomyGrant g = base;
    c.change(g);
    // The scope check does not look at the seal, so the one left stale by the change does no harm
    // yet.
    EXPECT_EQ(err(autonomy_validate_grant_scope(g)), c.expected) << c.name;
    // Without a new seal the rows expected to pass would fail on the fingerprint instead.
    g.grant_sha256 = *autonomy_grant_sha256(g);
    EXPECT_EQ(err(autonomy_validate_grant(g)), c.expected) << c.name;
  }
  AutonomyGrant capitals = base;
  // The digest is the right one but in capitals. Seals are compared exactly, so it is refused,
  // unlike a policy fingerprint in capitals, which passes the scope check.
  capitals.grant_sha256 = ascii_upper(base.grant_sha256);
  EXPECT_EQ(err(autonomy_validate_grant(capitals)), "empreinte du consentement autonome incohérente");
  AutonomyGrant edited = base;
  // Edited without sealing again: the grant stays within all limits, and the seal alone gives the
  // change away.
  edited.permissions.auto_retry = false;
  EXPECT_EQ(err(autonomy_validate_grant(edited)), "empreinte du consentement autonome incohérente");
}

TEST(AutonomyGrant, TextsMatchTheirFixturesAndReadBack) {
  AutonomyGrant g = grant_for(enable_request());
  // A fixed id replaces the generated one, which would never match a stored fixture. Its quotes
  // need escaping, and "é" covers non-ASCII text.
  g.grant_id = "grant-fixture \"\u00e9\"";
  g.run_id = "run-1";
  g.permissions.auto_model_switch = false;
  g.transitions_used = 3;
  g.revoked_at = kNow + 5;
  // Sealing comes last, since each of the edits above enters the digest.
  g.grant_sha256 = *autonomy_grant_sha256(g);
  testing::expect_record_fixture("autonomy-grant.json", autonomy_grant_text(g));
  testing::expect_record_fixture("autonomy-grant.fingerprint", autonomy_grant_fingerprint_text(g));
  // The result is an optional: one that failed to parse compares unequal to g, so no separate
  // check is needed.
  EXPECT_EQ(autonomy_read_grant_text(autonomy_grant_text(g)), g);
}

TEST(AutonomyGrant, FileReadsBackExactly) {
  testing::TempDir home;
  AutonomyGrant g = grant_for(enable_request());
  ASSERT_TRUE(autonomy_store_grant(home.path(), g));
  const fs::path file = home / "autonomy/proj.json";
  const std::string text = testing::read_text(file);
  EXPECT_EQ(text, fmt::format("{{\n"
                              "  \"schema\": \"corvane.autonomy-grant.v1\",\n"
                              "  \"grant_id\": \"{}\",\n"
                              "  \"project_id\": \"proj\",\n"
                              "  \"run_id\": null,\n"
                              "  \"policy_sha256\": \"{}\",\n"
                              "  \"allowed_agents\": [\n"
                              "    \"codex\",\n"
                              "    \"fable\"\n"
                              "  ],\n"
                              "  \"permissions\": {{\n"
                              "    \"auto_resume\": true,\n"
                              "    \"auto_retry\": true,\n"
                              "    \"auto_agent_failover\": true,\n"
                              "    \"auto_local_fallback\": true,\n"
                              "    \"auto_model_switch\": true,\n"
                              "    \"auto_mode_switch\": true\n"
                              "  }},\n"
                              "  \"issued_at\": {},\n"
                              "  \"expires_at\": {},\n"
                              "  \"max_retries\": 8,\n"
                              "  \"max_transitions\": 16,\n"
                              "  \"transitions_used\": 0,\n"
                              "  \"revoked_at\": null,\n"
                              "  \"grant_sha256\": \"{}\"\n"
                              "}}",
                              g.grant_id, kPolicy, kNow, kNow + 3600, g.grant_sha256));
  // The mask drops bits outside the permission set before the comparison; what remains must be
  // read and write for the owner alone, 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(autonomy_load_grant(home.path(), "proj"), g);

  // The fingerprint, as another program computes it from the files; the
  // second grant's free-form id needs escapes and holds non-ASCII text.
  AutonomyGrant odd = grant_for(enable_request("odd"));
  // Scope validation only asks that grant_id is not empty, so a quote, a tab, a backslash and a
  // control character all pass and have to survive the JSON round trip.
  odd.grant_id = "id \"\u00e9\"\t\\\x01";
  odd.run_id = "run-1";
  odd.revoked_at = kNow + 5;
  odd.grant_sha256 = *autonomy_grant_sha256(odd);
  ASSERT_TRUE(autonomy_store_grant(home.path(), odd));
  EXPECT_EQ(autonomy_load_grant(home.path(), "odd"), odd);
  // json.load keeps the key order and these separators add no blanks, so the digests agree only if
  // both writers also escape alike. With ensure_ascii off, "é" stays as it is instead of becoming
  // an escape.
  const std::string script =
      "import hashlib, json, sys\n"
      "for path in sys.argv[1:]:\n"
      "    g = json.load(open(path, encoding='utf-8'))\n"
      "    stored = g['grant_sha256']\n"
      "    g['grant_sha256'] = ''\n"
      "    text = json.dumps(g, separators=(',', ':'), ensure_ascii=False)\n"
      "    print(hashlib.sha256(text.encode('utf-8')).hexdigest() == stored)\n";
  // Two paths are passed, hence two lines of "True" below; the limit of 30 seconds keeps a hanging
  // interpreter from blocking the test.
  auto out = run_command_with_timeout(Command("python3")
                                          .arg("-c")
                                          .arg(script)
                                          .arg(file.string())
                                          .arg((home / "autonomy/odd.json").string()),
                                      std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_EQ(decode_output_trimmed(out->stdout_bytes), "True\nTrue") << out->stderr_bytes;
}

TEST(AutonomyGrant, ReadForms) {
  const AutonomyGrant g = grant_for(enable_request());
  const std::string text = autonomy_grant_text(g);
  // Replaces the first occurrence only. The searched text must be present: otherwise find returns
  // npos and replace throws std::out_of_range.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string content;
    bool reads;
  };
  // The closing bracket is left off so that the rows below can close it at 14 values, cut the last
  // value to get 13 or append one to get 15.
  const std::string array = fmt::format(
      "[\"corvane.autonomy-grant.v1\",\"{}\",\"proj\",null,\"{}\",[\"codex\",\"fable\"],"
      "[true,true,true,true,true,true],{},{},8,16,0,null,\"{}\"",
      g.grant_id, kPolicy, kNow, kNow + 3600, g.grant_sha256);
  // Unknown keys and an absent optional field are tolerated, while a repeated key or a missing
  // required one is not. Budgets must be plain integers that fit 16 bits: 65536 is one too many,
  // and 8.0 and 8e0 are refused although they equal 8.
  const Case cases[] = {
      {"pretty", text, true},
      {"line feed after", text + "\n", true},
      {"second value after", text + "{}", false},
      {"unknown key", with("{\n", "{\n  \"note\": [1],\n"), true},
      {"repeated key", with("{\n", "{\n  \"max_retries\": 8,\n"), false},
      {"run id absent", with("  \"run_id\": null,\n", ""), true},
      {"no max_retries", with("  \"max_retries\": 8,\n", ""), false},
      {"budget past 65535", with("\"max_retries\": 8", "\"max_retries\": 65536"), false},
      {"negative budget", with("\"max_retries\": 8", "\"max_retries\": -8"), false},
      {"fraction", with("\"max_retries\": 8", "\"max_retries\": 8.0"), false},
      {"exponent", with("\"max_retries\": 8", "\"max_retries\": 8e0"), false},
      {"switch as text", with("\"auto_retry\": true", "\"auto_retry\": \"true\""), false},
      {"switch missing", with("    \"auto_retry\": true,\n", ""), false},
      {"agent not a string", with("\"codex\"", "3"), false},
      {"array of 14", array + "]", true},
      {"array of 13", array.substr(0, array.rfind(',')) + "]", false},
      {"array of 15", array + ",null]", false},
      {"a string", "\"x\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autonomy_read_grant_text(c.content).has_value(), c.reads) << c.name;
  }
  EXPECT_EQ(autonomy_read_grant_text(array + "]"), g);
  // An absent run_id reads as null, so the record equals the original and its seal still matches.
  EXPECT_EQ(autonomy_read_grant_text(with("  \"run_id\": null,\n", "")), g);
}

TEST(AutonomyGrant, WriteReplacesWithOneFileAndLeavesNoBackup) {
  testing::TempDir home;
  // Both grants come from the same request, so the id, with the seal that covers it, is what tells
  // them apart after the second store.
  auto first = grant_for(enable_request());
  ASSERT_TRUE(autonomy_store_grant(home.path(), first));
  auto second = grant_for(enable_request());
  ASSERT_TRUE(autonomy_store_grant(home.path(), second));
  // The exact set of names also shows that no temporary file stays behind.
  EXPECT_EQ(testing::entry_names(home / "autonomy"), std::set<std::string>{"proj.json"});
  auto loaded = autonomy_load_grant(home.path(), "proj");
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->grant_id, first.grant_id);
  EXPECT_EQ(loaded->transitions_used, 0u);

  // An invalid grant touches nothing.
  AutonomyGrant bad = second;
  // The seal is stale as well, but the limits are checked first, so their text is the one
  // returned.
  bad.max_retries = 0;
  EXPECT_EQ(err(autonomy_store_grant(home.path(), bad)), "consentement autonome hors bornes");
  EXPECT_EQ(autonomy_load_grant(home.path(), "proj"), second);

  // A rename that fails keeps the previous grant.
  fs::create_directories(home / "autonomy/other.json/inside");
  auto other = enable_request("other");
  EXPECT_FALSE(autonomy_store_grant(home.path(), grant_for(other)));
  // The obstacle must survive too: a failed store may not clear its target away first.
  EXPECT_TRUE(fs::is_directory(home / "autonomy/other.json/inside"));
  EXPECT_EQ(autonomy_load_grant(home.path(), "proj"), second);
}

}  // namespace
}  // namespace corvane
