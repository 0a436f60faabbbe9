/*
 * Tests the continuity operations against real files in temporary homes. Most tests write a
 * starting record straight to disk, run one operation, then compare both the answer and the file
 * with what is expected. The first group covers creation, the transition table, listing, marking
 * and closing. The ContinuityLocks group forks child processes to check the lease between
 * processes, the absence of lost updates, and the state left by a holder that throws.
 */
#include "continuity/operations.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "platform/lease.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::entry_names;
using corvane::testing::read_text;
using corvane::testing::write_text;

// The last representable time, used to show that retry times stop there instead of wrapping round
// to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A valid record to start from. value() throws if the state is refused, so a broken fixture fails
// at once and not later in a misleading place.
ContinuityState record(std::string run_id, std::uint64_t created_at = 100) {
  return continuity_new_state(run_id, "j-1", "demo", "generated-plans/" + run_id + ".toml", {"codex"},
                              std::string(64, 'a'), created_at)
      .value();
}

// Writes a record as it stands, status and counters included.
void put(const fs::path& home, const ContinuityState& state) {
  // Goes round continuity_create, which would refuse a second file for the same run id; tests that
  // reuse b7 in one home depend on the overwrite.
  fs::create_directories(continuity_dir(home));
  write_text(continuity_state_path(home, state.run_id), continuity_to_text(state));
}

// The default update time equals the creation time of record(), so the chronology is valid. A
// waiting record also gets a retry time of 150 and a resumable reason, which later changes must be
// seen to replace or clear.
ContinuityState in_status(ContinuityStatus status, std::uint32_t retry_count = 0, std::uint64_t updated_at = 100) {
  ContinuityState s = record("b7");
  s.status = status;
  s.retry_count = retry_count;
  s.updated_at = updated_at;
  if (status == ContinuityStatus::WaitingResources) {
    s.next_retry_at = 150;
    s.last_reason = "quota_exhausted";
  }
  return s;
}

// Keeps the list order, so a comparison checks the sorting as well as the content.
std::vector<std::string> run_ids(const std::vector<ContinuityState>& states) {
  std::vector<std::string> ids;
  for (const auto& s : states) ids.push_back(s.run_id);
  return ids;
}

TEST(ContinuityOperations, CreateWritesTheRecordOnceUnderTheLease) {
  TempDir home;
  // The agents are given untidy on purpose: trimmed, put in lower case and with the duplicate
  // dropped, they must load as codex and fable.
  auto b7 = continuity_new_state("b7", "j-1", "demo", "generated-plans/b7.toml", {" Codex", "fable", "codex"},
                                 std::string(64, 'a'), 100);
  ASSERT_TRUE(b7) << b7.error();
  auto path = continuity_create(home.path(), *b7);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.path() / "continuity" / "b7.json");
  EXPECT_EQ(read_text(*path), continuity_to_text(*b7));
  EXPECT_EQ(continuity_load(home.path(), "b7")->required_agents, (std::vector<std::string>{"codex", "fable"}));
  // Frees the name, since a second creation for b7 would otherwise be refused.
  fs::remove(*path);
  ASSERT_TRUE(continuity_create(home.path(), record("b7")));
  EXPECT_EQ(continuity_load(home.path(), "b7"), record("b7"));
  // The id is trimmed before the path is built.
  EXPECT_EQ(continuity_load(home.path(), " b7 "), record("b7"));
  EXPECT_EQ(entry_names(continuity_dir(home.path())), std::set<std::string>{"b7.json"});  // lease released

  // Differs from the stored record by its creation time, so an overwrite would show in the load
  // that follows the refusal.
  ContinuityState other = record("b7", 500);
  EXPECT_EQ(continuity_create(home.path(), other).error(), "un run de continuite avec cet identifiant existe deja");
  EXPECT_EQ(continuity_load(home.path(), "b7"), record("b7"));

  ContinuityState invalid = record("b8");
  // This flag alone makes the record invalid; the refusal must come before any file is made.
  invalid.raw_content_stored = true;
  EXPECT_EQ(continuity_create(home.path(), invalid).error(), "frontiere de continuite invalide");
  EXPECT_FALSE(fs::exists(continuity_state_path(home.path(), "b8")));

  // The folder cannot be made: the system's text.
  TempDir blocked;
  // A plain file sits where the folder should go.
  write_text(blocked / "continuity", "un fichier");
  EXPECT_EQ(continuity_create(blocked.path(), record("b9")).error(), "n'est pas un dossier (os error 20)");
}

// Runs a table of single transitions, each in a fresh home. A case either names the error
// expected, in which case the file must stay identical, or edits a copy of the starting record
// into the expected one. As whole records are compared, a field changed by accident fails the case
// too.
TEST(ContinuityOperations, Transitions) {
  using Op = std::function<Result<ContinuityState>(const fs::path&)>;
  auto mark = [](std::string reason, std::uint64_t now) -> Op {
    // The values are captured by copy because the operation runs later, from the table, when the
    // parameters of this factory are gone.
    return [=](const fs::path& h) { return continuity_mark_waiting(h, "b7", reason, now); };
  };
  auto resume = [](std::uint64_t now) -> Op { return [=](const fs::path& h) { return continuity_resume(h, "b7", now); }; };
  auto defer = [](std::string reason, std::uint64_t now) -> Op {
    return [=](const fs::path& h) { return continuity_defer_retry(h, "b7", reason, now); };
  };
  auto finish = [](bool ok, std::optional<std::string> reason, std::uint64_t now) -> Op {
    return [=](const fs::path& h) {
      // The view points into the string held by the closure, which outlives the call.
      return continuity_finish(h, "b7", ok, reason ? std::optional<std::string_view>(*reason) : std::nullopt, now);
    };
  };
  auto cancel = [](std::uint64_t now) -> Op { return [=](const fs::path& h) { return continuity_cancel(h, "b7", now); }; };
  using S = ContinuityStatus;
  struct Case {
    std::string name;
    ContinuityState start;
    Op op;
    std::string error;                               // empty: the change below
    std::function<void(ContinuityState&)> expected;  // applied to `start`
  };
  // Holds a token and a home path. The expected value is computed with diag_redact_text, so the
  // case checks that the reason goes through redaction, not what the redacted text looks like.
  const std::string secret_reason = "agent_error token=abc123 sous /home/moi/p";
  const std::vector<Case> cases = {
      {"mark waiting at 1000", in_status(S::Building), mark("quota_exhausted", 1000), "",
       [](auto& s) {
         s.status = S::WaitingResources;
         s.updated_at = 1000;
         s.next_retry_at = 1005;
         s.last_reason = "quota_exhausted";
       }},
      {"mark waiting after 9 retries", in_status(S::Building, 9), mark("quota_exhausted", 1000), "",
       [](auto& s) {
         s.status = S::WaitingResources;
         s.updated_at = 1000;
         // After 9 retries the delay is at its cap: 1000 + 300.
         s.next_retry_at = 1300;
         s.last_reason = "quota_exhausted";
       }},
      {"mark waiting saturates", in_status(S::Building), mark("engine_busy", kMax - 1), "",
       [=](auto& s) {
         s.status = S::WaitingResources;
         s.updated_at = kMax - 1;
         // Adding 5 to kMax - 1 would wrap, so the sum stops at kMax.
         s.next_retry_at = kMax;
         s.last_reason = "engine_busy";
       }},
      {"mark waiting redacts", in_status(S::Building), mark(secret_reason, 1000), "",
       [=](auto& s) {
         s.status = S::WaitingResources;
         s.updated_at = 1000;
         s.next_retry_at = 1005;
         s.last_reason = diag_redact_text(secret_reason);
       }},
      {"mark waiting twice", in_status(S::WaitingResources), mark("x", 1000),
       "continuite non suspendable depuis waiting_resources", nullptr},
      {"mark waiting a cancelled run", in_status(S::Cancelled), mark("x", 1000),
       "continuite non suspendable depuis cancelled", nullptr},
      {"resume", in_status(S::WaitingResources, 3), resume(1000), "",
       [](auto& s) {
         s.status = S::Building;
         // The resume spends one retry, 3 becoming 4, and the retry time and reason of the wait
         // are cleared.
         s.retry_count = 4;
         s.updated_at = 1000;
         s.next_retry_at = 0;
         s.last_reason = "";
       }},
      {"resume before the retry time", in_status(S::WaitingResources), resume(120), "",
       [](auto& s) {
         s.status = S::Building;
         s.retry_count = 1;
         // The retry time was 150, yet a resume at 120 goes through: the operation leaves the
         // timing to its caller.
         s.updated_at = 120;
         s.next_retry_at = 0;
         s.last_reason = "";
       }},
      {"resume a building run", in_status(S::Building), resume(1000), "continuite non reprenable depuis building",
       nullptr},
      {"resume with the budget spent", in_status(S::WaitingResources, 12), resume(1000), "budget de reprises epuise",
       nullptr},
      {"resume before creation", in_status(S::WaitingResources), resume(99),
       "chronologie ou politique de reprise invalide", nullptr},
      {"defer", in_status(S::WaitingResources, 40), defer("session_unavailable", 5000), "",
       [](auto& s) {
         // The count of 40 is beyond the budget, as a resume is already refused at 12, yet the
         // deferral succeeds and leaves the count as it was.
         s.updated_at = 5000;
         s.next_retry_at = 5005;
         s.last_reason = "session_unavailable";
       }},
      {"defer saturates", in_status(S::WaitingResources), defer("x", kMax - 2), "",
       [=](auto& s) {
         s.updated_at = kMax - 2;
         // kMax - 2 plus 5 would pass the top, so this stops at kMax too.
         s.next_retry_at = kMax;
         s.last_reason = "x";
       }},
      {"defer a building run", in_status(S::Building), defer("x", 1000), "continuite non differable depuis building",
       nullptr},
      {"finish blocked without reason", in_status(S::WaitingResources), finish(false, std::nullopt, 1000), "",
       [](auto& s) {
         s.status = S::Blocked;
         s.updated_at = 1000;
         s.next_retry_at = 0;
         // The waiting record held "quota_exhausted"; finishing without a reason must wipe it.
         s.last_reason = "";
       }},
      {"finish succeeded with a reason", in_status(S::Building), finish(true, "green", 1000), "",
       [](auto& s) {
         s.status = S::Succeeded;
         s.updated_at = 1000;
         s.last_reason = "green";
       }},
      {"finish a succeeded run", in_status(S::Succeeded), finish(false, "x", 1000),
       "continuite deja terminale : succeeded", nullptr},
      {"finish before creation", in_status(S::Building), finish(true, std::nullopt, 50),
       "chronologie ou politique de reprise invalide", nullptr},
      {"cancel a waiting run", in_status(S::WaitingResources), cancel(1000), "",
       [](auto& s) {
         s.status = S::Cancelled;
         s.updated_at = 1000;
         s.next_retry_at = 0;
         s.last_reason = "human_cancelled";
       }},
      {"cancel a cancelled run", in_status(S::Cancelled), cancel(1000), "continuite deja terminale : cancelled",
       nullptr},
      {"cancel a blocked run", in_status(S::Blocked), cancel(1000), "continuite deja terminale : blocked", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    put(home.path(), c.start);
    // Kept as text so that a refused operation can be shown to have left the file identical,
    // layout included.
    const std::string before = read_text(continuity_state_path(home.path(), "b7"));
    auto got = c.op(home.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      ContinuityState expected = c.start;
      c.expected(expected);
      EXPECT_EQ(*got, expected);
      EXPECT_EQ(continuity_load(home.path(), "b7"), expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(read_text(continuity_state_path(home.path(), "b7")), before);
    }
    // Whether accepted or refused, an operation leaves neither its lease nor a temporary file
    // behind.
    EXPECT_EQ(entry_names(continuity_dir(home.path())), std::set<std::string>{"b7.json"});
  }
}

TEST(ContinuityOperations, TransitionsOnNoValidRecordAreUnknown) {
  TempDir home;
  const fs::path dir = continuity_dir(home.path());
  put(home.path(), record("b7"));
  const std::string valid = read_text(dir / "b7.json");
  write_text(dir / "broken.json", "{");
  std::string other_schema = valid;
  // Only the schema version is changed, so the rest of the record is still good and the refusal
  // can come from nothing else.
  other_schema.replace(other_schema.find("-v1"), 3, "-v9");
  write_text(dir / "v9.json", other_schema);
  write_text(dir / "renamed.json", valid);  // holds run id b7
  // Each id fails in its own way: no file, broken JSON, another schema, a file holding another
  // run's id, a path in place of an id, and an empty id. The path would lead to the real b7.json,
  // which must stay untouched.
  for (std::string id : {"absent", "broken", "v9", "renamed", "../continuity/b7", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(continuity_cancel(home.path(), id, 1000).error(), "continuite inconnue");
  }
  EXPECT_EQ(read_text(dir / "b7.json"), valid);
  EXPECT_EQ(read_text(dir / "renamed.json"), valid);
  // Loading gives a record's own run id as stored.
  EXPECT_EQ(continuity_load(home.path(), "renamed")->run_id, "b7");
}

// A file may hold the status in the singular form. It is read as the same status, and the next
// write puts the plural back.
TEST(ContinuityOperations, ASingularStatusIsWrittenBackPlural) {
  TempDir home;
  put(home.path(), in_status(ContinuityStatus::WaitingResources));
  const fs::path path = continuity_state_path(home.path(), "b7");
  std::string text = read_text(path);
  // 19 is the length of the quoted word: 17 letters and underscore, plus the two quotes.
  text.replace(text.find("\"waiting_resources\""), 19, "\"waiting_resource\"");
  write_text(path, text);
  // Reads the edited file before any write, which shows that the reader itself accepts the
  // singular.
  ASSERT_EQ(continuity_next_due(home.path())->status, ContinuityStatus::WaitingResources);
  ASSERT_TRUE(continuity_defer_retry(home.path(), "b7", "engine_busy", 1000));
  EXPECT_NE(read_text(path).find("\"status\": \"waiting_resources\","), std::string::npos);
}

TEST(ContinuityOperations, WaitingDelaysGrowThenCap) {
  // Doubles from 5 up to 160; the sixth step would be 320 and is capped. The largest 32-bit count
  // checks that the shift is limited before it is applied.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> delays = {
      {0, 5}, {1, 10}, {2, 20}, {3, 40}, {4, 80}, {5, 160}, {6, 300}, {9, 300}, {4294967295u, 300}};
  for (auto [retries, delay] : delays) EXPECT_EQ(continuity_waiting_delay(retries), delay) << retries;

  // Stop, resume, stop again.
  TempDir home;
  ASSERT_TRUE(continuity_create(home.path(), record("b7")));
  EXPECT_EQ(continuity_mark_waiting(home.path(), "b7", "quota_exhausted", 1000)->next_retry_at, 1005u);
  EXPECT_EQ(continuity_resume(home.path(), "b7", 1500)->retry_count, 1u);
  auto second = continuity_mark_waiting(home.path(), "b7", "agent_timeout", 2000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->retry_count, 1u);
  // One retry has been spent by now, so the second wait lasts 10 seconds: 2000 + 10.
  EXPECT_EQ(second->next_retry_at, 2010u);
}

TEST(ContinuityOperations, ListingNewestFirstAtMostTwoHundred) {
  TempDir home;
  // The continuity folder doesn't exist yet; that reads as an empty list, not as an error.
  EXPECT_TRUE(continuity_list_states(home.path(), 10).empty());
  EXPECT_EQ(continuity_next_due(home.path()), std::nullopt);

  const fs::path dir = continuity_dir(home.path());
  put(home.path(), record("seul"));
  const std::string valid = read_text(dir / "seul.json");
  // Valid content under names the listing must pass over: a further extension, a temporary file,
  // an upper-case extension and another type. After them come a rightly named file with no valid
  // record in it, and two folders, one of which ends in .json.
  write_text(dir / "seul.json.bak", valid);
  write_text(dir / ".continuity-12.tmp", valid);
  write_text(dir / "seul.JSON", valid);
  write_text(dir / "notes.txt", valid);
  write_text(dir / "casse.json", "{}");
  fs::create_directories(dir / ".continuity.lease");
  fs::create_directories(dir / "dossier.json");
  EXPECT_EQ(run_ids(continuity_list_states(home.path(), 10)), std::vector<std::string>{"seul"});
  EXPECT_TRUE(continuity_list_states(home.path(), 0).empty());

  for (int i = 0; i < 205; ++i) {
    ContinuityState s = record("r" + std::to_string(i));
    // Only 50 distinct times for 205 records, from 1000 to 1049, so the order is tested with many
    // ties.
    s.updated_at = 1000 + static_cast<std::uint64_t>(i % 50);
    put(home.path(), s);
  }
  // There are 206 valid records and 1000 are asked for, so the cut to 200 comes from the cap.
  const auto listed = continuity_list_states(home.path(), 1000);
  ASSERT_EQ(listed.size(), 200u);
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_GE(listed[i - 1].updated_at, listed[i].updated_at);
  EXPECT_EQ(listed.front().updated_at, 1049u);
  EXPECT_EQ(continuity_list_states(home.path(), 3).size(), 3u);
}

TEST(ContinuityOperations, MarkInterruptedAndNextDue) {
  TempDir home;
  // Builds a record with a chosen id, status and times; the retry time stays 0 unless given.
  auto at = [](std::string id, ContinuityStatus status, std::uint64_t updated, std::uint64_t next = 0) {
    ContinuityState s = record(std::move(id));
    s.status = status;
    s.updated_at = updated;
    s.next_retry_at = next;
    return s;
  };
  using S = ContinuityStatus;
  put(home.path(), at("ancien", S::Building, 200));
  put(home.path(), at("recent", S::Building, 300));
  put(home.path(), at("attente", S::WaitingResources, 250, 999999));
  put(home.path(), at("fini", S::Succeeded, 400));

  // Next due ignores the retry time: the unfinished run updated last.
  EXPECT_EQ(continuity_next_due(home.path())->run_id, "recent");

  auto moved = continuity_mark_interrupted(home.path(), 1000);
  ASSERT_TRUE(moved) << moved.error();
  // The answer follows the listing, newest update first: 300 before 200.
  EXPECT_EQ(run_ids(*moved), (std::vector<std::string>{"recent", "ancien"}));
  for (const auto& s : *moved) {
    EXPECT_EQ(s.status, S::WaitingResources);
    EXPECT_EQ(s.last_reason, "process_interrupted");
    EXPECT_EQ(s.next_retry_at, 1005u);
  }
  // A run that was already waiting keeps its far retry time, as only building ones are moved.
  EXPECT_EQ(continuity_load(home.path(), "attente")->next_retry_at, 999999u);
  // A second pass finds nothing left in building, so repeating the marking is harmless.
  EXPECT_TRUE(continuity_mark_interrupted(home.path(), 1001)->empty());
  EXPECT_EQ(continuity_next_due(home.path())->run_id, "recent");

  // Beyond the 200 most recently updated, a building run is out of sight.
  TempDir crowded;
  // These fill the 200 places with more recent updates, which pushes the building run to place
  // 201.
  for (int i = 0; i < 200; ++i) put(crowded.path(), at("fini-" + std::to_string(i), S::Blocked, 500));
  put(crowded.path(), at("oublie", S::Building, 100));
  EXPECT_TRUE(continuity_mark_interrupted(crowded.path(), 1000)->empty());
  EXPECT_EQ(continuity_next_due(crowded.path()), std::nullopt);
  EXPECT_EQ(continuity_load(crowded.path(), "oublie")->status, S::Building);

  // The first failure ends the loop; runs already moved stay moved.
  TempDir failing;
  put(failing.path(), at("a", S::Building, 300));
  put(failing.path(), at("c", S::Building, 100));
  // The file is named copie but holds the id "ailleurs". The listing gives that id, no
  // ailleurs.json exists, and the marking fails. Its time of 200 puts it between a (300) and c
  // (100), so a is moved first and c is not reached.
  write_text(continuity_dir(failing.path()) / "copie.json", continuity_to_text(at("ailleurs", S::Building, 200)));
  auto stopped = continuity_mark_interrupted(failing.path(), 1000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "continuite inconnue");
  EXPECT_EQ(continuity_load(failing.path(), "a")->status, S::WaitingResources);
  EXPECT_EQ(continuity_load(failing.path(), "c")->status, S::Building);
}

// What a second process finds when the first got there before it: a record
// no longer building, or already final, is taken as done, never refused; a
// run said to be live is left as it stands. `live` is asked under the lease.
TEST(ContinuityOperations, MarkingAndClosingTakeWorkAlreadyDoneAsDone) {
  using S = ContinuityStatus;
  TempDir home;
  bool lease_held_when_asked = false;
  // Notes whether the lease is on disk at the moment the probe is called, then claims the run is
  // live.
  const ContinuityRunLive live = [&](const ContinuityState&) {
    lease_held_when_asked = fs::exists(continuity_dir(home.path()) / ".continuity.lease");
    return true;
  };
  // Compares the file with the exact text that put() wrote for this record.
  auto unchanged = [&](const ContinuityState& s) {
    return read_text(continuity_state_path(home.path(), "b7")) == continuity_to_text(s);
  };
  for (const S status : {S::WaitingResources, S::Succeeded, S::Blocked, S::Cancelled}) {
    SCOPED_TRACE(std::string(continuity_status_name(status)));
    put(home.path(), in_status(status));
    auto marked = continuity_mark_interrupted_run(home.path(), "b7", 1000);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, std::nullopt);
    EXPECT_TRUE(unchanged(in_status(status)));
    // Waiting is not an ending, so closing such a record would really change it; that case comes
    // further down.
    if (status == S::WaitingResources) continue;
    // Closed already, whatever the ending asked: answered as it stands.
    for (const S ending : {S::Succeeded, S::Blocked, S::Cancelled}) {
      // The ending asked may differ from the one stored: a succeeded run closed as blocked is
      // still answered as succeeded.
      auto closed = continuity_close_to_match(home.path(), "b7", ending, "gate_error", 1000);
      ASSERT_TRUE(closed) << closed.error();
      EXPECT_EQ(*closed, in_status(status));
      EXPECT_TRUE(unchanged(in_status(status)));
    }
  }

  // A live run keeps its record, building or waiting.
  for (const S status : {S::Building, S::WaitingResources}) {
    put(home.path(), in_status(status));
    // Reset for each status so that the flag can't carry over. For a waiting record it is the
    // closing that sets it, as the marking stops at the status before asking the probe.
    lease_held_when_asked = false;
    auto marked = continuity_mark_interrupted_run(home.path(), "b7", 1000, live);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, std::nullopt);
    auto closed = continuity_close_to_match(home.path(), "b7", S::Succeeded, std::nullopt, 1000, live);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, std::nullopt);
    EXPECT_TRUE(unchanged(in_status(status)));
    EXPECT_TRUE(lease_held_when_asked);
  }
  EXPECT_TRUE(continuity_mark_interrupted(home.path(), 1000, live)->empty());

  // Otherwise they move the record as the plain transitions would.
  put(home.path(), in_status(S::Building, 1));
  auto marked = continuity_mark_interrupted_run(home.path(), "b7", 1000, [](const ContinuityState&) { return false; });
  ASSERT_TRUE(marked && *marked);
  EXPECT_EQ((*marked)->status, S::WaitingResources);
  EXPECT_EQ((*marked)->last_reason, "process_interrupted");
  // One retry was already spent, so the delay is 10 and not 5.
  EXPECT_EQ((*marked)->next_retry_at, 1010u);
  struct Close {
    S ending;
    std::optional<std::string_view> reason;
    std::string stored;
  };
  // Without a reason a success stores an empty one, while a cancellation stores its own word.
  for (const auto& c : {Close{S::Succeeded, std::nullopt, ""}, Close{S::Blocked, "gate_error", "gate_error"},
                        Close{S::Cancelled, std::nullopt, "human_cancelled"}}) {
    // Written afresh for each ending, because the previous round left the record final and it
    // would be answered unchanged.
    put(home.path(), in_status(S::WaitingResources));
    auto closed = continuity_close_to_match(home.path(), "b7", c.ending, c.reason, 1000);
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ(*continuity_load(home.path(), "b7"), **closed);
    EXPECT_EQ((*closed)->status, c.ending);
    EXPECT_EQ((*closed)->last_reason, c.stored);
    EXPECT_EQ((*closed)->next_retry_at, 0u);
  }
  // Building is not an ending, so the request is refused whatever the record says.
  EXPECT_EQ(continuity_close_to_match(home.path(), "b7", S::Building, std::nullopt, 1000).error(),
            "fin de continuite invalide : building");
  EXPECT_EQ(continuity_close_to_match(home.path(), "nope", S::Succeeded, std::nullopt, 1000).error(),
            "continuite inconnue");
}

TEST(ContinuityOperations, RetryDueAndResumableReasons) {
  ContinuityState s = in_status(ContinuityStatus::WaitingResources);
  s.next_retry_at = 1005;
  // The retry time itself is already due: 1004 is one second early, 1005 is not.
  EXPECT_FALSE(continuity_is_retry_due(s, 1004));
  EXPECT_TRUE(continuity_is_retry_due(s, 1005));
  EXPECT_TRUE(continuity_is_retry_due(s, kMax));
  ContinuityState cancelled_reason = s;
  // Status, budget and time all allow a retry here; the reason alone holds it back.
  cancelled_reason.last_reason = "human_cancelled";
  EXPECT_FALSE(continuity_is_retry_due(cancelled_reason, 2000));
  ContinuityState spent = s;
  // A count equal to the maximum is already a spent budget.
  spent.retry_count = spent.max_retries;
  EXPECT_FALSE(continuity_is_retry_due(spent, 2000));
  ContinuityState building = s;
  building.status = ContinuityStatus::Building;
  EXPECT_FALSE(continuity_is_retry_due(building, 2000));

  // The 14 words, then two with blanks around them. The last starts with U+3000, the ideographic
  // space, so trimming must know more than ASCII blanks.
  for (std::string_view word :
       {"max_turns", "agent_error", "engine_busy", "interrupted", "total_timeout", "agent_timeout", "quota_exhausted",
        "resume_gate_red", "duration_exceeded", "model_unavailable", "process_interrupted", "session_unavailable",
        "resources_unavailable", "client_attention_required", "  quota_exhausted \n", "\u3000interrupted"}) {
    EXPECT_TRUE(stop_reason_is_resumable(word)) << word;
  }
  // Words are compared whole and by case: "timeout" is only part of two accepted words, and a
  // space doesn't stand for the underscore.
  for (std::string_view word : {"QUOTA_EXHAUSTED", "timeout", "human_cancelled", "green", "", "quota exhausted"}) {
    EXPECT_FALSE(stop_reason_is_resumable(word)) << word;
  }
}

TEST(ContinuityOperations, BuildingRunIdsAndNormalisedIds) {
  std::vector<ContinuityState> states;
  for (auto [id, status] : {std::pair{"r1", ContinuityStatus::Building}, {"r2", ContinuityStatus::WaitingResources},
                            {"r3", ContinuityStatus::Building}}) {
    ContinuityState s = record(id);
    s.status = status;
    states.push_back(s);
  }
  EXPECT_EQ(continuity_building_run_ids(states), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_TRUE(continuity_building_run_ids({}).empty());

  // The order given is kept, with no sorting, and a single bad id makes the whole list fail.
  EXPECT_EQ(continuity_normalise_ids({"FABLE", " codex "}).value(), (std::vector<std::string>{"fable", "codex"}));
  EXPECT_EQ(continuity_normalise_ids({"fable", "bad id", "codex"}).error(), "identifiant de continuite invalide");
  EXPECT_TRUE(continuity_normalise_ids({}).value().empty());
}

TEST(ContinuityOperations, ResolvePlanFile) {
  TempDir home;
  ContinuityState s = record("b7");
  EXPECT_EQ(continuity_resolve_plan_file(home.path(), s).error(), "Work Plan de reprise introuvable");
  fs::create_directories(home / "generated-plans");
  write_text(home / "generated-plans" / "b7.toml", "version = \"0.2\"\n");
  EXPECT_EQ(continuity_resolve_plan_file(home.path(), s).value(), home / "generated-plans" / "b7.toml");
  s.plan_file = "generated-plans/dossier.toml";
  // A folder with the right name is not a plan file.
  fs::create_directories(home / "generated-plans" / "dossier.toml");
  EXPECT_EQ(continuity_resolve_plan_file(home.path(), s).error(), "Work Plan de reprise introuvable");
  // Climbs out of the plans folder. The error differs from that of a missing file, which shows the
  // path was refused before the disk was looked at.
  s.plan_file = "generated-plans/../../b7.toml";
  EXPECT_EQ(continuity_resolve_plan_file(home.path(), s).error(), "chemin de Work Plan de continuite invalide");
}

// Runs `body` in a child process; its exit code is the result.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or the rest of the test program. A child
  // ended by a signal gives -1, which no expected code equals.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ContinuityLocks, ALeaseHeldByAnotherProcessTimesTheTransitionOut) {
  TempDir home;
  put(home.path(), in_status(ContinuityStatus::Building));
  const std::string before = read_text(continuity_state_path(home.path(), "b7"));
  // Two pipes keep the processes in step: `ready` tells the parent that the lease is taken, `done`
  // tells the holder it may let go.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    {
      auto lease = lease_lock_acquire(continuity_dir(home.path()), "continuity");
      // The outcome is sent as a letter, because a failed check inside the child would not reach
      // the parent's test.
      char c = lease ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
    }  // released before the exit, which runs no destructor
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the holder has answered, so the transition can't start before the lease is held.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  auto waited = continuity_mark_waiting(home.path(), "b7", "quota_exhausted", 1000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (void)!::write(done[1], "x", 1);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(waited);
  // The message names the process that holds the lease, so its pid is part of the expected text.
  EXPECT_TRUE(waited.error().starts_with(
      fmt::format("verrou inter-processus continuity occupe; libre des que le processus {} a fini, ", holder)))
      << waited.error();
  // The transition must wait for the lease for at least 5 seconds before giving up, which makes
  // this test slow by design.
  EXPECT_GE(elapsed, std::chrono::seconds(5));
  EXPECT_EQ(read_text(continuity_state_path(home.path(), "b7")), before);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Free again once the holder is gone.
  EXPECT_TRUE(continuity_mark_waiting(home.path(), "b7", "quota_exhausted", 1000));
}

// Processes with two threads each spend the whole retry budget by turns:
// every resume that succeeded is counted once in the record.
TEST(ContinuityLocks, ConcurrentWritersLoseNoUpdate) {
  TempDir home;
  ContinuityState s = in_status(ContinuityStatus::WaitingResources);
  // Equal to 4 processes x 2 threads x 6 resumes, so the budget is spent exactly when every worker
  // has done its share.
  s.max_retries = 48;
  put(home.path(), s);
  constexpr int kProcs = 4;
  constexpr int kThreads = 2;
  constexpr int kResumesEach = 6;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Shared by the threads of one child, which reports it through its exit code since its own
      // checks would not reach the parent.
      std::atomic<int> failures{0};
      auto worker = [&] {
        int resumed = 0;
        // The limit on attempts makes a worker that can't progress fail instead of hanging the
        // test.
        for (int attempt = 0; resumed < kResumesEach && attempt < 100000; ++attempt) {
          // A resume succeeds only from waiting, so it fails whenever another worker holds the run
          // in building; only successes are counted. The marking that follows puts the run back to
          // waiting, and its result is ignored because another worker may have done so first.
          if (continuity_resume(home.path(), "b7", 1000)) ++resumed;
          (void)continuity_mark_waiting(home.path(), "b7", "engine_busy", 1000);
        }
        if (resumed != kResumesEach) ++failures;
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
      for (auto& t : threads) t.join();
      ::_exit(failures == 0 ? 0 : 3);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto final_state = continuity_load(home.path(), "b7");
  ASSERT_TRUE(final_state);
  // If two writers had worked from the same old record, one retry would be missing and the count
  // would be below 48.
  EXPECT_EQ(final_state->retry_count, 48u);
  // Each worker ends its round with a marking, so the last resume is followed by a return to
  // waiting.
  EXPECT_EQ(final_state->status, ContinuityStatus::WaitingResources);
  EXPECT_EQ(continuity_resume(home.path(), "b7", 1000).error(), "budget de reprises epuise");
  EXPECT_EQ(entry_names(continuity_dir(home.path())), std::set<std::string>{"b7.json"});
}

TEST(ContinuityLocks, AHolderThatThrewLeavesTheMutexUnavailable) {
  TempDir home;
  put(home.path(), in_status(ContinuityStatus::Building));
  const std::string before = read_text(continuity_state_path(home.path(), "b7"));
  // In a child: the poisoned mutex is process-wide and stays so.
  const int code = in_child([&] {
    // The exception doesn't escape: it comes back as the error text, and the mutex stays unusable
    // from then on.
    auto thrown = continuity_run_locked_for_tests([] { throw std::runtime_error("panne"); });
    if (thrown || thrown.error() != "verrou de continuite indisponible") return 1;
    const std::string poisoned = "verrou de continuite indisponible";
    // Each step returns its own code, so a failure in the parent's check tells which one went
    // wrong.
    if (continuity_cancel(home.path(), "b7", 1000).error() != poisoned) return 2;
    if (continuity_create(home.path(), record("b8")).error() != poisoned) return 3;
    // Relies on b7 still being in building: with no such run the loop would be empty and succeed
    // without touching the mutex.
    if (continuity_mark_interrupted(home.path(), 1000).error() != poisoned) return 4;
    // Reads take no lock.
    if (!continuity_load(home.path(), "b7")) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_text(continuity_state_path(home.path(), "b7")), before);
  EXPECT_FALSE(fs::exists(continuity_state_path(home.path(), "b8")));
  // The mutex comes before the lease, so a refused writer must not have created one.
  EXPECT_FALSE(fs::exists(continuity_dir(home.path()) / ".continuity.lease"));
}

}  // namespace
}  // namespace corvane
