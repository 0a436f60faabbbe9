/*
 * Tests the diagnostic journal end to end: building an event, turning it into one JSON line,
 * appending that line to diagnostics/events.jsonl under a temporary home, and reading it back
 * newest first. Small helpers make events with fixed times and ids, so that expected lines,
 * orderings and ties can be written out by hand. Many reader tests bypass the append path and
 * write the files directly, which lets them plant torn, malformed or unredacted lines. Other tests
 * cover rotation into events.1.jsonl, the lease directory shared between processes, a broken mutex
 * and heavy concurrent writing. Each test that touches the disk has its own TempDir, so no journal
 * carries over from one to the next.
 */
#include "diagnostics/journal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "credential_samples.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace detail {
// Hook used from a forked child, because its effect lasts: both appends the child tries after it
// are refused.
void diag_poison_journal_mutex();
}
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Splits on LF alone, so a CR stays in the line. A final LF adds no empty last element, and empty
// text gives no lines: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    // When no LF is left, lf is npos and the count becomes huge; substr clamps it to the rest of
    // the text, which is then the last line.
    out.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

// A stored event with chosen time and id.
DiagnosticEvent stored(std::uint64_t ts, std::string id, std::optional<std::string> run = std::nullopt) {
  // Goes through the normal constructor for the other fields, then overwrites time and id, which
  // would otherwise differ on each run and make fixtures and order checks impossible.
  DiagnosticEvent e = diag_event_new("test", "info", "stored", "message");
  e.timestamp = ts;
  e.event_id = std::move(id);
  e.run_id = std::move(run);
  return e;
}

// Gives the line without its ending, so that tests can edit it or choose another ending such as
// CRLF. The pop_back relies on diag_event_line ending in exactly one LF.
std::string line_of(const DiagnosticEvent& e) {
  std::string line = diag_event_line(e);
  line.pop_back();
  return line;
}

// Pins the exact bytes of the format with fixtures, then checks that parsing gives back an equal
// event. The full event has its optional fields set, the sparse one leaves them unset, and the
// message mixes quotes, a tab and a line end to exercise escaping.
TEST(DiagJournal, LineMatchesItsFixtureAndReadsBack) {
  DiagnosticEvent e = stored(1'712'345'678, "e1712345678000000001", "run-1");
  e.project_id = "proj";
  e.task_id = "t-2";
  e.agent = "codex";
  e.state = "building";
  e.deadline_at = 1'712'349'278;
  e.level = "warning";
  e.message = "quota \"atteint\"\tpour <redacted>\n";
  e.terminal = true;
  e.retryable = true;
  testing::expect_record_fixture("diagnostic-event.jsonl", diag_event_line(e));
  testing::expect_record_fixture("diagnostic-event.json", json_pretty(diag_event_to_json(e)));
  EXPECT_EQ(diag_event_parse_line(line_of(e)), e);
  const DiagnosticEvent sparse = stored(1, "e1");
  testing::expect_record_fixture("diagnostic-event-sparse.jsonl", diag_event_line(sparse));
  EXPECT_EQ(diag_event_parse_line(line_of(sparse)), sparse);
}

// Characters outside the identifier set are dropped, not replaced: "Équipe 1" loses É and the
// space and becomes "quipe1". When nothing is left, the required component and code fall back to
// "unknown", while the optional agent and run id become unset.
TEST(DiagJournal, IdentifierRules) {
  auto e = diag_event_new("Équipe 1", "info", "ÉÉ", "m");
  EXPECT_EQ(e.component, "quipe1");
  EXPECT_EQ(e.code, "unknown");
  EXPECT_EQ(diag_event_new("été", "info", "x", "m").component, "t");
  EXPECT_EQ(diag_event_new("éé ", "info", "Équipe 1", "m").component, "unknown");
  EXPECT_EQ(diag_event_new("éé ", "info", "Équipe 1", "m").code, "quipe1");

  e = diag_event_with_agent(std::move(e), "codex");
  EXPECT_EQ(e.agent, "codex");
  EXPECT_FALSE(diag_event_with_agent(e, "é").agent.has_value());
  EXPECT_FALSE(diag_event_with_agent(e, std::nullopt).agent.has_value());
  EXPECT_FALSE(diag_event_with_run_id(e, " / ").run_id.has_value());
  EXPECT_EQ(diag_event_with_state(e, "en cours").state, "encours");
}

TEST(DiagJournal, LevelsAndNewEvents) {
  // Levels match exactly and in lower case. "Error" and "warn" are not among the four known names,
  // so they become "info" and not their nearest level.
  for (auto [in, out] : {std::pair{"Error", "info"}, {"warn", "info"}, {"", "info"}, {"debug", "debug"},
                         {"warning", "warning"}, {"error", "error"}, {"info", "info"}}) {
    EXPECT_EQ(diag_normalize_level(in), out) << in;
  }
  const auto a = diag_event_new("c", "info", "x", "m");
  const auto b = diag_event_new("c", "info", "x", "m");
  EXPECT_EQ(a.schema, "corvane-diagnostic-event-v1");
  EXPECT_EQ(a.event_id.size(), 20u);
  EXPECT_EQ(a.event_id[0], 'e');
  // Ids made one after the other must grow even within the same second, since the reader breaks
  // timestamp ties by id. The leading 'e' is cut off to compare the rest as a number.
  EXPECT_LT(std::stoull(a.event_id.substr(1)), std::stoull(b.event_id.substr(1)));
  // Ten digits means the time is in Unix seconds; milliseconds would take thirteen.
  EXPECT_EQ(std::to_string(a.timestamp).size(), 10u);
  EXPECT_FALSE(a.terminal || a.retryable || a.raw_content_stored || a.personal_paths_stored);
  // The keyword and the value after it are each replaced, and this happens when the event is
  // built, before any write.
  EXPECT_EQ(diag_event_new("c", "info", "x", "mot de password secret").message, "mot de <redacted> <redacted>");
}

TEST(DiagJournal, AppendWritesOneCompleteLine) {
  TempDir home;
  auto e = diag_event_new("mission", "error", "agent_failed", "échec \"guillemets\" \\ fin");
  // Both flags are set on purpose: the checks below expect the written line to say false whatever
  // the caller put in the event.
  e.raw_content_stored = true;
  e.personal_paths_stored = true;
  e.deadline_at = 1700000000;
  ASSERT_TRUE(diag_append_event(home.path(), e));
  const std::string text = read_text(home / "diagnostics/events.jsonl");
  ASSERT_EQ(text.back(), '\n');
  ASSERT_EQ(lines_of(text).size(), 1u);
  // The first LF is also the last byte, so nothing inside the event can split it over two lines.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  // ordered_json keeps the keys as they appear in the file. The plain json type sorts them, so the
  // comparison below would no longer test the written order.
  const auto json = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "event_id", "timestamp", "component", "level", "code",
                                            "run_id", "project_id", "task_id", "agent", "state", "deadline_at",
                                            "message", "terminal", "retryable", "raw_content_stored",
                                            "personal_paths_stored"}));
  EXPECT_TRUE(json["run_id"].is_null());
  EXPECT_TRUE(json["agent"].is_null());
  EXPECT_EQ(json["deadline_at"], 1700000000u);
  EXPECT_EQ(json["raw_content_stored"], false);
  EXPECT_EQ(json["personal_paths_stored"], false);
  EXPECT_NE(text.find(R"("message":"échec \"guillemets\" \\ fin")"), std::string::npos) << text;
}

TEST(DiagJournal, ControlCharactersUseMinimalEscapes) {
  DiagnosticEvent e = stored(1, "e1");
  // The literal is cut into pieces because a hex escape takes every hex digit that follows:
  // "\x01b" would be the single character 0x1B, and "\x7fc" would swallow the c.
  e.message = std::string("a\x01" "b\x7f" "c\b\f");
  const std::string line = diag_event_line(e);
  EXPECT_NE(line.find(R"("message":"a\u0001b)" "\x7f" R"(c\b\f")"), std::string::npos) << line;
}

// Validation comes before any disk work: after the first refusal even the diagnostics folder does
// not exist.
TEST(DiagJournal, InvalidEventTouchesNothing) {
  TempDir home;
  auto e = diag_event_new("c", "info", "x", "m");
  e.schema = "corvane-diagnostic-event-v2";
  auto r = diag_append_event(home.path(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "événement diagnostic invalide");
  EXPECT_FALSE(fs::exists(home / "diagnostics"));
  e = diag_event_new("c", "info", "x", "m");
  // Assigned directly, so the clean-up in diag_event_new is skipped. The append has to check the
  // identifiers again itself.
  e.code = "éé";
  r = diag_append_event(home.path(), e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "événement diagnostic invalide");
}

// The limit is 2 MiB, 2,097,152 bytes, compared with the file size before the new line is added.
// One byte below, the line goes into the same file, which may then pass the limit; at the limit,
// the file is moved aside first.
TEST(DiagJournal, RotationBoundary) {
  TempDir home;
  const fs::path current = home / "diagnostics/events.jsonl";
  const fs::path older = home / "diagnostics/events.1.jsonl";
  // Builds text of an exact size: an LF ends each run of 100 bytes, and the last byte is forced to
  // LF so the file does not look torn. The lines are not events, so rotation must not depend on
  // their content.
  auto filler = [](std::size_t bytes) {
    std::string text(bytes, 'x');
    for (std::size_t i = 99; i < bytes; i += 100) text[i] = '\n';
    text.back() = '\n';
    return text;
  };

  write_text(current, filler(2'097'151));
  ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("c", "info", "stays", "m")));
  EXPECT_FALSE(fs::exists(older));
  // The file is now past the limit and still has not rotated, which shows that the size after the
  // write is not what counts.
  EXPECT_GT(fs::file_size(current), 2'097'151u);

  const std::string full = filler(2'097'152);
  write_text(current, full);
  // Only one older generation is kept. This content must be gone after the rotation, replaced by
  // the full file byte for byte.
  write_text(older, "previous generation\n");
  ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("c", "info", "rotates", "m")));
  EXPECT_EQ(read_text(older), full);
  const auto lines = lines_of(read_text(current));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"rotates\""), std::string::npos);
}

TEST(DiagJournal, TornTailDoesNotSwallowTheNextEvent) {
  TempDir home;
  ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("c", "info", "first", "m")));
  {
    // Leaves a half line with no LF, as a writer stopped midway would. The inner block closes the
    // stream, so these bytes are on disk before the next append.
    std::ofstream out(home / "diagnostics/events.jsonl", std::ios::app | std::ios::binary);
    out << R"({"schema":"corvane-diagnostic-ev)";
  }
  ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("c", "info", "second", "m")));
  const auto events = diag_read_events(home.path(), 10);
  // Had the second event been glued to the torn text, both would form one unreadable line and only
  // "first" would come back.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, "second");
  EXPECT_EQ(events[1].code, "first");
}

TEST(DiagJournal, RecordErrorAndRecreatedFolder) {
  TempDir home;
  ASSERT_TRUE(diag_record_error(home.path(), "continuity", "autonomous_profile_failed", "run-1", "projet",
                                "échec de la relève", true));
  // Deletes the folder between two writes to check that an append does not rely on an earlier one
  // having created it. The first event goes with it, so exactly one is expected below.
  fs::remove_all(home / "diagnostics");
  ASSERT_TRUE(diag_record_error(home.path(), "orch", "consultation_failed", std::nullopt, std::nullopt, "x", false));
  auto events = diag_read_events(home.path(), 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_FALSE(events[0].run_id.has_value());
  EXPECT_FALSE(events[0].retryable);
  ASSERT_TRUE(diag_record_error(home.path(), "continuity", "c", "run-1", "projet", "m", true));
  // Two events are stored by now; the one recorded without a run id must not match a filter that
  // names a run.
  events = diag_read_events(home.path(), 10, {.run_id = "run-1"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].project_id, "projet");
  EXPECT_TRUE(events[0].retryable);
}

// The lease is a directory with an owner file in it. While it is held the append waits, then gives
// up and passes on the lease's own error text, so this test takes at least four seconds of real
// time.
TEST(DiagJournal, LeaseTimeOutTextIsReturnedUnchanged) {
  TempDir home;
  fs::create_directories(home / "diagnostics/.events.lease");
  write_text(home / "diagnostics/.events.lease/owner", fmt::format("{}:1:1", unix_now_secs()));
  const auto start = std::chrono::steady_clock::now();
  auto r = diag_append_event(home.path(), diag_event_new("c", "info", "x", "m"));
  ASSERT_FALSE(r);
  // Only the start is compared, because the message goes on with a delay that depends on timing.
  EXPECT_TRUE(r.error().starts_with("verrou inter-processus events occupe; libre des que son detenteur a fini, au plus tard dans ")) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(home / "diagnostics/events.jsonl"));
  // The lease is someone else's: left in place.
  EXPECT_TRUE(fs::exists(home / "diagnostics/.events.lease/owner"));
}

TEST(DiagJournal, BrokenMutexRefusesEveryLaterAppend) {
  TempDir home;
  // The mutex belongs to the whole process, so it is broken in a child; otherwise the later tests
  // in this binary would fail to append.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    detail::diag_poison_journal_mutex();
    auto first = diag_append_event(home.path(), diag_event_new("c", "info", "x", "m"));
    auto second = diag_append_event(home.path(), diag_event_new("c", "info", "x", "m"));
    // An EXPECT failure in the child would be recorded only in the child's memory, so the outcome
    // is folded into one bool and sent back as the exit status. The second append must fail with
    // the same text, and neither may create the folder.
    const bool ok = !first && first.error() == "verrou du journal diagnostic indisponible" && !second &&
                    second.error() == first.error() && !fs::exists(home / "diagnostics");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED comes first because the exit status means nothing if a signal killed the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Lines to keep have ids from e100 to e106, plus e50 in the older generation; lines to refuse use
// e1 to e9. Any bad line that slipped through would therefore show by its id in the final list.
TEST(DiagJournal, ReaderSkipsBadLinesOneByOne) {
  TempDir home;
  const std::string good1 = line_of(stored(100, "e100"));
  auto with_deadline = stored(101, "e101");
  with_deadline.deadline_at = 500;
  const std::string good2 = line_of(with_deadline);
  std::string extra = line_of(stored(102, "e102"));
  // Position 1 is just after the opening brace. Unknown keys are accepted, however their values
  // are nested.
  extra.insert(1, R"("extra":{"nested":[1,2.5,{"k":null}]},)");
  std::string missing_deadline = line_of(stored(103, "e103"));
  // The count 19 is the length of the removed text, comma included. A missing deadline reads as
  // unset, whereas the missing "terminal" further down makes the line invalid.
  missing_deadline.replace(missing_deadline.find(R"("deadline_at":null,)"), 19, "");
  std::string raw = line_of(stored(104, "e104"));
  raw.replace(raw.find(R"("raw_content_stored":false)"), 26, R"("raw_content_stored":true)");
  std::string fatal = line_of(stored(105, "e105"));
  // An unknown level does not reject the line; it reads back as "info".
  fatal.replace(fatal.find(R"("level":"info")"), 14, R"("level":"fatal")");
  std::string spaced = "  \t" + line_of(stored(106, "e106")) + " \t";

  std::string bad_comma = line_of(stored(1, "e1")) + ",";
  std::string no_terminal = line_of(stored(2, "e2"));
  no_terminal.replace(no_terminal.find(R"("terminal":false,)"), 17, "");
  std::string string_ts = line_of(stored(3, "e3"));
  string_ts.replace(string_ts.find(R"("timestamp":3)"), 13, R"("timestamp":"3")");
  std::string negative_ts = line_of(stored(4, "e4"));
  negative_ts.replace(negative_ts.find(R"("timestamp":4)"), 13, R"("timestamp":-4)");
  std::string twice = line_of(stored(5, "e5"));
  // Puts a second "code" ahead of the real one. A repeated key makes the whole line invalid;
  // neither value wins.
  twice.insert(1, R"("code":"x",)");
  std::string torn = line_of(stored(6, "e6")).substr(0, 80);
  std::string bad_utf8 = line_of(stored(7, "e7"));
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The offset 10 skips
  // message":" and lands on the first character of the value.
  bad_utf8.replace(bad_utf8.find("message\":\"") + 10, 1, "\xC3(");
  std::string wrong_schema = line_of(stored(8, "e8"));
  wrong_schema.replace(wrong_schema.find("-v1"), 3, "-v9");
  std::string array = "[" + line_of(stored(9, "e9")) + "]";

  // Mixes LF and CRLF endings, adds an empty line and leaves the last line open. That last line is
  // complete JSON, so it counts even without its LF.
  const std::string text = good1 + "\r\n" + "\n" + bad_comma + "\n" + no_terminal + "\n" + string_ts + "\n" +
                           negative_ts + "\n" + twice + "\n" + torn + "\n" + bad_utf8 + "\n" + good2 + "\n" +
                           wrong_schema + "\n" + array + "\n" + extra + "\r\n" + missing_deadline + "\n" + raw +
                           "\n" + fatal + "\n" + spaced;  // last line without line end
  write_text(home / "diagnostics/events.jsonl", text);
  write_text(home / "diagnostics/events.1.jsonl", line_of(stored(50, "e50")) + "\n");

  const auto events = diag_read_events(home.path(), 100);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.event_id);
  // Newest first over both generations, with e50 from the older file last. The indexes used below
  // follow this list: 1 is the unknown level, 2 the raw content flag, 3 the missing deadline, 5
  // the deadline of 500 and 6 a null deadline.
  EXPECT_EQ(ids, (std::vector<std::string>{"e106", "e105", "e104", "e103", "e102", "e101", "e100", "e50"}));
  EXPECT_EQ(events[1].level, "info");
  EXPECT_FALSE(events[2].raw_content_stored);
  EXPECT_FALSE(events[3].deadline_at.has_value());
  EXPECT_EQ(events[5].deadline_at, 500u);
  EXPECT_FALSE(events[6].deadline_at.has_value());
}

TEST(DiagJournal, LineParserStrings) {
  const std::string base = line_of(stored(1, "e1"));
  // Replaces the 19 characters of "message":"message" with the same key and the given JSON text.
  // The text brings its own quotes, so a case can also pass something that is not a string, such
  // as 42.
  auto with_message = [&](const std::string& json_text) {
    std::string line = base;
    const auto at = line.find(R"("message":"message")");
    line.replace(at, 19, "\"message\":" + json_text);
    return diag_event_parse_line(line);
  };
  // A message of nullopt means that the whole line must be refused, not that the message should
  // come back empty.
  struct Case {
    std::string json;
    std::optional<std::string> message;
  } cases[] = {
      {R"("é\u00e9\n\/\"")", "éé\n/\""},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {"\"\U0001F600\"", "\U0001F600"},
      {R"("\ud83d")", std::nullopt},        // lone high surrogate
      {R"("\ude00")", std::nullopt},        // lone low surrogate
      {R"("\x")", std::nullopt},            // unknown escape
      {"\"a\tb\"", std::nullopt},            // raw control character
      {"\"\xC0\xAF\"", std::nullopt},       // overlong form
      {"\"\xED\xA0\x80\"", std::nullopt},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", std::nullopt},  // beyond U+10FFFF
      {"\"\xE2\x82\"", std::nullopt},       // cut sequence
      {R"(42)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = with_message(c.json);
    EXPECT_EQ(e.has_value(), c.message.has_value()) << c.json;
    // Both are tested again so that a mismatch is reported above without reading an empty optional
    // here.
    if (e && c.message) {
      EXPECT_EQ(e->message, *c.message) << c.json;
    }
  }
}

TEST(DiagJournal, ReaderOrderLimitsAndFilters) {
  TempDir home;
  std::string text;
  // Equal timestamps order by event id; the older generation comes first.
  for (int i = 0; i < 250; ++i) {
    // Ten events share each second, so i from 0 to 249 gives times 1000 to 1024 and ids e5000 to
    // e5249. Odd i carry the run id, which makes 125 of them.
    auto e = stored(1000 + i / 10, fmt::format("e{}", 5000 + i), i % 2 ? std::optional<std::string>("run-a")
                                                                        : std::nullopt);
    e.level = i % 3 == 0 ? "error" : "info";
    e.component = i % 5 == 0 ? "plan" : "mission";
    text += diag_event_line(e);
  }
  write_text(home / "diagnostics/events.jsonl", text);
  write_text(home / "diagnostics/events.1.jsonl", diag_event_line(stored(999, "e1")));

  // A limit of 0 acts as 1, and further down a limit of 1000 is cut to 200.
  EXPECT_EQ(diag_read_events(home.path(), 0).size(), 1u);
  EXPECT_EQ(diag_read_events(home.path(), 0)[0].event_id, "e5249");
  const auto all = diag_read_events(home.path(), 1000);
  ASSERT_EQ(all.size(), 200u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The comparison is strict, so an event returned twice would fail as well.
    const bool ordered = all[i - 1].timestamp > all[i].timestamp ||
                         (all[i - 1].timestamp == all[i].timestamp && all[i - 1].event_id > all[i].event_id);
    ASSERT_TRUE(ordered) << i;
  }
  const auto runs = diag_read_events(home.path(), 200, {.run_id = "run-a"});
  // Filtering comes before the limit. The newest 200 events are i from 50 to 249 and hold only 100
  // with this run; finding all 125 means that the older ones were searched too.
  EXPECT_EQ(runs.size(), 125u);
  for (const auto& e : runs) EXPECT_EQ(e.run_id, "run-a");
  const auto errors = diag_read_events(home.path(), 200, {.component = "plan", .level = "error"});
  EXPECT_EQ(errors.size(), 17u);  // multiples of 15 below 250
  for (const auto& e : errors) EXPECT_TRUE(e.component == "plan" && e.level == "error");
  // Event ids compare byte by byte: "e9" is newer than "e10" at the same second.
  write_text(home / "diagnostics/events.jsonl", diag_event_line(stored(7, "e10")) + diag_event_line(stored(7, "e9")));
  // The older generation still holds an event at second 999, which would otherwise come out ahead
  // of both events at second 7.
  fs::remove(home / "diagnostics/events.1.jsonl");
  EXPECT_EQ(diag_read_events(home.path(), 5)[0].event_id, "e9");
}

// One pass gives what the two reads (every event, and level "error") give,
// for any limit, with a torn line, an unparseable one and an event repeated
// across the generations among them.
TEST(DiagJournal, WindowsAreTheTwoReadsFromOnePass) {
  TempDir home;
  std::string current;
  std::string older;
  for (int i = 0; i < 400; ++i) {
    auto e = stored(1000 + i / 7, fmt::format("e{}", 5000 + i));
    e.level = i % 3 == 0 ? "error" : "info";
    e.message = fmt::format("événement {}", i);
    (i < 150 ? older : current) += diag_event_line(e);
    // Cuts the line to 40 characters, which leaves invalid JSON. It goes into the current file for
    // every i, even while the good lines are still going to the older one.
    if (i % 50 == 0) current += line_of(stored(1100, "e9999")).substr(0, 40) + "\n";
  }
  // Second 1100 is later than all the numbered events, whose last is 1000 + 399 / 7 = 1057. The
  // repeated event therefore leads both windows, and its message shows which generation's copy
  // comes first.
  auto repeated = stored(1100, "e7000");
  repeated.level = "error";
  older += diag_event_line(repeated);
  repeated.message = "plus récent";
  current += diag_event_line(repeated) + "{pas une ligne}\n";
  write_text(home / "diagnostics/events.jsonl", current);
  write_text(home / "diagnostics/events.1.jsonl", older);

  // Covers 0, which acts as 1, and 500, which is above the cap of 200. The 400 numbered events
  // hold 134 errors, far more than lie in the newest 200, so the error window cannot be had by
  // filtering the recent one.
  for (std::size_t limit : {0, 1, 20, 137, 200, 500}) {
    const DiagnosticWindows windows = diag_read_windows(home.path(), limit);
    EXPECT_EQ(windows.recent, diag_read_events(home.path(), limit)) << limit;
    EXPECT_EQ(windows.errors, diag_read_events(home.path(), limit, {.level = "error"})) << limit;
  }
  const DiagnosticWindows windows = diag_read_windows(home.path(), 200);
  ASSERT_FALSE(windows.errors.empty());
  EXPECT_EQ(windows.errors[0].message, "plus récent");
}

// Hostile lines among good ones: each is skipped alone, nothing crashes.
TEST(DiagJournal, ReaderSkipsHostileLinesOneByOne) {
  TempDir home;
  const std::string base = line_of(stored(10, "e10"));
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string line = base;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  // One hundred thousand nested arrays: a parser that recursed once per level with no bound could
  // run out of stack instead of refusing the line.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Several entries are near misses: 1e1 equals ten but is not written as a plain integer, 010 has
  // a leading zero, and 18446744073709551616 is one more than 64 bits can hold. The NUL case
  // passes its length, 15, because the string would otherwise end at the NUL.
  const std::vector<std::string> hostile = {
      replaced(R"("level":"info")", R"("level":"info","level":"error")"),        // repeated key
      replaced(R"("code":"stored")", R"("extra":{"a":1,"a":2},"code":"stored")"),  // repeated nested key
      replaced(R"("timestamp":10)", R"("timestamp":18446744073709551616)"),      // past 2^64
      replaced(R"("timestamp":10)", R"("timestamp":1e1)"),
      replaced(R"("timestamp":10)", R"("timestamp":010)"),
      replaced(R"("message":"message")", "\"message\":\"\xFF\xFE\""),           // invalid UTF-8
      replaced(R"("message":"message")", std::string("\"message\":\"a\0b\"", 15)),  // raw NUL
      replaced(R"("code":"stored")", "\"extra\":" + deep + R"(,"code":"stored")"),  // deep nesting
      base.substr(0, base.size() / 2),                                           // torn
      std::string(5000, '{'),
      std::string(5000, '"'),
      "\xEF\xBB\xBF" + base,  // byte-order mark
      base + "x",
  };
  std::string text;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // Puts a good line, with an id in 'g', before each hostile one. Hostile lines built from base
    // would come back as e10, so the count and the first letter together show that no good line
    // was lost and no bad one kept.
    text += line_of(stored(100 + i, fmt::format("g{}", i))) + "\n";
    text += hostile[i] + "\n";
  }
  text += base.substr(0, 60);  // torn tail without line end
  write_text(home / "diagnostics/events.jsonl", text);
  const auto events = diag_read_events(home.path(), 200);
  ASSERT_EQ(events.size(), hostile.size());
  for (const auto& e : events) EXPECT_EQ(e.event_id[0], 'g');
}

// Lines are read newest first and older ones are passed over by their first
// bytes only when they could not count: ties still go to the later line, and
// a line in another layout or a broken newer line changes nothing.
TEST(DiagJournal, SelectionKeepsTheLaterOfEqualLinesAcrossGenerations) {
  TempDir home;
  auto with_message = [](std::uint64_t ts, std::string id, std::string message) {
    auto e = stored(ts, std::move(id));
    e.message = std::move(message);
    return diag_event_line(e);
  };
  write_text(home / "diagnostics/events.1.jsonl", with_message(5, "e5", "ancien") + with_message(4, "e4", "x"));
  std::string broken_newer = with_message(9, "e9", "casse");
  // The line still starts like the newest event, at second 9, but a number in place of a boolean
  // makes it invalid. It must not use up the single place asked for below.
  broken_newer.replace(broken_newer.find(R"("terminal":false)"), 16, R"("terminal":0)");
  write_text(home / "diagnostics/events.jsonl",
             with_message(3, "e3", "x") + with_message(5, "e5", "nouveau") + broken_newer);
  auto newest = diag_read_events(home.path(), 1);
  ASSERT_EQ(newest.size(), 1u);
  // Second 5 is the newest valid time, and both generations hold e5 there. The copy in the current
  // file wins.
  EXPECT_EQ(newest[0].message, "nouveau");

  // Another layout (keys in another order) at the very start still counts.
  auto reordered = line_of(stored(8, "e8"));
  const std::string schema = R"("schema":"corvane-diagnostic-event-v1",)";
  // Moves the schema key from first to last: it is cut out with its comma, then put back before
  // the closing brace with the comma in front. The object means the same but no longer starts with
  // the usual bytes.
  reordered.erase(reordered.find(schema), schema.size());
  reordered.insert(reordered.size() - 1, "," + schema.substr(0, schema.size() - 1));
  write_text(home / "diagnostics/events.1.jsonl", reordered + "\n" + with_message(5, "e5", "ancien"));
  // The current file is unchanged, so e8 has to be found in the older one, ahead of the e5 copies,
  // although its line starts differently.
  newest = diag_read_events(home.path(), 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].event_id, "e8");
  EXPECT_EQ(newest[1].message, "nouveau");
}

// No credential of the header or JSON forms reaches the file, nor comes back
// from a line an outside writer left unredacted.
TEST(DiagJournal, CredentialsNeverReachTheFile) {
  TempDir home;
  const std::vector<std::string> messages = {
      "appel refusé Authorization: Basic c2VjcmV0MQ== fin",
      "authorization bearer secret2 fin",
      R"(corps {"token": "secret3", "n": 1})",
      R"(corps {"password":"secret4","api_key":"secret5"})",
  };
  for (const auto& m : messages) ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("test", "info", "c", m)));
  auto outside = stored(1, "e1");
  // Set after construction and written straight to the older file, so neither diag_event_new nor
  // the append sees this text. Only redaction while reading can keep it out of the result.
  outside.message = R"(Authorization: Token secret6 {"password":"secret7"})";
  write_text(home / "diagnostics/events.1.jsonl", line_of(outside) + "\n");

  const std::string file = read_text(home / "diagnostics/events.jsonl");
  std::string shown;
  for (const auto& e : diag_read_events(home.path(), 10)) shown += e.message + "\n";
  // Guards against an empty pass: if nothing had been read back, the searches below would find no
  // secret either. It also shows that the text after a credential survives.
  EXPECT_NE(shown.find("fin"), std::string::npos);
  for (int i = 1; i <= 7; ++i) {
    // The first value is searched without its trailing padding, so that a leftover of its body
    // alone would still be found.
    const std::string secret = i == 1 ? "c2VjcmV0MQ" : fmt::format("secret{}", i);
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

// One event per credential shape of the shared table, beside the words that
// only look like one: no credential reaches the file, the look-alikes do.
TEST(DiagJournal, VendorCredentialsNeverReachTheFile) {
  TempDir home;
  const std::string lookalikes(testing::kCredentialLookalikes);
  for (const auto& sample : testing::kCredentialSamples) {
    const std::string message = fmt::format("{} ; {}", sample.text, lookalikes);
    ASSERT_TRUE(diag_append_event(home.path(), diag_event_new("mission", "error", "cle_refusee", message)));
  }
  const std::string file = read_text(diag_current_file(home.path()));
  for (const auto& sample : testing::kCredentialSamples) {
    EXPECT_EQ(file.find(sample.secret()), std::string::npos) << sample.text;
  }
  const auto events = diag_read_events(home.path(), 100);
  // The read limit of 100 must stay at or above the number of samples, or this count fails once
  // the table grows.
  ASSERT_EQ(events.size(), std::size(testing::kCredentialSamples));
  // Full equality checks both sides: the whole sample text shrinks to one marker, and the
  // look-alikes after it stay untouched.
  for (const auto& e : events) EXPECT_EQ(e.message, "<redacted> ; " + lookalikes);
}

TEST(DiagJournal, MissingJournalReadsEmpty) {
  TempDir home;
  // A home with no diagnostics folder is an ordinary empty journal, not an error.
  EXPECT_TRUE(diag_read_events(home.path(), 10).empty());
}

// Several processes, several threads each, all appending at once.
TEST(DiagJournal, ConcurrentAppendsLoseNothing) {
  TempDir home;
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  EXPECT_EQ(testing::run_contending(kProcesses, kThreads, [&](int p, int t) {
              bool ok = true;
              for (int i = 0; i < kEach; ++i) {
                auto e = diag_event_new("stress", "info", "append",
                                        fmt::format("p{} t{} n{} {}", p, t, i, std::string(200, 'x')));
                // &= does not short-circuit, so a failed append is remembered while the loop still
                // tries the remaining ones.
                ok &= diag_append_event(home.path(), std::move(e)).has_value();
              }
              return ok;
            }),
            0);

  std::set<std::string> seen;
  std::size_t lines = 0;
  for (const char* name : {"events.1.jsonl", "events.jsonl"}) {
    const fs::path path = home / "diagnostics" / name;
    if (!fs::exists(path)) continue;
    const std::string text = read_text(path);
    ASSERT_EQ(text.back(), '\n');
    for (const auto& line : lines_of(text)) {
      ++lines;
      auto e = diag_event_parse_line(line);
      ASSERT_TRUE(e) << line;
      // Keeps the part that identifies the writer and its turn: from "p0 t1 n2 xxx" it takes "p0
      // t1 n2", up to the first space after the 'n'.
      seen.insert(e->message.substr(0, e->message.find(' ', e->message.find('n'))));
    }
  }
  EXPECT_EQ(lines, std::size_t{kProcesses * kThreads * kEach});
  // The line count alone could hide one lost event behind one written twice; the number of
  // distinct keys rules that out.
  EXPECT_EQ(seen.size(), std::size_t{kProcesses * kThreads * kEach});
  // The journal rotated once under the load, and no lease is left behind.
  EXPECT_TRUE(fs::exists(home / "diagnostics/events.1.jsonl"));
  // Every writer has finished by now, so a lease entry still in the folder would mean that one was
  // not released.
  for (const auto& entry : fs::directory_iterator(home / "diagnostics")) {
    EXPECT_EQ(entry.path().filename().string().find(".lease"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace corvane
