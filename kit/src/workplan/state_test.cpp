/*
 * Pins the plan digest, the text of a state file, and how such files are saved, loaded and listed.
 * The digest cases parse one fixture plan, edit copies of it and compare hashes. The file cases
 * start from a shared sample state or from raw text, then compare whole files, whole states or
 * exact error texts. Tests that touch the disk work in a temporary home of their own. The expected
 * texts are the stored format itself, so changing one means that states already on disk may no
 * longer load or resume.
 */
#include "workplan/state.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::entry_names;
using corvane::testing::read_text;
using corvane::testing::write_text;

// The expected digest below comes from this text once parsed, so editing a hashed value here needs
// a new constant. The second task has no objective and no max_turns, which later edits rely on.
constexpr std::string_view kFixture = R"(version = "0.2"
mission = "Réparer le tri"
cloud_tokens_max = 5000
allowed_paths = ["src/", "tests/"]
gate = ["pytest -q"]
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "impl"
role = "implementation"
agent = "codex"
fallback_agents = ["grok"]
routing = "budget"
objective = "Corriger"
max_turns = 4
require_agent_run = true
modele = "gpt-5"

[[tasks]]
id = "review"
role = "reviewer"
agent = "fable"
target = "cv:0.1"
depends_on = ["impl"]
gate = ["ruff check"]
domaine = "revue"
)";

// Holds one untouched task and one with every field set, so a save covers empty columns as well as
// full ones. The counters (2, 5, 3) and the four time stamps all differ, so swapped columns would
// show.
PlanState sample_state(std::string run_id = "plan-1") {
  PlanState s;
  s.run_id = std::move(run_id);
  s.plan_digest = "fnv1a64:0123456789abcdef";
  s.project = "demo";
  s.project_digest = "fnv1a64:fedcba9876543210";
  s.execution_policy_sha256 = std::string(64, 'a');
  s.started_at = 1700000000;
  s.updated_at = 1700000100;
  s.tasks.push_back(plan_task_status_new("impl"));
  PlanTaskStatus done;
  done.task_id = "review";
  done.agent = "fable";
  done.status = PlanTaskState::Succeeded;
  done.reason = "green";
  done.attempts = 2;
  done.turns = 5;
  done.gate_runs = 3;
  done.agents_tried = {"codex", "fable"};
  done.vendor = "anthropic:claude-code:fable:opus:default";
  done.writer_quiesced = true;
  done.phase = "succeeded";
  done.started_at = 1700000010;
  done.updated_at = 1700000090;
  done.deadline_at = 1700003600;
  done.finished_at = 1700000095;
  s.tasks.push_back(done);
  return s;
}

TEST(WorkPlanDigest, MatchesAnIndependentComputationAndCoversRunFields) {
  const WorkPlan plan = workplan_parse(kFixture);
  // Computed outside this code base over the same item stream.
  EXPECT_EQ(workplan_digest(plan), "fnv1a64:b736960232d1e8b4");

  auto changed = [&](auto edit) {
    WorkPlan p = plan;
    edit(p);
    return workplan_digest(p) != workplan_digest(plan);
  };
  EXPECT_FALSE(changed([](WorkPlan& p) { p.tasks[0].modele = "auto"; }));
  EXPECT_FALSE(changed([](WorkPlan& p) { p.tasks[0].effort = "high"; }));
  EXPECT_FALSE(changed([](WorkPlan& p) { p.tasks[1].domaine = "code"; }));
  EXPECT_FALSE(changed([](WorkPlan& p) { p.require_human_approval.clear(); }));
  EXPECT_FALSE(changed([](WorkPlan& p) { p.tasks[1].objective = ""; }));  // absent and empty alike
  // Lists carry no length.
  EXPECT_FALSE(changed([](WorkPlan& p) {
    // Moves "tests/" from the end of one list to the head of the next: both plans read src/,
    // tests/, pytest -q in that order, and the digests agree.
    p.allowed_paths.pop_back();
    p.gate.insert(p.gate.begin(), "tests/");
  }));
  // The task had 0, the run's default, so writing 3 changes the digest even for a run whose
  // default is already 3.
  EXPECT_TRUE(changed([](WorkPlan& p) { p.tasks[1].max_turns = 3; }));
  // Position in the file counts even where execution order stays the same: review depends on impl,
  // so impl runs first in both plans.
  EXPECT_TRUE(changed([](WorkPlan& p) { std::swap(p.tasks[0], p.tasks[1]); }));
  EXPECT_TRUE(changed([](WorkPlan& p) { p.tasks[1].require_agent_run = true; }));
}

TEST(PlanStateFile, SaveWritesTheFileLayoutAndReadsBackEqual) {
  TempDir home;
  const PlanState state = sample_state();
  auto path = plan_state_save(home.path(), state);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, home.path() / "pilot" / "plans" / "plan-1.state");
  // A task line has 15 columns. Absent time stamps are written as 0 and empty texts as nothing
  // between two tabs, so later columns keep their position. Tried agents are joined with ':',
  // while the vendor's own colons stay part of one value.
  EXPECT_EQ(read_text(*path),
            "schema=corvane-plan-state-v4\n"
            "run_id=plan-1\n"
            "plan_digest=fnv1a64:0123456789abcdef\n"
            "project=demo\n"
            "project_digest=fnv1a64:fedcba9876543210\n"
            "execution_policy_sha256=" + std::string(64, 'a') + "\n"
            "started_at=1700000000\n"
            "updated_at=1700000100\n"
            "completed=false\n"
            "task=impl\t\tpending\t\t0\t0\t0\t\t\tfalse\tpending\t0\t0\t0\t0\n"
            "task=review\tfable\tsucceeded\tgreen\t2\t5\t3\tcodex:fable\tanthropic:claude-code:fable:opus:default"
            "\ttrue\tsucceeded\t1700000010\t1700000090\t1700003600\t1700000095\n");
  auto back = plan_state_load(*path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, state);
}

TEST(PlanStateFile, TokenFormOfTextValues) {
  EXPECT_EQ(sanitize_state_token("boundary : a, b"), "boundary:ab");
  EXPECT_EQ(sanitize_state_token("Délai dépassé\tpour l'agent"), "Dlaidpasspourlagent");
  EXPECT_EQ(sanitize_state_token(std::string(130, 'x') + "é"), std::string(120, 'x'));
  // Dropped characters do not use up the limit: 120 y remain, where cutting to 120 bytes before
  // filtering would leave 118, as é takes two.
  EXPECT_EQ(sanitize_state_token("é" + std::string(120, 'y')), std::string(120, 'y'));

  PlanState s = sample_state();
  s.tasks[1].reason = "boundary : a, b";
  // Each agent name is cleaned by itself and the separator survives: "co dex" comes back as codex,
  // still apart from fable.
  s.tasks[1].agents_tried = {"co dex", "fable"};
  const auto back = plan_state_from_text(plan_state_to_text(s)).value();
  EXPECT_EQ(back.tasks[1].reason, "boundary:ab");
  EXPECT_EQ(back.tasks[1].agents_tried, (std::vector<std::string>{"codex", "fable"}));
}

TEST(PlanStateFile, OlderAndShorterFilesRead) {
  // The execution policy line is absent and reads as empty. An explicit plus sign is accepted,
  // while TRUE in capitals counts as not completed.
  const std::string header =
      "schema=corvane-plan-state-v3\nrun_id=r\nplan_digest=d\nproject=p\nproject_digest=q\n"
      "started_at=+12\nupdated_at=13\ncompleted=TRUE\n";
  // Task a stops after the seventh column and ends in CRLF, b has all 15 with several left empty,
  // and c stops at an empty eighth.
  auto s = plan_state_from_text(header +
                                "task=a\tcodex\trunning\t\t1\t2\t3\r\n"
                                "task=b\t\tfailed\tmax_turns\t1\t0\t0\tcodex::grok\t\t\t\t0\t+12\t0\t0\n"
                                "task=c\t\tsucceeded\t\t0\t0\t0\t\n"
                                "note=ignored\n");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->execution_policy_sha256, "");
  EXPECT_EQ(s->started_at, 12u);
  EXPECT_FALSE(s->completed);
  ASSERT_EQ(s->tasks.size(), 3u);
  const auto& a = s->tasks[0];
  // Without a phase column the phase follows from the status, and a running task counts as
  // interrupted. The present but empty phase of b is filled the same way.
  EXPECT_EQ(a.phase, "interrupted");
  EXPECT_TRUE(a.agents_tried.empty());
  EXPECT_EQ(a.vendor, "");
  EXPECT_FALSE(a.writer_quiesced);
  EXPECT_EQ(a.started_at, std::nullopt);
  EXPECT_EQ(a.turns, 2u);
  EXPECT_EQ(s->tasks[1].agents_tried, (std::vector<std::string>{"codex", "grok"}));
  EXPECT_EQ(s->tasks[1].phase, "failed");
  EXPECT_EQ(s->tasks[1].updated_at, 12u);
  // A stamp of 0 means never set, so it reads as absent, just like a missing column.
  EXPECT_EQ(s->tasks[1].started_at, std::nullopt);
  EXPECT_TRUE(s->tasks[2].agents_tried.empty());
  EXPECT_EQ(s->tasks[2].phase, "succeeded");

  // v3 and v4 read alike.
  auto v4 = header;
  v4.replace(v4.find("v3"), 2, "v4");
  EXPECT_EQ(plan_state_from_text(v4 + "task=a\tcodex\trunning\t\t1\t2\t3\n").value(),
            plan_state_from_text(header + "task=a\tcodex\trunning\t\t1\t2\t3\n").value());
}

TEST(PlanStateFile, LoadErrorsAreExactAndComeInOrder) {
  const std::string head = "schema=corvane-plan-state-v4\nstarted_at=1\nupdated_at=2\n";
  const std::string ok_task = "task=a\t\tpending\t\t0\t0\t0";
  // Columns in the messages count from 0, so started_at, the twelfth, is column 11. Between 7 and
  // 15 columns are accepted: the fourth case has 6, the fifth 16. A missing stamp is fine but an
  // empty one is refused. The overflow cases sit one past the limit: 2^64 for a stamp, 2^32 for a
  // counter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "schéma d'état de plan inconnu"},
      {"schema=corvane-plan-state-v5\nstarted_at=1\nupdated_at=2\n", "schéma d'état de plan inconnu"},
      {"schema= corvane-plan-state-v4\nstarted_at=1\nupdated_at=2\n", "schéma d'état de plan inconnu"},
      {head + "task=a\t\tpending\t\t0\t0\n", "ligne de tâche d'état invalide"},
      {head + ok_task + "\t\t\tfalse\t\t0\t0\t0\t0\t9\n", "ligne de tâche d'état invalide"},
      {head + ok_task + "\t\t\tfalse\t\t-1\n", "timestamp de tâche invalide à la colonne 11"},
      {head + ok_task + "\t\t\tfalse\t\t0\t\n", "timestamp de tâche invalide à la colonne 12"},
      {head + ok_task + "\t\t\tfalse\t\t0\t0\t1.5\n", "timestamp de tâche invalide à la colonne 13"},
      {head + ok_task + "\t\t\tfalse\t\t0\t0\t0\t18446744073709551616\n",
       "timestamp de tâche invalide à la colonne 14"},
      // The time stamps are checked before the status, the status before the counters.
      {head + "task=a\t\tdone\t\tx\t0\t0\t\t\tfalse\t\tx\n", "timestamp de tâche invalide à la colonne 11"},
      {head + "task=a\t\tdone\t\tx\t0\t0\n", "statut de tâche inconnu"},
      {head + "task=a\t\tPending\t\t0\t0\t0\n", "statut de tâche inconnu"},
      {head + "task=a\t\tpending\t\t\t0\t0\n", "attempts invalides"},
      {head + "task=a\t\tpending\t\t0\t4294967296\t0\n", "turns invalides"},
      {head + "task=a\t\tpending\t\t0\t0\t 1\n", "gate_runs invalides"},
      // Task lines come before the header numbers.
      {"schema=corvane-plan-state-v4\n" + ok_task + "\t\t\tfalse\t\tz\n",
       "timestamp de tâche invalide à la colonne 11"},
      {"schema=corvane-plan-state-v4\nupdated_at=2\n", "started_at invalide"},
      {"schema=corvane-plan-state-v4\nstarted_at=1\nupdated_at=\n", "updated_at invalide"},
  };
  for (const auto& [text, error] : cases) {
    auto s = plan_state_from_text(text);
    ASSERT_FALSE(s.has_value()) << text;
    EXPECT_EQ(s.error(), error) << text;
  }
}

TEST(PlanStateFile, SavesReplaceWholeAndAFailedRenameKeepsWhatWasThere) {
  TempDir home;
  PlanState s = sample_state();
  ASSERT_TRUE(plan_state_save(home.path(), s).has_value());
  s.updated_at += 5;
  s.tasks[0].status = PlanTaskState::Running;
  const auto path = plan_state_save(home.path(), s).value();
  // A leftover temporary file would show up here as a second name.
  EXPECT_EQ(entry_names(path.parent_path()), std::set<std::string>{"plan-1.state"});
  EXPECT_EQ(plan_state_load(path).value(), s);

  // A folder where the file goes: the save fails and leaves it as it was.
  const fs::path blocked = home.path() / "pilot" / "plans" / "blocked.state";
  // A file cannot be renamed over a folder, which makes the save fail without changing
  // permissions. The file inside shows afterwards that the folder was not emptied.
  fs::create_directories(blocked);
  write_text(blocked / "inside", "x");
  auto failed = plan_state_save(home.path(), sample_state("blocked"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(read_text(blocked / "inside"), "x");
  // The failed save must remove its temporary file too.
  EXPECT_EQ(entry_names(path.parent_path()), (std::set<std::string>{"blocked.state", "plan-1.state"}));

  EXPECT_EQ(plan_state_save(home.path(), sample_state("bad/id")).error(), "identifiant de plan invalide");
  EXPECT_EQ(plan_stop_path(home.path(), "plan-1").value(), home.path() / "pilot" / "plans" / "plan-1.stop");
  // Run ids allow no dot, although task ids do.
  EXPECT_EQ(plan_stop_path(home.path(), "a.b").error(), "identifiant de plan invalide");
  EXPECT_FALSE(plan_state_load(home.path() / "missing.state").has_value());
}

TEST(PlanStateFile, ListingNewestFirstSkippingOtherFiles) {
  TempDir home;
  EXPECT_TRUE(plan_state_list_files(home.path(), 10).empty());  // no folder yet
  for (int i = 0; i < 10; ++i) {
    PlanState s = sample_state("run-" + std::to_string(i));
    // As 7 and 10 share no factor, the stamps are 1000 to 1009, each once but not in name order:
    // run-7 gets 49 % 10 = 9, the newest.
    s.updated_at = 1000 + static_cast<std::uint64_t>((i * 7) % 10);
    ASSERT_TRUE(plan_state_save(home.path(), s).has_value());
  }
  const fs::path dir = home.path() / "pilot" / "plans";
  const std::string valid = read_text(dir / "run-3.state");
  write_text(dir / "damaged.state", "schema=corvane-plan-state-v4\nstarted_at=x\n");
  // This file and the next two hold a readable state, so only their names can keep them out;
  // reading one would push the count below past ten.
  write_text(dir / "run-3.state.bak", valid);
  write_text(dir / "run-3.stop", valid);
  write_text(dir / ".run-3.state.1.2.tmp", valid);
  // Has the right extension but is a folder, so it must be skipped without ending the listing.
  fs::create_directories(dir / "folder.state");

  const auto all = plan_state_list_files(home.path(), 100);
  ASSERT_EQ(all.size(), 10u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].updated_at, 1009 - i);
  const auto top = plan_state_list_files(home.path(), 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].run_id, "run-7");
  EXPECT_TRUE(plan_state_list_files(home.path(), 0).empty());
}

}  // namespace
}  // namespace corvane
