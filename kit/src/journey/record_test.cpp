/*
 * Exercises the record format, its validation rules, the file writes and the queries, using real
 * temporary folders for whatever touches the disk. Most tests start from one small valid consulted
 * record, change a field or a piece of its JSON text, and check the outcome. Tables of cases carry
 * the boundary values, and the exact error texts are part of what is checked. The folder tests
 * also compare the full set of entry names, so a leftover temporary or backup file makes them
 * fail.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "journey/queries.hpp"
#include "journey/record.hpp"
#include "journey/transitions.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Two different digests, so an exchange of the task and spec fingerprints would show in the
// expected text.
const std::string kSha(64, 'a');
const std::string kShaB(64, 'b');

// Valid as it stands: consulted, no build run, created and updated at 1000, expiring at 2000. The
// cases below count on these numbers.
JourneyState sample(std::string id = "j-1") {
  auto s = journey_new_consulted(id, "proj", "run-c", kSha, kShaB, kSha, 1000, 2000);
  EXPECT_TRUE(s) << s.error();
  return *s;
}

// Maps success to an empty text, so a table row can state "valid" and an error in the same column.
std::string err(const Result<void>& r) { return r ? "" : r.error(); }

// The first record fills every optional field and the second leaves them null, so the two fixtures
// cover both written forms.
TEST(JourneyRecord, FileMatchesItsFixtureAndReadsBack) {
  JourneyState s = sample("j-fixture");
  s.operator_request_id = "op-7";
  s.operator_request_sha256 = kShaB;
  s.status = std::string(journey_status::building);
  s.updated_at = 1500;
  // Needed for the read back: a building status without a run would be refused by the parser.
  s.build_run_id = "build-9";
  s.completed_tasks = 2;
  s.total_tasks = 5;
  s.gate_runs = 7;
  s.failed_task = "t-3";
  // The inner quotes must be escaped on writing, and the redaction done on reading must leave this
  // harmless text as it is, or the comparison would fail.
  s.reason = "gate rouge : \"npm test\"";
  corvane::testing::expect_record_fixture("journey-state.json", journey_state_text(s));
  EXPECT_EQ(journey_parse_state(journey_state_text(s)), s);
  const JourneyState fresh = sample("j-fresh");
  corvane::testing::expect_record_fixture("journey-state-consulted.json", journey_state_text(fresh));
  EXPECT_EQ(journey_parse_state(journey_state_text(fresh)), fresh);
}

TEST(JourneyRecord, IdentifierAndFingerprintRules) {
  struct Case {
    std::string in;
    std::string out;  // "" when refused
  };
  // 120 and 121 sit on either side of the length limit. The no-break and ideographic spaces show
  // that trimming goes beyond ASCII, while a blank inside the id is still refused.
  const Case ids[] = {
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), ""},
      {"  a-b_c.d:9 \t", "a-b_c.d:9"},
      {"\u00A0id\u3000", "id"},
      {"a b", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"caf\u00e9", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : ids) {
    auto r = journey_validate_id(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "identifiant de parcours invalide");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
  // Lower-casing does not rescue a wrong digit: "G" becomes "g", which is not hexadecimal. The
  // lengths 63 and 65 enclose the only accepted one.
  const Case shas[] = {
      {std::string(64, 'F'), std::string(64, 'f')},
      {" " + std::string(64, '0') + "\n", std::string(64, '0')},
      {std::string(63, 'a'), ""},
      {std::string(65, 'a'), ""},
      {std::string(63, 'a') + "g", ""},
      {std::string(63, 'a') + "G", ""},
  };
  for (const auto& c : shas) {
    auto r = journey_validate_sha256(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "empreinte SHA-256 invalide");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

// Each row breaks one rule (or two, to show which comes first).
TEST(JourneyRecord, ValidationRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(JourneyState&)> change;
    std::string expected;  // "" when valid
  };
  // Rows that test a later rule start from this state; otherwise the rule tying the status to a
  // build run would answer first.
  auto authorized = [](JourneyState& s) {
    s.status = "authorized";
    s.build_run_id = "b-1";
  };
  const Case cases[] = {
      {"sample", [](JourneyState&) {}, ""},
      {"foreign schema and bad status",
       [](JourneyState& s) {
         // Two faults at once: the schema text must win, since the status is checked much later.
         s.schema = "corvane-journey-state-v2";
         s.status = "nope";
       },
       "schema de parcours inconnu"},
      {"bad journey id and bad task sha",
       [](JourneyState& s) {
         // The identifiers are checked before the fingerprints, so the id's text is expected.
         s.journey_id = "a b";
         s.task_sha256 = "x";
       },
       "identifiant de parcours invalide"},
      {"bad consultation run", [](JourneyState& s) { s.consultation_run_id = ""; },
       "identifiant de parcours invalide"},
      {"bad team sha", [](JourneyState& s) { s.team_sha256 = std::string(65, 'a'); },
       "empreinte SHA-256 invalide"},
      {"request id alone", [](JourneyState& s) { s.operator_request_id = "req"; },
       "liaison Operator de parcours incomplete"},
      {"request sha alone", [](JourneyState& s) { s.operator_request_sha256 = kSha; },
       "liaison Operator de parcours incomplete"},
      {"bad request id",
       [](JourneyState& s) {
         // The pair is complete here, so the check moves on to the values, the id first.
         s.operator_request_id = "r/1";
         s.operator_request_sha256 = "x";
       },
       "identifiant de parcours invalide"},
      {"bad request sha",
       [](JourneyState& s) {
         s.operator_request_id = "r1";
         s.operator_request_sha256 = "x";
       },
       "empreinte SHA-256 invalide"},
      {"status case", [](JourneyState& s) { s.status = "Consulted"; }, "etat de parcours inconnu"},
      {"updated equal created", [](JourneyState& s) { s.updated_at = s.created_at; }, ""},
      {"updated after expiry", [](JourneyState& s) { s.updated_at = s.expires_at + 50; }, ""},
      {"expires before creation", [](JourneyState& s) { s.expires_at = s.created_at - 1; },
       "chronologie de parcours invalide"},
      {"updated before creation", [](JourneyState& s) { s.updated_at = s.created_at - 1; },
       "chronologie de parcours invalide"},
      {"counters equal",
       [](JourneyState& s) {
         s.completed_tasks = 3;
         s.total_tasks = 3;
       },
       ""},
      {"counters over",
       [](JourneyState& s) {
         s.completed_tasks = 4;
         s.total_tasks = 3;
       },
       "compteurs de parcours invalides"},
      {"raw content", [](JourneyState& s) { s.raw_content_stored = true; },
       "un recu de parcours ne peut contenir de donnees brutes"},
      {"personal paths", [](JourneyState& s) { s.personal_paths_stored = true; },
       "un recu de parcours ne peut contenir de donnees brutes"},
      {"consulted with run", [](JourneyState& s) { s.build_run_id = "b-1"; },
       "un parcours consulte ne doit pas porter de run de build"},
      {"authorized without run", [](JourneyState& s) { s.status = "authorized"; }, "run de build manquant"},
      {"authorized with run", authorized, ""},
      {"bad run",
       [&](JourneyState& s) {
         authorized(s);
         // The run is present, which satisfies the status rule; only its inner blank is at fault.
         s.build_run_id = "b 1";
       },
       "identifiant de parcours invalide"},
      {"failed task with a blank",
       [&](JourneyState& s) {
         authorized(s);
         s.status = "failed";
         s.failed_task = "t 1";
       },
       "identifiant de parcours invalide"},
      {"untrimmed values stay valid",
       [](JourneyState& s) {
         // Validation tests the trimmed, lower-cased form, so these pass although they are not
         // normalised.
         s.project_id = " proj ";
         s.task_sha256 = std::string(64, 'A');
       },
       ""},
  };
  for (const auto& c : cases) {
    JourneyState s = sample();
    c.change(s);
    // Kept to show that validation leaves the record alone; in the untrimmed row, " proj " must
    // keep its blanks.
    const JourneyState before = s;
    EXPECT_EQ(err(journey_validate_state(s)), c.expected) << c.name;
    EXPECT_EQ(s, before) << c.name;
  }
}

TEST(JourneyRecord, FileReadsBackExactly) {
  testing::TempDir home;
  // The write does not create the folder, so each test that expects a write to succeed makes it
  // first.
  fs::create_directories(journey_dir(home.path()));
  // The colon is allowed in an id and must reach the file name unchanged.
  JourneyState s = sample("j:1");
  s.reason = "l'\u00e9tape \"2\"";
  auto path = journey_write_state(home.path(), s);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / "journeys" / "j:1.state");
  // Doubled braces stand for single ones in a fmt pattern. {0} fills both the task and team
  // fingerprints, {1} the spec. The text ends at the closing brace, with no line break.
  const std::string expected = fmt::format(
      "{{\n"
      "  \"schema\": \"corvane-journey-state-v1\",\n"
      "  \"journey_id\": \"j:1\",\n"
      "  \"project_id\": \"proj\",\n"
      "  \"consultation_run_id\": \"run-c\",\n"
      "  \"task_sha256\": \"{0}\",\n"
      "  \"spec_sha256\": \"{1}\",\n"
      "  \"team_sha256\": \"{0}\",\n"
      "  \"operator_request_id\": null,\n"
      "  \"operator_request_sha256\": null,\n"
      "  \"created_at\": 1000,\n"
      "  \"updated_at\": 1000,\n"
      "  \"expires_at\": 2000,\n"
      "  \"status\": \"consulted\",\n"
      "  \"build_run_id\": null,\n"
      "  \"completed_tasks\": 0,\n"
      "  \"total_tasks\": 0,\n"
      "  \"gate_runs\": 0,\n"
      "  \"failed_task\": null,\n"
      "  \"reason\": \"l'\u00e9tape \\\"2\\\"\",\n"
      "  \"raw_content_stored\": false,\n"
      "  \"personal_paths_stored\": false\n"
      "}}",
      kSha, kShaB);
  EXPECT_EQ(testing::read_text(*path), expected);
  // The whole permission set is compared, so any bit for the group or others fails the test.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = journey_parse_state(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(JourneyRecord, WritesLeaveOnlyTheStateFile) {
  testing::TempDir home;
  const fs::path dir = journey_dir(home.path());
  fs::create_directories(dir);
  JourneyState s = sample();
  ASSERT_TRUE(journey_write_state(home.path(), s));
  EXPECT_EQ(testing::entry_names(dir), std::set<std::string>{"j-1.state"});
  // A backup left by an earlier interrupted write must neither block the next write nor survive
  // it.
  testing::write_text(dir / "j-1.state.bak", "stale");
  s.updated_at = 1500;
  ASSERT_TRUE(journey_write_state(home.path(), s));
  EXPECT_EQ(testing::entry_names(dir), std::set<std::string>{"j-1.state"});
  // Proves the second write replaced the content, which the entry names alone could not show.
  EXPECT_EQ(journey_load(home.path(), "j-1")->updated_at, 1500u);
}

TEST(JourneyRecord, FailedWritesLeaveWhatWasThere) {
  testing::TempDir home;
  const fs::path dir = journey_dir(home.path());
  JourneyState s = sample();

  // No folder: the temporary file cannot be made.
  EXPECT_FALSE(journey_write_state(home.path(), s));
  // The failed write must not have created the folder on its way.
  EXPECT_FALSE(fs::exists(dir));

  // A folder where the state file goes: nothing is put in its place.
  fs::create_directories(dir / "j-1.state" / "inside");
  auto r = journey_write_state(home.path(), s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Only the obstacle remains: the temporary file of the failed write has been removed.
  EXPECT_EQ(testing::entry_names(dir), std::set<std::string>{"j-1.state"});
  EXPECT_TRUE(fs::is_directory(dir / "j-1.state" / "inside"));
  fs::remove_all(dir / "j-1.state");

  // A folder where the temporary file goes: the old state stays whole.
  ASSERT_TRUE(journey_write_state(home.path(), s));
  const std::string before = testing::read_text(dir / "j-1.state");
  fs::create_directories(dir / ".journey-7.tmp");
  JourneyState changed = s;
  changed.updated_at = 1999;
  // The fixed number 7 makes the temporary name known in advance, so the folder made above stands
  // exactly in its way.
  EXPECT_FALSE(journey_write_state_stamped(home.path(), changed, 7));
  EXPECT_EQ(testing::read_text(dir / "j-1.state"), before);
  // The obstacle also stays: a failed write must not delete an entry it did not create.
  EXPECT_EQ(testing::entry_names(dir), (std::set<std::string>{".journey-7.tmp", "j-1.state"}));
}

// A reader without the lock finds the journey at every moment of rewrites.
TEST(JourneyRecord, ReaderNeverFindsTheJourneyMissing) {
  testing::TempDir home;
  fs::create_directories(journey_dir(home.path()));
  JourneyState s = sample();
  ASSERT_TRUE(journey_write_state(home.path(), s));
  std::atomic<bool> done{false};
  // The reader only counts its misses; the verdict is given after the join, on the main thread.
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done) {
      if (!journey_load(home.path(), "j-1")) ++misses;
    }
  });
  for (int i = 0; i < 400; ++i) {
    // The times run from 1000 to 1399, never before creation, so each version is valid and a miss
    // can only come from the replacement of the file.
    s.updated_at = 1000 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(journey_write_state(home.path(), s));
  }
  // Must come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(JourneyRecord, ParseForms) {
  const JourneyState s = sample();
  const std::string text = journey_state_text(s);
  // Replaces the first occurrence only. The text searched for must be present: otherwise find
  // gives npos and replace throws.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string content;
    bool parses;
  };
  // A missing optional key reads as null, so this text must give back the very same record, as
  // checked after the table.
  const std::string optional_keys_gone =
      with("  \"operator_request_id\": null,\n  \"operator_request_sha256\": null,\n", "");
  // Accepted rows show what the reader tolerates: white space at the end, unknown keys, absent
  // optional keys. The gate_runs pair straddles the 32-bit maximum, 4294967295. The "invalid
  // record" row is well-formed JSON refused by validation alone, as 1 completed task exceeds a
  // total of 0.
  const Case cases[] = {
      {"pretty", text, true},
      {"line break after", text + "\r\n", true},
      {"other character after", text + "x", false},
      {"second value after", text + " {}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"extra key", with("{\n", "{\n  \"extra\": {\"a\": [1, 2]},\n"), true},
      {"repeated key", with("{\n", "{\n  \"status\": \"consulted\",\n"), false},
      {"no gate_runs", with("  \"gate_runs\": 0,\n", ""), false},
      {"gate_runs too large", with("\"gate_runs\": 0", "\"gate_runs\": 4294967296"), false},
      {"gate_runs at its top", with("\"gate_runs\": 0", "\"gate_runs\": 4294967295"), true},
      {"negative time", with("\"created_at\": 1000", "\"created_at\": -1"), false},
      {"fraction", with("\"created_at\": 1000", "\"created_at\": 1000.0"), false},
      {"time as text", with("\"created_at\": 1000", "\"created_at\": \"1000\""), false},
      {"optional keys absent", optional_keys_gone, true},
      {"foreign schema", with("corvane-journey-state-v1", "corvane-journey-state-v0"), false},
      {"invalid record", with("\"completed_tasks\": 0", "\"completed_tasks\": 1"), false},
      {"not UTF-8", with("\"proj\"", "\"pr\xFFoj\""), false},
      {"a number", "12", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journey_parse_state(c.content).has_value(), c.parses) << c.name;
  }
  EXPECT_EQ(journey_parse_state(optional_keys_gone), s);

  // The array form with its 21 values, left without the closing bracket so the lines below can
  // finish it in three ways.
  const std::string values = fmt::format(
      "[\"corvane-journey-state-v1\",\"j-1\",\"proj\",\"run-c\",\"{0}\",\"{1}\",\"{0}\",null,null,"
      "1000,1000,2000,\"consulted\",null,0,0,0,null,null,false,false",
      kSha, kShaB);
  EXPECT_EQ(journey_parse_state(values + "]"), s);
  // 22 values, then 20: cutting at the last comma removes the final false. Neither may be read as
  // a partial record.
  EXPECT_FALSE(journey_parse_state(values + ",false]"));
  EXPECT_FALSE(journey_parse_state(values.substr(0, values.rfind(',')) + "]"));

  // Put into the text directly, so the redaction seen here can only be the one done on reading.
  auto secret = with("\"reason\": null", "\"reason\": \"password hunter2 dans /home/u/x\"");
  auto parsed = journey_parse_state(secret);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reason, diag_redact_text("password hunter2 dans /home/u/x"));
  // The comparison above would hold even if redaction changed nothing; this one shows that the
  // word is really gone.
  EXPECT_EQ(parsed->reason->find("hunter2"), std::string::npos);
}

TEST(JourneyRecord, ExtraKeyIsDroppedByTheNextWrite) {
  testing::TempDir home;
  const fs::path file = journey_state_path(home.path(), "j-1");
  fs::create_directories(file.parent_path());
  std::string text = journey_state_text(sample());
  // Offset 2 is just after the opening brace and its line break, so the new key becomes the first
  // one.
  text.insert(2, "  \"extra\": 1,\n");
  testing::write_text(file, text);
  ASSERT_TRUE(journey_load(home.path(), "j-1"));
  // The parsed record has no place for an unknown key, so a file rewritten from it comes out
  // without the key.
  ASSERT_TRUE(journey_pause_build(home.path(), "j-1", "b-1", 0, 0, 0, std::nullopt, "x", 1500));
  EXPECT_EQ(testing::read_text(file).find("extra"), std::string::npos);
}

// ---- queries --------------------------------------------------------------

TEST(JourneyQueries, MissingFolder) {
  testing::TempDir home;
  EXPECT_FALSE(journey_load(home.path(), "j-1"));
  EXPECT_TRUE(journey_list_states(home.path(), 10).empty());
  EXPECT_EQ(journey_scan_files(home.path()), (JourneyFileCounts{0, 0, 0}));
  // Asking about a missing folder must not bring it into being.
  EXPECT_FALSE(fs::exists(journey_dir(home.path())));
}

TEST(JourneyQueries, LoadByIdentifier) {
  testing::TempDir home;
  fs::create_directories(journey_dir(home.path()));
  ASSERT_TRUE(journey_write_state(home.path(), sample("j-1")));
  // Blanks around the id are trimmed before the path is built, so this finds "j-1.state".
  EXPECT_TRUE(journey_load(home.path(), "  j-1\t"));
  for (const std::string& id : std::vector<std::string>{"j -1", "", std::string(121, 'j')}) {
    EXPECT_FALSE(journey_load(home.path(), id)) << id;
  }
}

TEST(JourneyQueries, ListingAndScanSkipWhatDoesNotRead) {
  testing::TempDir home;
  const fs::path dir = journey_dir(home.path());
  fs::create_directories(dir);
  // The record is created at 1000, so the times given here must not be lower or the file would not
  // read back.
  auto put = [&](const std::string& id, std::uint64_t updated) {
    JourneyState s = sample(id);
    s.updated_at = updated;
    ASSERT_TRUE(journey_write_state(home.path(), s));
  };
  put("a", 1500);
  put("b", 1500);
  put("ab", 1500);
  put("z", 1200);
  put("new", 1900);
  // A valid text from which each damaged file below takes a copy with a single change, so each is
  // refused for one reason.
  std::string text = journey_state_text(sample("bad"));
  testing::write_text(dir / "schema.state",
                      std::string(text).replace(text.find("-v1"), 3, "-v9"));
  testing::write_text(dir / "status.state",
                      std::string(text).replace(text.find("\"consulted\""), 11, "\"CONSULTED\""));
  testing::write_text(dir / "count.state",
                      std::string(text).replace(text.find("\"completed_tasks\": 0"), 20, "\"completed_tasks\": 9"));
  testing::write_text(dir / "latin1.state", "\xE9t\xE9");
  // Entries are counted by name, not by type: this folder adds to the state files and then fails
  // to read.
  fs::create_directories(dir / "folder.state");
  // From here on nothing is counted, even where the content is valid: the extensions are ".bak",
  // ".tmp" and ".lease", and a bare ".state" has none.
  testing::write_text(dir / "a.state.bak", text);
  testing::write_text(dir / ".journey-1.tmp", text);
  testing::write_text(dir / ".state", text);
  fs::create_directories(dir / ".journeys.lease");

  std::vector<std::string> order;
  for (const auto& s : journey_list_states(home.path(), 1000)) order.push_back(s.journey_id);
  // The three journeys at 1500 go by greater id: "b" before "ab", and "ab" before its own prefix
  // "a". "z" comes last despite its id, because 1200 is the oldest time.
  EXPECT_EQ(order, (std::vector<std::string>{"new", "b", "ab", "a", "z"}));
  EXPECT_TRUE(journey_list_states(home.path(), 0).empty());
  EXPECT_EQ(journey_list_states(home.path(), 2).size(), 2u);
  // Ten entries: the five written by put, plus schema, status, count, latin1 and the folder, which
  // do not read.
  EXPECT_EQ(journey_scan_files(home.path()), (JourneyFileCounts{10, 5, 5}));
}

TEST(JourneyQueries, ListingStopsAtTwoHundred) {
  testing::TempDir home;
  fs::create_directories(journey_dir(home.path()));
  // Five more than the cap, each newer than the one before, so the order leaves no ties.
  for (int i = 0; i < 205; ++i) {
    JourneyState s = sample(fmt::format("j-{:03}", i));
    s.updated_at = 1000 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(journey_write_state(home.path(), s));
  }
  // The limit of 1000 is lowered to 200. Sorting comes before the cut, so the five oldest, j-000
  // to j-004, are dropped and j-005 ends the list.
  auto list = journey_list_states(home.path(), 1000);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().journey_id, "j-204");
  EXPECT_EQ(list.back().journey_id, "j-005");
}

}  // namespace
}  // namespace corvane
