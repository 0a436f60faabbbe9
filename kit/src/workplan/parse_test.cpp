/*
 * Pins down how the plan parser treats odd input as well as ordinary plans. The first test runs a
 * table of small texts, each parsed afresh and handed to its own check, so a case shows one line
 * rule or value reader with its exact result. The second parses a fuller plan, compares its fields
 * and passes the result on to the task ordering.
 */
#include <functional>

#include <gtest/gtest.h>

#include "workplan/workplan.hpp"

namespace corvane {
namespace {

using Strings = std::vector<std::string>;

struct ParseCase {
  std::string name;
  std::string text;
  // Returns void because the ASSERT macros leave the function they stand in with a plain return; a
  // failed one ends only this check, and the next case still runs.
  std::function<void(const WorkPlan&)> check;
};

TEST(WorkPlanParse, LineRulesAndValueReaders) {
  const std::vector<ParseCase> cases = {
      {"a quoted mission keeps its closing quote and the comment behind it",
       "version = \"0.2\"\nmission = \"Livrer la page\" # à relire\n",
       [](const WorkPlan& p) {
         EXPECT_EQ(p.version, "0.2");
         // The value starts with a quote but ends in a letter, so only the opening quote is
         // stripped. A # after a value does not start a comment.
         EXPECT_EQ(p.mission, "Livrer la page\" # à relire");
       }},
      {"CR-only line ends make one line split at its first =",
       "version = 0.2\rmission = m\r[[tasks]]\rid = a\r",
       [](const WorkPlan& p) {
         // Without an LF the whole text is one line. Its last CR goes with the trimming, the inner
         // ones stay in the value.
         EXPECT_EQ(p.version, "0.2\rmission = m\r[[tasks]]\rid = a");
         EXPECT_EQ(p.mission, "");
         EXPECT_TRUE(p.tasks.empty());
       }},
      {"CRLF line ends are ordinary line breaks",
       "version = 0.2\r\nmission = m\r\n[[tasks]]\r\nid = a\r\n",
       [](const WorkPlan& p) {
         EXPECT_EQ(p.version, "0.2");
         ASSERT_EQ(p.tasks.size(), 1u);
         EXPECT_EQ(p.tasks[0].id, "a");
       }},
      {"a leading byte-order mark is not white space: the first key is unknown",
       "\xEF\xBB\xBFversion = 0.2\nmission = m\n",
       [](const WorkPlan& p) {
         // The key is compared with the three mark bytes still in front, so it matches no name;
         // the second line is not affected.
         EXPECT_EQ(p.version, "");
         EXPECT_EQ(p.mission, "m");
       }},
      {"require_agent_run only counts inside a table, exactly true",
       "require_agent_run = true\n[[tasks]]\nid = a\n[[tasks]]\nid = b\nrequire_agent_run = \"true\"\n"
       "[[tasks]]\nid = c\nrequire_agent_run = True\n",
       [](const WorkPlan& p) {
         ASSERT_EQ(p.tasks.size(), 3u);
         // The line above the first table went to the plan, which has no such key, so this task
         // keeps its default.
         EXPECT_FALSE(p.tasks[0].require_agent_run);
         EXPECT_TRUE(p.tasks[1].require_agent_run);
         EXPECT_FALSE(p.tasks[2].require_agent_run);
       }},
      {"a second gate line in one task replaces the first list",
       "gate = [\"make\"]\n[[tasks]]\nid = a\ngate = [\"pytest\", \"ruff check\"]\ngate = [\"cargo test\"]\n",
       [](const WorkPlan& p) {
         // The task's gate lines do not touch the plan's own list.
         EXPECT_EQ(p.gate, Strings{"make"});
         EXPECT_EQ(p.tasks.at(0).gate, Strings{"cargo test"});
       }},
      {"max_turns out of 32 bits, negative or commented is 0",
       "[[tasks]]\nmax_turns = -1\n[[tasks]]\nmax_turns = 4294967296\n[[tasks]]\nmax_turns = 4294967295\n"
       "[[tasks]]\nmax_turns = 5 # cinq\n[[tasks]]\nmax_turns = \"+7\"\n",
       [](const WorkPlan& p) {
         ASSERT_EQ(p.tasks.size(), 5u);
         EXPECT_EQ(p.tasks[0].max_turns, 0u);
         // 4294967296 is 2^32, one more than 32 bits can hold; the next case is the largest value
         // that fits.
         EXPECT_EQ(p.tasks[1].max_turns, 0u);
         EXPECT_EQ(p.tasks[2].max_turns, 4294967295u);
         EXPECT_EQ(p.tasks[3].max_turns, 0u);
         EXPECT_EQ(p.tasks[4].max_turns, 7u);
       }},
      {"a comma inside quotes still splits a list",
       "[[tasks]]\ngate = [\"grep -q 'a,b' notes.txt\", make]\nallowed_paths = []\ndepends_on = , x ,,\n",
       [](const WorkPlan& p) {
         // The split leaves `"grep -q 'a` and `b' notes.txt"`, and each half then loses its one
         // double quote. The outer parentheses keep the macro from reading the list's commas as
         // argument separators.
         EXPECT_EQ(p.tasks.at(0).gate, (Strings{"grep -q 'a", "b' notes.txt", "make"}));
         EXPECT_TRUE(p.tasks[0].allowed_paths.empty());
         EXPECT_EQ(p.tasks[0].depends_on, Strings{"x"});
       }},
      {"numbers: quotes allowed, separators and signs give 0",
       "cloud_tokens_max = \"1000\"\nmax_duration_min = 1_000\nbudget_threshold = 1 000\n",
       [](const WorkPlan& p) {
         EXPECT_EQ(p.cloud_tokens_max, 1000u);
         EXPECT_EQ(p.max_duration_min, 0u);
         EXPECT_EQ(p.budget_threshold, 0u);
       }},
      {"keys by context: plan keys after the first table are skipped unless they are task keys",
       "Version = 1\nid = early\n[[tasks]]\nid = a\nmission = late\nallowed_paths = src/, docs/\n",
       [](const WorkPlan& p) {
         // Key names are case-sensitive, so `Version` is unknown.
         EXPECT_EQ(p.version, "");
         EXPECT_EQ(p.mission, "");
         // The allowed_paths line comes after the header and therefore belongs to the task, not
         // the plan.
         EXPECT_TRUE(p.allowed_paths.empty());
         ASSERT_EQ(p.tasks.size(), 1u);
         EXPECT_EQ(p.tasks[0].id, "a");
         EXPECT_EQ(p.tasks[0].allowed_paths, (Strings{"src/", "docs/"}));
       }},
      {"only an exact [[tasks]] opens a table",
       "[[tasks]]\nid = a\n[task]\n[[ tasks ]]\n[[tasks]] # deux\n  [[tasks]]  \nid = b\n",
       [](const WorkPlan& p) {
         // `[task]`, `[[ tasks ]]` and the header with a comment hold no = and are skipped as
         // unknown lines. The indented header matches once trimmed, so two tables remain.
         ASSERT_EQ(p.tasks.size(), 2u);
         EXPECT_EQ(p.tasks[0].id, "a");
         EXPECT_EQ(p.tasks[1].id, "b");
       }},
      {"texts: outer quotes only, inner blanks, quotes and further = stay",
       "[[tasks]]\nrole = \"\" x\"\"\nagent = \" codex\"\nobjective = a = 'b' \\n\ntarget = \"%1\"\ntarget = \"\"\n"
       "output = \"o\"\noutput = \"p\"\n# id = commented\nid = #1\n",
       [](const WorkPlan& p) {
         const auto& t = p.tasks.at(0);
         // Trimming comes before the quotes are removed, so the blank inside them survives.
         EXPECT_EQ(t.role, " x");
         EXPECT_EQ(t.agent, " codex");
         EXPECT_EQ(t.objective, "a = 'b' \\n");
         // The second target line is empty and takes back the first.
         EXPECT_EQ(t.target, std::nullopt);
         EXPECT_EQ(t.output, "p");
         // A # marks a comment only as the first character of the line; here it is part of the
         // value.
         EXPECT_EQ(t.id, "#1");
       }},
      {"a table with no key is one task at its defaults; no table, no task",
       "version = 1\n[[tasks]]\n",
       [](const WorkPlan& p) {
         ASSERT_EQ(p.tasks.size(), 1u);
         EXPECT_EQ(p.tasks[0].id, "");
         EXPECT_EQ(p.tasks[0].objective, std::nullopt);
         EXPECT_TRUE(workplan_parse("version = 1\nmission = m").tasks.empty());
       }},
      {"Unicode white space around keys and values is trimmed",
       "\u00a0version\u2003=\u3000\"0.2\"\u00a0\n\tmission =\tm\u0085\n",
       [](const WorkPlan& p) {
         // The blanks here are U+00A0, U+2003, U+3000 and U+0085 next to plain tabs, so trimming
         // bytes up to the ASCII space would not be enough.
         EXPECT_EQ(p.version, "0.2");
         EXPECT_EQ(p.mission, "m");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(workplan_parse(c.text));
  }
}

// The review task stands first in the text but depends on impl: parsing must keep the written
// order, and only the ordering call at the end may turn it round.
TEST(WorkPlanParse, TasksKeepFileOrderAndEveryField) {
  const auto p = workplan_parse(R"(version = "0.2"
mission = "m"
require_human_approval = ["write_files", "execute_commands"]

[[tasks]]
id = "review"
depends_on = ["impl"]
agent = "fable"
fallback_agents = ["codex", "grok"]
routing = "budget"
task_class = "hard"
domaine = "revue"
modele = "auto"
effort = "high"
input = "diff"

[[tasks]]
id = "impl"
agent = "codex"
)");
  ASSERT_EQ(p.tasks.size(), 2u);
  EXPECT_EQ(p.require_human_approval, (Strings{"write_files", "execute_commands"}));
  const auto& r = p.tasks[0];
  EXPECT_EQ(r.id, "review");
  EXPECT_EQ(r.depends_on, Strings{"impl"});
  EXPECT_EQ(r.fallback_agents, (Strings{"codex", "grok"}));
  EXPECT_EQ(r.routing, "budget");
  EXPECT_EQ(r.task_class, "hard");
  EXPECT_EQ(r.domaine, "revue");
  EXPECT_EQ(r.modele, "auto");
  EXPECT_EQ(r.effort, "high");
  EXPECT_EQ(r.input, "diff");
  EXPECT_EQ(p.tasks[1].id, "impl");
  EXPECT_EQ(workplan_order_tasks(p).value(), (Strings{"impl", "review"}));
}

}  // namespace
}  // namespace corvane
