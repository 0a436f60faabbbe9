/*
 * Breaks a valid plan configuration one field at a time and compares the exact refusal text. Where
 * two fields are wrong at once, the message that comes back shows which check runs first. The
 * fixture rebuilds the valid configuration for each test, so changes add up only within one test
 * body.
 */
#include "official_cli/limits/plan_limits.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Only the agent varies; the other fields hold values that pass validation, as the codex case
// below shows, so a refusal points at the agent.
ExecutionProfile profile(std::string agent) {
  ExecutionProfile p;
  p.agent_id = std::move(agent);
  p.provider_id = "openai";
  p.client_id = "codex-cli";
  p.source = "declared";
  return p;
}

class PlanRunLimits : public ::testing::Test {
 protected:
  TempDir project;
  PlanRunConfig config;
  // The durations respect the rules between them: settle_for (5 s) is below turn_timeout (60 s),
  // and max_duration_min is left for the tests to set.
  void SetUp() override {
    config.run_id = "plan-1";
    config.project_path = project.path();
    config.plan.version = "0.2";
    config.plan.mission = "m";
    config.plan.gate = {"pytest"};
    config.plan.allowed_paths = {"src"};
    WorkPlanTask t;
    t.id = "t1";
    t.agent = "codex";
    config.plan.tasks = {t};
    config.policy = execution_policy_default();
    config.total_timeout = 600s;
    config.turn_timeout = 60s;
    config.gate_timeout = 30s;
    config.settle_for = 5s;
    config.poll_interval = 1s;
    config.default_max_turns = 5;
  }
  // Folds success into the text "ok", so one comparison covers both outcomes.
  std::string error() {
    auto r = validate_plan_run_limits(config);
    return r ? std::string("ok") : r.error();
  }
};

TEST_F(PlanRunLimits, ValidRequestPasses) { EXPECT_EQ(error(), "ok"); }

TEST_F(PlanRunLimits, IdentifierComesBeforeTheProject) {
  // Both fields are wrong here; once the identifier is repaired, the folder's message appears.
  config.run_id = "a b";
  config.project_path = project.path() / "missing";
  EXPECT_EQ(error(), "identifiant de plan invalide");
  config.run_id = "ok";
  EXPECT_EQ(error(), "dossier projet introuvable : " + (project.path() / "missing").string());
}

TEST_F(PlanRunLimits, TurnsAndDurations) {
  // The values just outside the range of 1 to 20; 20 itself passes below.
  for (std::uint32_t turns : {0u, 21u}) {
    config.default_max_turns = turns;
    EXPECT_EQ(error(), "default_max_turns doit être compris entre 1 et 20");
  }
  config.default_max_turns = 20;
  EXPECT_EQ(error(), "ok");

  for (std::chrono::nanoseconds bad : {0ns, -1ns}) {
    config.poll_interval = bad;
    EXPECT_EQ(error(), "les durées doivent être strictement positives");
  }
  config.poll_interval = 1ns;
  config.settle_for = config.turn_timeout;
  EXPECT_EQ(error(), "settle_for doit être inférieur au timeout d'un tour");
  // The comparison is strict: equal durations are refused, one nanosecond less is enough.
  config.settle_for = config.turn_timeout - 1ns;
  EXPECT_EQ(error(), "ok");
}

TEST_F(PlanRunLimits, WorkPlanFaultsAndItsDurationLimit) {
  config.plan.version.clear();
  config.plan.mission.clear();
  EXPECT_EQ(error(), "Work Plan invalide : version manquante; mission manquante");
  config.plan.version = "0.2";
  config.plan.mission = "m";

  config.plan.max_duration_min = 10;
  // 600.9 s is cut to 600 whole seconds, which equals 10 minutes and does not exceed it.
  config.total_timeout = 600s + 900ms;
  EXPECT_EQ(error(), "ok");
  config.total_timeout = 601s;
  EXPECT_EQ(error(), "la durée demandée dépasse la limite du Work Plan");
  // Zero lifts the limit, so even a million seconds pass.
  config.plan.max_duration_min = 0;
  config.total_timeout = 1000000s;
  EXPECT_EQ(error(), "ok");
  // Dividing by 59 lands just above the maximum divided by 60, the largest number of minutes that
  // is still multiplied.
  config.plan.max_duration_min = UINT64_MAX / 59;  // the product overflows: passes
  EXPECT_EQ(error(), "ok");
}

TEST_F(PlanRunLimits, ProfilesMustBeValidAndFiledUnderTheirAgent) {
  config.profiles.emplace(" Codex ", profile("codex"));
  EXPECT_EQ(error(), "ok");
  // The profile itself is valid; only the key it is filed under disagrees with its agent_id.
  config.profiles.emplace("grok", profile("codex"));
  EXPECT_EQ(error(), "profil d'exécution associé au mauvais agent");
  config.profiles.erase("grok");
  auto bad = profile("Codex");
  // Keys are stored as given, so "codex" sits beside " Codex " as a separate entry. The capital in
  // agent_id is refused by the profile's own validation, before the key is compared.
  config.profiles.emplace("codex", bad);
  EXPECT_EQ(error(), "identité de profil d'exécution invalide");
}

TEST_F(PlanRunLimits, PolicyComesLast) {
  config.policy.mode_change = "RECOMMEND_ONLY";
  EXPECT_EQ(error(), "politique de changement de mode invalide");
  // The policy is still wrong, yet the turn count is reported because it is checked earlier.
  config.default_max_turns = 0;
  EXPECT_EQ(error(), "default_max_turns doit être compris entre 1 et 20");
}

}  // namespace
}  // namespace corvane
