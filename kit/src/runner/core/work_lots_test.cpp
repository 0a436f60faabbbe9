/*
 * Pins down how a task and a team become work lots, and how run ids, task keys and message times
 * are derived. The planning tests go through `runner_plan_lots`, checking kinds, agent choice,
 * texts and numbering together, then call the affinity, domain and brief functions directly for
 * edge cases. Brief texts are compared exactly or by fragment; they also feed the plan digest, so
 * rewording one changes receipt names.
 */
#include "runner/core/work_lots.hpp"

#include <gtest/gtest.h>

#include "runner/core/run_ids.hpp"
#include "runner/core/test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::team;

std::vector<std::pair<std::string, LotKind>> agents_and_kinds(const std::vector<WorkAssignment>& plan) {
  std::vector<std::pair<std::string, LotKind>> out;
  for (const auto& a : plan) out.emplace_back(a.agent, a.kind);
  return out;
}

TEST(WorkLots, OneAgentGetsTheWholeMission) {
  const auto plan = runner_plan_lots("écris un jeu", team({"codex"}));
  ASSERT_EQ(plan.size(), 1u);
  const auto& a = plan[0];
  EXPECT_EQ(a.agent, "codex");
  EXPECT_EQ(a.kind, LotKind::Standalone);
  EXPECT_EQ(a.role, "livraison complète");
  EXPECT_EQ(a.scope, "Traite la mission complète de bout en bout.");
  EXPECT_EQ(a.deliverable, "Une réponse complète respectant l'intégralité de la mission.");
  EXPECT_EQ(a.ordinal, 1u);
  EXPECT_EQ(a.total, 1u);
  EXPECT_TRUE(a.solo);
  EXPECT_TRUE(runner_plan_lots("x", {}).empty());
}

// Lots choose in ordinal order, so Foundation takes its best agent before Core sees the pool. With
// "Codex-2" and "qwen" the Foundation scores are 80 and 50, so "Codex-2" leads and "qwen" is left
// for Core. Two agents named "qwen" stay two entries and get one lot each.
TEST(WorkLots, AgentsGoByAffinityThenByteOrder) {
  using P = std::pair<std::string, LotKind>;
  struct Case {
    std::vector<std::string> team;
    std::vector<P> expected;
  };
  const Case cases[] = {
      {team({"codex", "fable"}), {P{"fable", LotKind::Foundation}, P{"codex", LotKind::Core}}},
      {team({"grok", "codex", "fable"}),
       {P{"fable", LotKind::Foundation}, P{"grok", LotKind::Core}, P{"codex", LotKind::Verification}}},
      {team({"Codex-2", "qwen"}), {P{"Codex-2", LotKind::Foundation}, P{"qwen", LotKind::Core}}},
      {team({"mistral", "cuda"}), {P{"cuda", LotKind::Foundation}, P{"mistral", LotKind::Core}}},
      {team({"qwen", "qwen"}), {P{"qwen", LotKind::Foundation}, P{"qwen", LotKind::Core}}},
  };
  for (const auto& c : cases) {
    const auto plan = runner_plan_lots("une tâche", c.team);
    EXPECT_EQ(agents_and_kinds(plan), c.expected) << c.team[0];
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].ordinal, i + 1);
      EXPECT_EQ(plan[i].total, c.team.size());
      EXPECT_FALSE(plan[i].solo);
    }
  }
  EXPECT_EQ(runner_lot_affinity(LotKind::Foundation, "Codex-2"), 80);
  EXPECT_EQ(runner_lot_affinity(LotKind::Foundation, "qwen"), 50);
  // A family matches despite capitals or a dash suffix, but not with extra letters: "Codex-2"
  // scores 80 above, "codexx" drops to 1.
  EXPECT_EQ(runner_lot_affinity(LotKind::Core, "codexx"), 1);
  EXPECT_EQ(runner_lot_affinity(LotKind::Standalone, "codex"), 1);
  EXPECT_EQ(runner_lot_affinity(LotKind::Foundation, "phi"), 40);
}

TEST(WorkLots, GameTaskBriefsAndLabel) {
  const auto plan = runner_plan_lots("Écris un brick-breaker jeu en HTML", team({"codex", "fable"}));
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].agent, "fable");
  EXPECT_TRUE(plan[0].scope.starts_with("Produis le socle minimal complet et jouable"));
  EXPECT_EQ(plan[1].role, "cœur fonctionnel");
  EXPECT_EQ(runner_lot_label(plan[1]), "lot 2/2 · cœur fonctionnel");
}

// Matching ignores word boundaries: "enjeux" is Game through the "jeu" inside it, and "rapide" is
// Software through "api". Lowering touches ASCII letters only, so "KARATÉ" becomes "karatÉ",
// misses the accented word and falls through to General.
TEST(WorkLots, DomainDetection) {
  struct Case {
    const char* task;
    TaskDomain domain;
  };
  const Case cases[] = {
      {"Quels sont les enjeux ?", TaskDomain::Game},
      {"une réponse rapide", TaskDomain::Software},
      {"Documente l'API", TaskDomain::Software},
      {"un combat de Karaté", TaskDomain::Game},
      {"un combat de KARATÉ", TaskDomain::General},
      {"un poème", TaskDomain::General},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_task_domain(c.task), c.domain) << c.task;
}

TEST(WorkLots, NineAgentsEndWithTwoSpecialists) {
  const auto plan = runner_plan_lots("poème", team({"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}));
  ASSERT_EQ(plan.size(), 9u);
  const LotKind named[] = {LotKind::Foundation, LotKind::Core,   LotKind::Experience, LotKind::Verification,
                           LotKind::Resilience, LotKind::Safety, LotKind::Operability};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(plan[i].kind, named[i]);
  EXPECT_EQ(plan[7].role, "spécialité complémentaire 8");
  EXPECT_EQ(plan[8].role, "spécialité complémentaire 9");
  // A specialist's text names the lots before its own, so ordinal 8 gives "1 à 7". The blank
  // ending the needle keeps "1 à 70" from matching.
  EXPECT_NE(plan[7].scope.find("non couvert par les lots 1 à 7 "), std::string::npos);
  EXPECT_NE(plan[8].scope.find("non couvert par les lots 1 à 8 "), std::string::npos);
  // Every agent scores 1 everywhere: the pool's byte order decides.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(plan[i].agent, "a" + std::to_string(i + 1));
  // Ordinal 0 must give 0 here, not an unsigned wrap to 18446744073709551615.
  EXPECT_NE(runner_lot_brief(TaskDomain::General, LotKind::Specialist, 0).instruction.find("lots 1 à 0 "),
            std::string::npos);
}

TEST(RunIds, RunIdsTaskKeysAndMessageTimes) {
  const auto a = runner_run_id("même tâche"), b = runner_run_id("même tâche");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("m") && b.starts_with("m"));
  EXPECT_EQ(runner_run_id_at("t", 7), runner_run_id_at("t", 7));
  EXPECT_EQ(runner_task_key(""), "cbf29ce484222325");
  EXPECT_EQ(runner_task_key("a"), "af63dc4c8601ec8c");
  // Task keys hash the text as given; unlike the plan digest, they do not trim it.
  EXPECT_NE(runner_task_key(" a"), runner_task_key("a"));

  struct Case {
    const char* path;
    std::uint64_t ns;
  };
  // The time is the number between the dash and ".md", or the whole stem when there is no dash. A
  // leading plus is accepted. Another extension, no digits, a trailing letter or a value above
  // 18446744073709551615 gives 0, so 0 means no usable time.
  const Case cases[] = {
      {"/bus/chef/inbox/codex-1734000000123456789.md", 1734000000123456789ULL},
      {"/bus/chef/inbox/codex-1734000000123456789.txt", 0},
      {"/bus/chef/inbox/codex-.md", 0},
      {"/bus/chef/inbox/codex-+42.md", 42},
      {"/bus/chef/inbox/42.md", 42},
      {"/bus/chef/inbox/codex-99999999999999999999.md", 0},
      {"/bus/chef/inbox/codex-12a.md", 0},
      {"/", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(runner_message_time_ns(c.path), c.ns) << c.path;
}

}  // namespace
}  // namespace corvane
