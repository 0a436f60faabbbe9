/*
 * Checks the plan validator, the task ordering and the plan id rule against exact messages, so the
 * wording of a fault and its place in the list are both under test. Two helpers build a plan that
 * passes validation, and a test then spoils the fields it is about. The validator returns a list
 * of faults, empty for a valid plan; the ordering and the id check return either a value or one
 * error text. The ordering's refusals also turn up in the validator's list, which is why some
 * plans go through both.
 */
#include "workplan/workplan.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The agent is filled in because a blank one is a fault by itself; a test about that overwrites
// it.
WorkPlanTask task(std::string id, std::vector<std::string> deps = {}) {
  WorkPlanTask t;
  t.id = std::move(id);
  t.agent = "codex";
  t.depends_on = std::move(deps);
  return t;
}

// The plan-wide gate covers tasks that bring none of their own. Clearing it makes each such task
// report a missing gate.
WorkPlan plan_with(std::vector<WorkPlanTask> tasks) {
  WorkPlan p;
  p.version = "0.2";
  p.mission = "m";
  p.gate = {"pytest"};
  p.allowed_paths = {"src/"};
  p.tasks = std::move(tasks);
  return p;
}

// For plans that can be ordered; the refusals below are read through error() instead.
std::vector<std::string> order(const WorkPlan& p) { return workplan_order_tasks(p).value(); }

TEST(WorkPlanValidate, EmptyPlanGivesThreeFaultsInOrder) {
  EXPECT_EQ(workplan_validate(WorkPlan{}),
            (std::vector<std::string>{"version manquante", "mission manquante", "aucune tâche"}));
  EXPECT_TRUE(workplan_validate(plan_with({task("a")})).empty());
}

TEST(WorkPlanValidate, AnEmptyTextGivesThreeFaultsInOrder) {
  EXPECT_EQ(workplan_validate(workplan_parse("")),
            (std::vector<std::string>{"version manquante", "mission manquante", "aucune tâche"}));
}

TEST(WorkPlanValidate, TaskIdsMustFitTheStateFileToken) {
  // A longer id would be cut in the plan state and never match its task again.
  const std::string long_id(121, 'a');
  // 120 characters pass and 121 do not. The second copy of the long id adds the duplicate fault
  // without repeating the portability one.
  auto p = plan_with({task(std::string(120, 'a')), task(long_id), task(long_id)});
  EXPECT_EQ(workplan_validate(p),
            (std::vector<std::string>{"id de tâche non portable : " + long_id, "id dupliqué : " + long_id}));
}

TEST(WorkPlanValidate, TaskChecksInTableOrder) {
  // "a" and "A" are different ids: only the second "a" is reported as a duplicate.
  auto p = plan_with({task(""), task("a"), task("a"), task("A"), task("x y")});
  p.gate.clear();
  p.tasks[0].agent = " ";
  p.tasks[1].routing = "Budget";
  p.tasks[1].task_class = "easy";
  // "codex" is already the task's own agent, so one mention here makes it a duplicate, while
  // "grok" is reported once, for its second mention.
  p.tasks[1].fallback_agents = {"codex", "é", "grok", "grok"};
  // One past the limit. Task "A" below sits exactly on 20 and gives no fault.
  p.tasks[1].max_turns = 21;
  p.tasks[1].domaine = "cuisine";
  p.tasks[3].gate = {"rm -rf /"};
  // "./ok/" is accepted, so a leading "./" and a closing slash are fine; the five other paths give
  // one fault each, in this order.
  p.tasks[3].allowed_paths = {"./ok/", "/abs", "..", "a/../b", "C:x", "a\\b"};
  p.tasks[3].max_turns = 20;
  p.tasks[4].target = "bad target";
  const auto faults = workplan_validate(p);
  const std::vector<std::string> expected = {
      "tâche sans id",
      "tâche «  » sans agent responsable",
      "tâche «  » sans commande de vérification (gate)",
      "tâche « a » : routing doit valoir fixed ou budget",
      "tâche « a » : task_class doit valoir simple ou hard",
      "tâche « a » : agent de secours dupliqué « codex »",
      "tâche « a » : agent de secours non portable « é »",
      "tâche « a » : agent de secours dupliqué « grok »",
      "tâche « a » sans commande de vérification (gate)",
      "tâche « a » dépasse la limite de 20 tours",
      "tâche « a » : domaine inconnu « cuisine » (planification, code, revue, redaction, idees, extraction)",
      "id dupliqué : a",
      "tâche « a » sans commande de vérification (gate)",
      "tâche « A » : chemin non portable « /abs »",
      "tâche « A » : chemin non portable « .. »",
      "tâche « A » : chemin non portable « a/../b »",
      "tâche « A » : chemin non portable « C:x »",
      "tâche « A » : chemin non portable « a\\b »",
  };
  ASSERT_GE(faults.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(faults[i], expected[i]) << i;
  // Only the start is compared, as the reason inside the parentheses is not fixed by this test.
  EXPECT_TRUE(faults[expected.size()].starts_with("tâche « A » : gate invalide (")) << faults[expected.size()];
  EXPECT_EQ(faults[expected.size() + 1], "id de tâche non portable : x y");
  // The missing gate (check i) comes before the target's refusal (check n).
  EXPECT_EQ(faults[faults.size() - 2], "tâche « x y » sans commande de vérification (gate)");
  EXPECT_EQ(faults.back(), "tâche « x y » : cible tmux invalide");
}

TEST(WorkPlanValidate, BudgetRoutingNeedsAFallbackAndModelsAreChecked) {
  auto p = plan_with({task("a")});
  p.tasks[0].routing = "budget";
  // "auto" needs a domaine on the task, and this one has none. Both faults are reported: the first
  // does not stop the checks.
  p.tasks[0].modele = "auto";
  const auto faults = workplan_validate(p);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0], "tâche « a » : routing budget sans agent de secours");
  EXPECT_EQ(faults[1], "tâche « a » : modele auto : préciser le domaine de la tâche");
}

TEST(WorkPlanOrder, FirstInFirstOutAndRefusals) {
  // "c" can join the queue only once "a" is out, and by then "b" and "d" are already waiting,
  // hence a, b, d, c.
  EXPECT_EQ(order(plan_with({task("a"), task("b"), task("c", {"a"}), task("d")})),
            (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(order(plan_with({task("a"), task("b", {"a"}), task("c", {"a"}), task("d", {"b", "c"})})),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(order(plan_with({task("p", {"q"}), task("q")})), (std::vector<std::string>{"q", "p"}));
  // A dependency named twice must not leave "b" waiting for a second "a", which would look like a
  // cycle.
  EXPECT_EQ(order(plan_with({task("a"), task("b", {"a", "a"})})), (std::vector<std::string>{"a", "b"}));

  // An unknown id and a cycle in one plan: the unknown id is reported and the cycle is not.
  auto unknown = plan_with({task("x", {"nope"}), task("y", {"z"}), task("z", {"y"})});
  EXPECT_EQ(workplan_order_tasks(unknown).error(), "tâche « x » dépend d'un id inconnu « nope »");
  auto faults = workplan_validate(unknown);
  EXPECT_EQ(faults.back(), "tâche « x » dépend d'un id inconnu « nope »");
  EXPECT_EQ(std::count(faults.begin(), faults.end(), "cycle de dépendances détecté"), 0);

  EXPECT_EQ(workplan_order_tasks(plan_with({task("s", {"s"})})).error(), "cycle de dépendances détecté");
  EXPECT_EQ(workplan_validate(plan_with({task("y", {"z"}), task("z", {"y"})})).back(),
            "cycle de dépendances détecté");
  // A repeated id still ends.
  EXPECT_TRUE(workplan_order_tasks(plan_with({task("a"), task("a")})).has_value());
}

TEST(PlanRunId, Bounds) {
  EXPECT_TRUE(plan_validate_id(std::string(120, 'a')).has_value());
  // Empty, one character too long, a dot, and a letter outside ASCII.
  for (std::string bad : {std::string(), std::string(121, 'a'), std::string("a.b"), std::string("é")}) {
    EXPECT_EQ(plan_validate_id(bad).error(), "identifiant de plan invalide") << bad;
  }
  EXPECT_TRUE(plan_validate_id("Plan_2-b").has_value());
}

}  // namespace
}  // namespace corvane
