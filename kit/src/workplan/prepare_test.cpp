/*
 * Checks how a plan run's state is created and taken up again, using real files in a temporary
 * folder. A fixture supplies the project folder and a run configuration; tests change that
 * configuration, the stored file or the folder, then call prepare and compare the state or the
 * exact error text. The cases cover new runs, the project digest, the checks shared by both modes,
 * resuming, interrupted tasks and a state path already in use. Resume tests first need a saved new
 * run, since resuming only loads.
 */
#include <gtest/gtest.h>

#include <functional>

#include "execution_profile/policy.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::read_text;
using corvane::testing::write_text;

// The review task depends on impl, and both ids appear in the state file, where some resume cases
// edit them by hand.
constexpr std::string_view kPlan = R"(version = "0.2"
mission = "Réparer le tri"
allowed_paths = ["src/"]
gate = ["pytest -q"]

[[tasks]]
id = "impl"
role = "implementation"
agent = "codex"
objective = "Corriger le tri"
max_turns = 4

[[tasks]]
id = "review"
role = "reviewer"
agent = "fable"
depends_on = ["impl"]
objective = "Relire"
)";

// The same values written another way: comments, blank lines, spacing, key
// order, and fields outside the digest.
constexpr std::string_view kPlanRewritten = R"(# réécrit à la main
mission="Réparer le tri"
version   =   "0.2"

gate = ["pytest -q"]
allowed_paths = ["src/"]
require_human_approval = ["write_files"]

[[tasks]]
# d'abord l'implémentation
objective = "Corriger le tri"
agent = "codex"
id = "impl"
max_turns = 4
role = "implementation"
modele = "gpt-5"

[[tasks]]
id = "review"
agent = "fable"
role = "reviewer"
objective = "Relire"
depends_on = ["impl"]
effort = "high"
)";

struct Fixture {
  // Must stay the first member: the two paths below are initialised from it, in declaration order.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path project = dir.path() / "work" / "app";

  // Creates the project only. The home folder stays missing, so a test can tell whether a call
  // wrote anything there.
  Fixture() { fs::create_directories(project); }

  // Returns a fresh configuration each time, so a test can change its copy without affecting later
  // calls.
  PlanRunConfig config(std::string_view plan_text = kPlan, bool resume = false) const {
    PlanRunConfig c;
    c.run_id = "r9";
    c.home = home;
    c.project_path = project;
    c.plan = workplan_parse(plan_text);
    c.policy = execution_policy_default();
    c.resume = resume;
    return c;
  }
  // Spelled out by hand instead of asking plan_state_path, so the tests also fix the place and
  // name of the file. It fits run id r9 only.
  fs::path state_file() const { return home / "pilot" / "plans" / "r9.state"; }
};

// Computes the digest from the configuration's current plan, so editing c.plan is enough to make a
// resume see a changed plan.
Result<PlanState> prepare(const PlanRunConfig& c) { return plan_state_prepare(c, workplan_digest(c.plan)); }

TEST(PlanStatePrepare, NewRunIsSavedAtOnceWithEveryTaskPending) {
  Fixture s;
  const auto before = unix_now_secs();
  auto state = prepare(s.config());
  ASSERT_TRUE(state) << state.error();
  // Loading the file back must give the returned state, which shows it was written before prepare
  // came back.
  EXPECT_EQ(plan_state_load(s.state_file()).value(), *state);
  EXPECT_EQ(state->run_id, "r9");
  EXPECT_EQ(state->project, "app");
  // The temporary folder may itself lie behind a link, so the expected digest also starts from the
  // resolved path.
  EXPECT_EQ(state->project_digest, plan_project_digest(fs::canonical(s.project).string()));
  EXPECT_EQ(state->execution_policy_sha256, execution_policy_sha256(execution_policy_default()).value());
  EXPECT_EQ(state->plan_digest, workplan_digest(s.config().plan));
  ASSERT_EQ(state->tasks.size(), 2u);
  EXPECT_EQ(state->tasks[1], plan_task_status_new("review"));
  EXPECT_GE(state->started_at, before);
  // Equal, not just close: both fields come from one clock reading.
  EXPECT_EQ(state->updated_at, state->started_at);
  EXPECT_FALSE(state->completed);

  // The project id names the project when there is one; else the configured
  // folder's last component, trailing slash or not.
  PlanRunConfig named = s.config();
  // Each further new run needs its own id, because r9 is already taken in this home.
  named.run_id = "r10";
  named.project_id = "projet-7";
  EXPECT_EQ(prepare(named).value().project, "projet-7");
  PlanRunConfig slash = s.config();
  slash.run_id = "r11";
  // A path ending in a slash has an empty filename, so the slash must be dropped to arrive at
  // "app".
  slash.project_path = s.project.string() + "/";
  EXPECT_EQ(prepare(slash).value().project, "app");
  PlanRunConfig root = s.config();
  root.run_id = "r12";
  // The root resolves as a folder but has no last component to use as a name, hence the fixed
  // word.
  root.project_path = "/";
  EXPECT_EQ(prepare(root).value().project, "project");
}

TEST(PlanStatePrepare, ProjectDigestIsFnvOverTheCanonicalPath) {
  // FNV-1a 64 computed outside this code base.
  EXPECT_EQ(plan_project_digest(""), "fnv1a64:cbf29ce484222325");
  EXPECT_EQ(plan_project_digest("a"), "fnv1a64:af63dc4c8601ec8c");
  // Bytes without a UTF-8 form count as U+FFFD.
  EXPECT_EQ(plan_project_digest("/p/\xff"), plan_project_digest("/p/\xEF\xBF\xBD"));
  // Rules out the other reading, in which the invalid byte would simply be dropped.
  EXPECT_NE(plan_project_digest("/p/\xff"), plan_project_digest("/p/"));
}

TEST(PlanStatePrepare, CommonChecksComeFirst) {
  Fixture s;
  PlanRunConfig bad_id = s.config();
  // The id becomes part of a file name, so one that climbs out of the folder is refused before the
  // project is even looked at.
  bad_id.run_id = "../r9";
  EXPECT_EQ(prepare(bad_id).error(), "identifiant de plan invalide");

  PlanRunConfig missing = s.config();
  missing.project_path = s.dir.path() / "absent";
  EXPECT_EQ(prepare(missing).error(), "projet cible non résolu : aucun fichier ou dossier de ce type (os error 2)");

  PlanRunConfig policy = s.config();
  policy.policy.schema = "autre";
  auto refused = prepare(policy);
  ASSERT_FALSE(refused);
  // The policy's own error comes through unchanged, without a prefix.
  EXPECT_EQ(refused.error(), execution_policy_sha256(policy.policy).error());
  // None of the three refusals above left a folder behind: the checks run before the first write.
  EXPECT_FALSE(fs::exists(s.home / "pilot"));
}

// Each case starts from a saved new run, changes one thing and resumes.
TEST(PlanStatePrepare, ResumeCases) {
  struct Case {
    std::string name;
    // Runs after the new run was saved, and may edit the stored file, the project folder or the
    // configuration used to resume.
    std::function<void(Fixture&, PlanRunConfig&)> change;
    std::string error;  // empty: resumes
  };
  // Replaces the first match only. A missing pattern fails the test, but the ASSERT leaves just
  // this lambda, so the case goes on.
  auto edit_state = [](Fixture& s, const std::string& from, const std::string& to) {
    std::string text = read_text(s.state_file());
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write_text(s.state_file(), text);
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Fixture&, PlanRunConfig&) {}, ""},
      {"rewritten plan", [](Fixture&, PlanRunConfig& c) { c.plan = workplan_parse(kPlanRewritten); }, ""},
      {"edited objective",
       [](Fixture&, PlanRunConfig& c) { c.plan.tasks[0].objective = "Corriger autrement"; },
       "reprise refusée : le Work Plan a changé"},
      {"reordered plan tasks", [](Fixture&, PlanRunConfig& c) { std::swap(c.plan.tasks[0], c.plan.tasks[1]); },
       "reprise refusée : le Work Plan a changé"},
      {"edited plan and run id inside the file",
       [&](Fixture& s, PlanRunConfig& c) {
         // Two things are wrong at once; the expected error shows that the plan digest is compared
         // before the run id.
         c.plan.tasks[1].max_turns = 2;
         edit_state(s, "run_id=r9", "run_id=r8");
       },
       "reprise refusée : le Work Plan a changé"},
      {"run id inside the file", [&](Fixture& s, PlanRunConfig&) { edit_state(s, "run_id=r9", "run_id=r8"); },
       "reprise refusée : identifiant d'état incohérent"},
      {"project through a symlink",
       [](Fixture& s, PlanRunConfig& c) {
         // The link resolves to the same folder, so the digest is the same although the configured
         // path differs.
         fs::create_directory_symlink(s.project, s.dir.path() / "lien");
         c.project_path = s.dir.path() / "lien";
       },
       ""},
      {"project through a relative path",
       [](Fixture& s, PlanRunConfig& c) {
         c.project_path = fs::relative(s.project / ".." / "app" / ".", fs::current_path());
       },
       ""},
      {"renamed project folder",
       [](Fixture& s, PlanRunConfig& c) {
         // The folder's content is untouched; its new resolved path alone changes the digest.
         fs::rename(s.project, s.project.parent_path() / "app2");
         c.project_path = s.project.parent_path() / "app2";
       },
       "reprise refusée : le projet cible a changé"},
      {"deleted project folder", [](Fixture& s, PlanRunConfig&) { fs::remove_all(s.project); },
       "projet cible non résolu : aucun fichier ou dossier de ce type (os error 2)"},
      {"other policy", [](Fixture&, PlanRunConfig& c) { c.policy.allow_local = false; },
       "reprise refusée : la politique d'exécution a changé"},
      {"empty stored policy",
       [&](Fixture& s, PlanRunConfig&) {
         // Leaves the key with an empty value. Resume then accepts the current policy and fills in
         // its digest instead of refusing.
         edit_state(s, "execution_policy_sha256=" + execution_policy_sha256(execution_policy_default()).value(),
                    "execution_policy_sha256=");
       },
       ""},
      {"task lines reordered by hand",
       [&](Fixture& s, PlanRunConfig&) {
         // Swaps the two ids by way of a third name. Renaming impl straight to review would give
         // two review lines, and the next replacement would hit the first again. The tab makes the
         // pattern match a whole id.
         edit_state(s, "task=impl\t", "task=tmp\t");
         edit_state(s, "task=review\t", "task=impl\t");
         edit_state(s, "task=tmp\t", "task=review\t");
       },
       "reprise refusée : liste des tâches incohérente"},
      {"task line removed by hand",
       [&](Fixture& s, PlanRunConfig&) {
         std::string text = read_text(s.state_file());
         // Erases from the last task to the end of the file, so one stored task faces two in the
         // plan.
         text.erase(text.find("task=review"));
         write_text(s.state_file(), text);
       },
       "reprise refusée : liste des tâches incohérente"},
      {"no state file", [](Fixture& s, PlanRunConfig&) { fs::remove(s.state_file()); },
       "lecture de l'état de plan impossible : aucun fichier ou dossier de ce type (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture s;
    auto created = prepare(s.config());
    ASSERT_TRUE(created) << created.error();
    PlanRunConfig config = s.config(kPlan, true);
    // The change comes before the snapshot below, so the later comparison sees only what the
    // resume itself did to the file.
    c.change(s, config);
    // Empty when the case deleted the file, which also skips the comparison at the end.
    const std::string before = fs::exists(s.state_file()) ? read_text(s.state_file()) : "";
    auto resumed = prepare(config);
    if (c.error.empty()) {
      ASSERT_TRUE(resumed) << resumed.error();
      // Comparing whole states works because no task was running, so no time is rewritten.
      EXPECT_EQ(*resumed, *created);  // the policy digest included, filled when empty
    } else {
      ASSERT_FALSE(resumed);
      EXPECT_EQ(resumed.error(), c.error);
    }
    if (!before.empty()) {
      EXPECT_EQ(read_text(s.state_file()), before);  // never saved here
    }
  }
}

TEST(PlanStatePrepare, RunningTasksComeBackAsInterruptedFailures) {
  Fixture s;
  constexpr std::string_view three = R"(version = "0.2"
mission = "m"
[[tasks]]
id = "a"
[[tasks]]
id = "b"
[[tasks]]
id = "c"
)";
  PlanState stored = prepare(s.config(three)).value();
  // Tasks 0 and 2 are running with a pending one between them, so the test notices a conversion
  // that stops at the first hit or touches a neighbour.
  for (std::size_t i : {0u, 2u}) {
    auto& t = stored.tasks[i];
    t.status = PlanTaskState::Running;
    t.phase = "dispatch";
    t.agent = "codex";
    t.agents_tried = {"grok", "codex"};
    t.attempts = 2;
    t.turns = 3;
    t.writer_quiesced = true;
    // Small fixed times lie far in the past, so a value replaced by the current clock stands out.
    t.started_at = 100;
    t.updated_at = 150;
    t.deadline_at = 9000;
  }
  // Neither the project name nor the completed flag is part of the resume checks; both must come
  // back as stored.
  stored.project = "renamed-by-hand";
  stored.completed = true;
  ASSERT_TRUE(plan_state_save(s.home, stored));

  const auto before = unix_now_secs();
  PlanState resumed = prepare(s.config(three, true)).value();
  for (std::size_t i : {0u, 2u}) {
    // Starts from the stored task, so whatever is not overwritten below must survive: agent,
    // agents tried, attempts, turns, the quiesced flag and the start time.
    PlanTaskStatus expected = stored.tasks[i];
    expected.status = PlanTaskState::Failed;
    expected.reason = "interrupted";
    expected.phase = "interrupted";
    expected.deadline_at.reset();
    ASSERT_TRUE(resumed.tasks[i].finished_at.has_value());
    EXPECT_GE(*resumed.tasks[i].finished_at, before);
    // The exact second can't be known beforehand, so it is taken from the result. Using it for
    // both fields also demands that they are equal.
    expected.finished_at = resumed.tasks[i].finished_at;
    expected.updated_at = resumed.tasks[i].finished_at;
    EXPECT_EQ(resumed.tasks[i], expected);
  }
  EXPECT_EQ(resumed.tasks[1], stored.tasks[1]);
  EXPECT_EQ(resumed.project, "renamed-by-hand");
  EXPECT_TRUE(resumed.completed);
  // Only the interrupted tasks get a new time; the plan's own stays as stored.
  EXPECT_EQ(resumed.updated_at, stored.updated_at);
}

TEST(PlanStatePrepare, AnythingAtTheStatePathRefusesANewRun) {
  const std::string refusal = "un état existe déjà pour r9 ; utilise la reprise ou un nouvel identifiant";
  std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"damaged file", [](const fs::path& p) { write_text(p, "pas un état"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nulle-part", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Fixture s;
    // No run has been prepared in this fixture yet, so the folder has to be made before something
    // can be put in it.
    fs::create_directories(s.state_file().parent_path());
    make(s.state_file());
    auto refused = prepare(s.config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.state_file().parent_path())) ++entries;
    // Still the one planted entry: the refused run left no second file beside it.
    EXPECT_EQ(entries, 1u);
  }
  // A state that exists refuses a second new run too.
  Fixture s;
  ASSERT_TRUE(prepare(s.config()));
  EXPECT_EQ(prepare(s.config()).error(), refusal);
}

}  // namespace
}  // namespace corvane
