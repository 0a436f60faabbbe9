/*
 * Checks the role choice, the plan text and its read-back, and the exclusive file write. The plan
 * tests follow the path a build takes: bound sessions give roles, roles and names give text, and
 * the real parser reads that text before the lists are compared. The file test works in a
 * temporary folder and looks at what is left on disk as well as at the returned errors.
 */
#include "orchestration/build_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Gives the agents the targets "%0", "%1" and so on in argument order. The functions tested here
// look only at the agent names.
BoundSessions bound(std::initializer_list<const char*> agents) {
  BoundSessions b;
  int i = 0;
  for (auto a : agents) b[a] = "%" + std::to_string(i++);
  return b;
}

TEST(BuildPlanRoles, ChoiceAndFallbacksByBoundAgents) {
  struct Case {
    BoundSessions sessions;
    std::string builder, reviewer;
    std::optional<std::string> validator;
    std::vector<std::string> builder_fallbacks;
  };
  // The agents are listed out of preference order on purpose: {kimi, fable, codex, grok} still
  // gives grok, codex and fable as builder, reviewer and validator. An empty reviewer marks a case
  // that must be refused.
  const std::vector<Case> cases = {
      {bound({"grok", "codex"}), "grok", "codex", std::nullopt, {"codex"}},
      {bound({"fable", "codex"}), "codex", "fable", std::nullopt, {"fable"}},
      {bound({"kimi", "fable", "codex", "grok"}), "grok", "codex", "fable", {"codex", "fable", "kimi"}},
      // None of grok, codex, fable: any bound agent builds; kimi reviews.
      {bound({"kimi", "qwen"}), "kimi", "", std::nullopt, {}},
      {bound({"fable", "kimi"}), "fable", "kimi", std::nullopt, {"kimi"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_pick_builder(c.sessions), c.builder);
    EXPECT_EQ(build_fallback_agents(c.sessions, c.builder), c.builder_fallbacks) << c.builder;
    auto roles = build_pick_roles(c.sessions);
    // The builder and its fallbacks were already checked above, as they are defined even when the
    // roles as a whole are refused. The loop then moves on, because a refused result holds no
    // roles to read.
    if (c.reviewer.empty()) {
      ASSERT_FALSE(roles);
      EXPECT_EQ(roles.error(), kBuildNoReviewer);
      continue;
    }
    ASSERT_TRUE(roles) << roles.error();
    EXPECT_EQ(roles->reviewer, c.reviewer);
    EXPECT_EQ(roles->validator, c.validator);
  }
  EXPECT_EQ(build_fallback_agents(bound({"grok", "codex"}), "codex"), std::vector<std::string>{"grok"});
  // A single agent can build but cannot review itself.
  EXPECT_EQ(build_pick_roles(bound({"codex"})).error(), kBuildNoReviewer);
}

TEST(BuildPlanText, SingleLineAndArrays) {
  using namespace std::literals;
  // The sv suffix keeps the text after the embedded NUL, which a plain C string would cut off. The
  // backslash followed by n is two ordinary characters and survives, while the real line break and
  // the NUL become blanks.
  EXPECT_EQ(plan_text_single_line("  Ajoute \"mode sombre\"\r\net  \t garde\\n\0fin"sv),
            "Ajoute 'mode sombre' et garde\\n fin");
  // The bytes C2 A0 are a no-break space in UTF-8, expected to separate words too. The literal is
  // split in two because a c right after \xA0 would be read as part of the hex escape.
  EXPECT_EQ(plan_text_single_line("a\0b\xC2\xA0"
                                  "c"sv),
            "a b c");
  EXPECT_EQ(plan_text_string_array({}), "[]");
  EXPECT_EQ(plan_text_string_array({"src", " python3 \"t.py\"\n-v "}), "[\"src\", \"python3 't.py' -v\"]");
}

TEST(BuildPlanText, TwoTasksWithoutAllowedPathsAndTheMissionOnOneLine) {
  const auto sessions = bound({"grok", "codex"});
  const BuildRoles roles = build_pick_roles(sessions).value();
  const auto names = build_handoff_names(42);
  const std::string text =
      build_plan_text("  Écris \"bonjour\"\ndans {spec}  ", {}, {"python3 check.py"}, roles, names, sessions);
  // Pins the header entries and their order up to the first task.
  EXPECT_TRUE(text.starts_with("version = \"0.2\"\nmission = \"Écris 'bonjour' dans {spec}\"\n"
                               "cloud_tokens_max = 0\nmax_duration_min = 60\nbudget_threshold = 0\n"
                               "allowed_paths = []\ngate = [\"python3 check.py\"]\n"
                               "require_human_approval = [\"write_files\", \"execute_commands\"]\n\n[[tasks]]\n"))
      << text;
  // Two agents leave no validator, so the text must end with the review task. The project allows
  // no paths, which leaves the hand-off as the only path the task may write.
  EXPECT_TRUE(text.ends_with("output = \"CORVANE-REVIEW-42.md\"\ndepends_on = [\"implementation\"]\n"
                             "allowed_paths = [\"CORVANE-REVIEW-42.md\"]\n"
                             "gate = [\"python3 check.py\", \"test -s CORVANE-REVIEW-42.md\"]\nmax_turns = 4\n"))
      << text;
  // The mission's own braces are not placeholders.
  EXPECT_NE(text.find("complètement la mission Écris 'bonjour' dans {spec}. Produis"), std::string::npos);

  const WorkPlan plan = workplan_parse(text);
  // Stops the test on a wrong count, since the lines below index both tasks.
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_TRUE(workplan_validate(plan).empty());
  EXPECT_EQ(plan.tasks[0].allowed_paths, std::vector<std::string>{"CORVANE-IMPLEMENTED-42.md"});
  EXPECT_EQ(plan.tasks[0].fallback_agents, std::vector<std::string>{"codex"});
  EXPECT_EQ(plan.tasks[1].fallback_agents, std::vector<std::string>{"grok"});
  EXPECT_TRUE(build_plan_lists_survive(plan, {}, {"python3 check.py"}, roles, names));
}

TEST(BuildPlanText, ListsThatTheReaderWouldSplitOrDropAreCaught) {
  // Three agents, so that the plan has the validation task the last check depends on.
  const auto sessions = bound({"grok", "codex", "fable"});
  const BuildRoles roles = build_pick_roles(sessions).value();
  const auto names = build_handoff_names(7);
  struct Case {
    std::vector<std::string> paths, gates;
    bool survives;
  };
  // A comma inside a gate or path makes the reader split it, and a blank entry, written as "",
  // does not come back. Either way the lists differ from what was written.
  const std::vector<Case> cases = {
      // A quoted gate comes back with single quotes, which is what was written.
      {{"src", "docs/guide.md"}, {"python3 \"tools/check value.py\"", "./gate.sh"}, true},
      {{"src"}, {"python3 check.py --only a,b"}, false},
      {{"src,lib"}, {"./gate.sh"}, false},
      {{"src", "  "}, {"./gate.sh"}, false},
      {{"src"}, {"./gate.sh", " \n "}, false},
  };
  for (const auto& c : cases) {
    const std::string text = build_plan_text("m", c.paths, c.gates, roles, names, sessions);
    EXPECT_EQ(build_plan_lists_survive(workplan_parse(text), c.paths, c.gates, roles, names), c.survives)
        << text;
  }
  // A plan read back without its validation task is not the one written.
  const std::string text = build_plan_text("m", {"src"}, {"./gate.sh"}, roles, names, sessions);
  // The same text is compared against roles without a validator: three parsed tasks against two
  // expected hand-offs, so the count alone must fail it.
  auto two = roles;
  two.validator.reset();
  EXPECT_FALSE(build_plan_lists_survive(workplan_parse(text), {"src"}, {"./gate.sh"}, two, names));
}

TEST(WriteNewFile, CreatesOnlyWhereNothingIs) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "SPEC.md";
  ASSERT_TRUE(write_new_file(target, "bonjour\n"));
  EXPECT_EQ(read_file(target).value(), "bonjour\n");

  auto again = write_new_file(target, "autre\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "destination de préparation déjà présente");
  EXPECT_EQ(read_file(target).value(), "bonjour\n");

  // Following this link would create the file "nowhere", so the test also checks that it still
  // does not exist.
  const fs::path link = dir.path() / "a" / "dangling";
  fs::create_symlink(dir.path() / "nowhere", link);
  EXPECT_EQ(write_new_file(link, "x").error(), "destination de préparation déjà présente");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_EQ(write_new_file("SPEC.md", "x").error(), "destination sans dossier parent");

  // The parent is a file: the system's text, and nothing left behind.
  auto blocked = write_new_file(target / "x.md", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
  // Covers every write above, refused ones included: no temporary file may remain.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".corvane-preparation-")) << e.path();
}

}  // namespace
}  // namespace corvane
