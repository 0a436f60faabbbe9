/*
 * Checks the history readers and the estimates built on them, from single number fields up to
 * whole run folders. The plain tests feed text or hand-made rows straight to the functions, while
 * the ShadowHome tests write journals and budgets into a temporary home and go through the
 * disc-reading entry points. Expected figures are worked out from the rows each test writes, so
 * changing a row usually changes the expectations of several cases.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "budget/budget.hpp"
#include "runner/core/run_ids.hpp"
#include "shadow/estimate.hpp"
#include "shadow/history.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_text;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Absent, a number, or NaN (compared as "is NaN").
void expect_number(std::optional<double> got, std::optional<double> want, std::string_view input) {
  // The ASSERT leaves only this helper, not the calling test, and keeps *got below from reading an
  // empty optional. The input is printed because many cases share these lines.
  ASSERT_EQ(got.has_value(), want.has_value()) << input;
  if (!want) return;
  // NaN compares unequal to itself, so EXPECT_EQ could not pass for it.
  if (std::isnan(*want))
    EXPECT_TRUE(std::isnan(*got)) << input;
  else
    EXPECT_EQ(*got, *want) << input;
}

TEST(ShadowNumbers, FieldsReadTheSameInEveryLocale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* field;
    std::optional<double> value;
  };
  // Refusals come about in different ways: "0x10" is read as 0 and stops at the x, "infinit"
  // matches "inf" and leaves a tail, and " Unknown" is no number and differs in case from the
  // accepted word.
  const Case cases[] = {
      {"", std::nullopt},        {"  ", std::nullopt},       {"unknown", std::nullopt}, {"inconnu", std::nullopt},
      {" Unknown", std::nullopt}, {" 12 ", 12.0},             {"12.5", 12.5},            {"+3", 3.0},
      {"-2", -2.0},              {"1e3", 1000.0},            {"1E+2", 100.0},           {"2.5e-1", 0.25},
      {".5", 0.5},               {"5.", 5.0},                {"inf", kInf},             {"+INF", kInf},
      {"Infinity", kInf},        {"-infinity", -kInf},       {"nan", nan},              {"NaN", nan},
      {"1e400", kInf},           {"abc", std::nullopt},      {"+-1", std::nullopt},     {"++1", std::nullopt},
      {"nan(1)", std::nullopt},  {"0x10", std::nullopt},     {"1,5", std::nullopt},     {"1e", std::nullopt},
      {"12 tokens", std::nullopt}, {"infinit", std::nullopt},
  };
  // A decimal comma in the process locale must not change anything.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns null for a locale the machine does not have; that pass is skipped, so the
  // comma locales are only tested where installed.
  for (const char* name : {"C", "fr_FR.UTF-8", "de_DE.UTF-8"}) {
    if (!std::setlocale(LC_NUMERIC, name)) continue;
    for (const auto& c : cases) expect_number(shadow_parse_number(c.field), c.value, c.field);
  }
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  // The name was copied into a string because later setlocale calls may overwrite the returned
  // text.
  std::setlocale(LC_NUMERIC, previous.c_str());

  // Only the first run of digits and full stops counts: the 12 after 1234 is ignored, the minus of
  // "-5 s" is lost, and "1.2.3" is one run that is not a number, so no shorter prefix is tried.
  const Case first[] = {
      {" : ~1234 · délai moyen 12s", 1234.0}, {" moyen 12s", 12.0}, {"-5 s", 5.0},     {"v1.2.3", std::nullopt},
      {"12.", 12.0},                          {"aucun", std::nullopt}, {"", std::nullopt}, {"x 0.75 y", 0.75},
  };
  for (const auto& c : first) expect_number(shadow_first_number(c.field), c.value, c.field);
}

TEST(ShadowHistory, TableLines) {
  std::vector<ShadowRunRow> rows;
  // The first line is dropped by position, not by content, which is why this data line yields
  // nothing.
  shadow_read_table("fable\tk1\t1\t2\t3\ttrue\n", rows);  // a data line in the header's place
  EXPECT_TRUE(rows.empty());
  shadow_read_table(std::string(kShadowTableHeader) +
                        "a\tk\t1\t2\t3\n"                           // five fields: skipped
                        "   \n"                                     // blank: skipped
                        " fable\tk\t unknown \t\t12.5\ttrue\tx\r\n"  // seven fields: read
                        "qwen\tk\tinconnu\t40\tmot\tfalse",          // last line without a line feed
                    rows);
  // Rows are appended to the same vector; the first call added none, so both come from the second
  // text.
  ASSERT_EQ(rows.size(), 2u);
  // Text fields keep their spaces, whereas number fields are trimmed before reading.
  EXPECT_EQ(rows[0].arrangement, " fable");
  EXPECT_EQ(rows[0].task_key, "k");
  EXPECT_FALSE(rows[0].cloud_tk);
  EXPECT_FALSE(rows[0].local_tk);
  EXPECT_EQ(rows[0].delay_s, 12.5);
  EXPECT_FALSE(rows[0].tokens);
  EXPECT_EQ(rows[1].local_tk, 40.0);
  // A word in a number field makes that figure absent but does not cost the row.
  EXPECT_FALSE(rows[1].delay_s);

  auto summary = shadow_read_summary(
      "# Mission #m1\ntâche : t\néquipe : fable\n\n- fable · socle : 3s\n\nplan : abc · réponses : 1 · tokens "
      "mesurés localement ou estimés cloud : ~1234 · délai moyen 12s");
  ASSERT_TRUE(summary);
  // The words between "tokens" and the figure are passed over until the first digit. The "3s"
  // higher up is not taken for a delay because its line holds neither marker.
  EXPECT_EQ(summary->tokens, 1234.0);
  EXPECT_EQ(summary->delay_s, 12.0);
  EXPECT_FALSE(summary->arrangement);
  EXPECT_FALSE(shadow_read_summary("# Mission\nrien ici\n"));
  // A later line replaces an earlier value, also by absent.
  auto later = shadow_read_summary("tokens 5 · délai moyen 7s\ntokens inconnus\n");
  // The second line names tokens without a number and clears the 5; it does not name the delay, so
  // 7 stays.
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->tokens);
  EXPECT_EQ(later->delay_s, 7.0);
}

// A fresh temporary home per test, with helpers that write one run's journals in the layout the
// loader expects. GoogleTest builds a new fixture object for each test, so no run or budget
// carries over.
class ShadowHome : public ::testing::Test {
 protected:
  // Creating a folder that already exists is not an error, so table and summary can share one id.
  fs::path run(const std::string& id) {
    const auto folder = home_.path() / "runs" / id;
    fs::create_directories(folder);
    return folder;
  }
  void table(const std::string& id, const std::string& arrangement, const std::string& task, const std::string& cloud,
             const std::string& local, const std::string& delay) {
    // The task goes through runner_task_key, since rows are matched by key and not by the task's
    // own words.
    write_text(run(id) / "journal.tsv", std::string(kShadowTableHeader) + arrangement + "\t" + runner_task_key(task) +
                                            "\t" + cloud + "\t" + local + "\t" + delay + "\tunknown\n");
  }
  void summary(const std::string& id, const std::string& tokens, const std::string& delay) {
    write_text(run(id) / "journal.md", "# Mission #" + id + "\n\nplan : x · réponses : 1 · tokens mesurés localement "
                                       "ou estimés cloud : ~" + tokens + " · délai moyen " + delay + "s\n");
  }
  std::vector<ShadowEstimate> estimate(std::string_view task, std::vector<std::vector<std::string>> arrangements) {
    return shadow_estimate_arrangements(home_.path(), task, arrangements);
  }
  TempDir home_;
};

TEST_F(ShadowHome, HistoryFromRunFoldersSkipsWhatCannotBeRead) {
  EXPECT_TRUE(shadow_load_history(home_.path()).table.empty());  // no runs folder
  table("both", "fable", "t", "1", "2", "3");
  summary("both", "10", "4");
  summary("md-only", "20", "5");
  table("tsv-only", "qwen", "t", "7", "8", "9");
  // A plain file among the run folders: nothing can be opened beneath it, and the walk goes on.
  write_text(home_.path() / "runs" / "stray.txt", "arrangement\n");
  fs::create_directories(run("tsv-is-a-folder") / "journal.tsv");
  // The link's relative target is the link itself, so resolving it fails without ending the walk.
  fs::create_symlink("loop", home_.path() / "runs" / "loop");
  // The bad byte sits in the first of two complete lines. Cutting after the last line feed does
  // not remove it, so the file gives no rows.
  write_text(run("garbled") / "journal.tsv", "\x01\x02\t\xff\n\t\t\t\n");
  // Cut in the middle of a character by a crash: the whole lines still count.
  write_text(run("cut") / "journal.tsv", std::string(kShadowTableHeader) + "codex\tk\t5\t6\t7\ttrue\ncodex\tk\t\xc3");
  const auto history = shadow_load_history(home_.path());
  // Table rows come from "both", "tsv-only" and "cut"; summary rows from "both" and "md-only".
  EXPECT_EQ(history.table.size(), 3u);
  EXPECT_EQ(history.summary.size(), 2u);
}

TEST_F(ShadowHome, EmptyHomeGivesRowsInOrderWithoutFigures) {
  const auto got = estimate("t", {{"fable", "codex"}, {"qwen"}});
  ASSERT_EQ(got.size(), 2u);
  // Comparing the compact text also fixes the order of the keys and of the rows, which must follow
  // the order of the request.
  const Json rows = Json::array({shadow_estimate_json(got[0]), shadow_estimate_json(got[1])});
  EXPECT_EQ(json_compact(rows),
            R"([{"arrangement":"fable+codex","cloud_tk":null,"local_tk":null,"delay_s_est":null,"risk":"inconnue",)"
            R"("note":"données insuffisantes : coût inconnu"},)"
            R"({"arrangement":"qwen","cloud_tk":null,"local_tk":null,"delay_s_est":null,"risk":"inconnue",)"
            R"("note":"arrangement local : aucune consommation de forfait"}])");
  // A delay that is not finite is written as null.
  ShadowEstimate infinite;
  infinite.delay_s_est = kInf;
  EXPECT_TRUE(shadow_estimate_json(infinite)["delay_s_est"].is_null());
}

TEST_F(ShadowHome, NotesAndRisks) {
  // Over all rows the cloud mean is (100 + 300 + 2 + 3) / 4 = 101.25, rounded to 101. Absent
  // figures are left out of a mean, so the local mean is 50 and the delay (10 + 20) / 2 = 15.
  table("r1", "fable+qwen", "tâche", "100", "50", "10");
  table("r2", "fable+qwen", "autre", "300", "", "20");
  table("r3", "codex", "autre", "2", "", "");
  table("r4", "codex", "autre", "3", "", "");
  table("r5", "mistral", "autre", "", "", "");
  // The two numbers are the total and the part already spent, so 800 remain for "fable" and 1 for
  // "codex".
  ASSERT_TRUE(budget_declare(home_.path(), "fable", 1000, 200));
  ASSERT_TRUE(budget_declare(home_.path(), "codex", 1, 0));
  struct Case {
    std::vector<std::string> arrangement;
    std::optional<std::uint64_t> cloud, local;
    std::optional<double> delay;
    std::string risk, note;
  };
  // The search widens from same arrangement and task, to same arrangement, to all rows. "codex"
  // stops at the second step with a mean of 2.5, rounded to 3 and above its remaining 1. "mistral"
  // stops there too, though its row holds no figures, so it does not borrow the global ones.
  const Case cases[] = {
      {{"inconnu"}, 101, 50, 15.0, "élevée", "agent inconnu"},
      {{}, 101, 50, 15.0, "élevée", "agent inconnu"},
      {{"fable", "qwen"}, 100, 50, 10.0, "faible", "marge de forfait suffisante selon l'historique"},
      {{"codex"}, 3, std::nullopt, std::nullopt, "élevée", "repli sur l'historique arrangement (autre tâche) : tâche non observée"},
      {{"kimi"}, 101, 50, 15.0, "inconnue", "repli sur l'historique global : tâche/arrangement non observé"},
      {{"mistral"}, std::nullopt, std::nullopt, std::nullopt, "inconnue",
       "repli sur l'historique arrangement (autre tâche) : tâche non observée"},
  };
  for (const auto& c : cases) {
    const auto got = estimate("tâche", {c.arrangement}).at(0);
    const std::string name = c.arrangement.empty() ? "(vide)" : c.arrangement[0];
    EXPECT_EQ(got.cloud_tk, c.cloud) << name;
    EXPECT_EQ(got.local_tk, c.local) << name;
    EXPECT_EQ(got.delay_s_est, c.delay) << name;
    EXPECT_EQ(got.risk, c.risk) << name;
    EXPECT_EQ(got.note, c.note) << name;
    EXPECT_EQ(got.arrangement, c.arrangement) << name;
  }
}

TEST_F(ShadowHome, BudgetsDecideBetweenMarginAndConfirmation) {
  ASSERT_TRUE(budget_declare(home_.path(), "fable", 1000, 200));
  struct Case {
    std::string cloud;
    std::vector<std::string> arrangement;
    std::string risk, note;
  };
  // The limit is inclusive: with 800 remaining, 800 is low risk and 900 is high. One declared
  // budget in the team is enough to judge it, while "grok" alone has none and stays unknown. With
  // no cloud figure a declared budget still gives low risk, and the note says the cost is unknown.
  const Case cases[] = {
      {"900", {"fable"}, "élevée", "consommation cloud à confirmer"},
      {"800", {"fable"}, "faible", "marge de forfait suffisante selon l'historique"},
      // One agent named twice has one budget: 800 remain, not 1,600.
      {"900", {"fable", "fable"}, "élevée", "consommation cloud à confirmer"},
      {"100", {"fable", "grok"}, "faible", "marge de forfait suffisante selon l'historique"},
      {"100", {"grok"}, "inconnue", "consommation cloud à confirmer"},
      {"", {"fable"}, "faible", "données insuffisantes : coût inconnu"},
  };
  for (const auto& c : cases) {
    // Each case has its own home, so its single row is the whole history.
    TempDir home;
    ASSERT_TRUE(budget_declare(home.path(), "fable", 1000, 200));
    fs::create_directories(home.path() / "runs" / "r");
    std::string key;
    // Members are joined with "+", the form in which a journal names an arrangement.
    for (const auto& a : c.arrangement) key += (key.empty() ? "" : "+") + a;
    write_text(home.path() / "runs" / "r" / "journal.tsv",
               std::string(kShadowTableHeader) + key + "\t" + runner_task_key("t") + "\t" + c.cloud + "\t\t4\ttrue\n");
    const auto got = shadow_estimate_arrangements(home.path(), "t", std::vector<std::vector<std::string>>{c.arrangement}).at(0);
    EXPECT_EQ(got.risk, c.risk) << key << " " << c.cloud;
    EXPECT_EQ(got.note, c.note) << key << " " << c.cloud;
  }
  // Spent beyond the total still covers, with nothing remaining.
  const ShadowHistory history{{ShadowRunRow{1.0, std::nullopt, std::nullopt, std::nullopt, "grok", "k"}}, {}};
  // With 10 in total and 50 spent the remainder is held at 0, so even 1 token exceeds it. The
  // entry still counts as a declared budget, hence high risk instead of unknown.
  const std::vector<BudgetEntry> overspent{{"grok", 10, 50}};
  const auto got = shadow_estimate_arrangement(std::vector<std::string>{"grok"}, history, "k", overspent);
  EXPECT_EQ(got.risk, "élevée");
  EXPECT_EQ(got.note, "consommation cloud à confirmer");
}

TEST_F(ShadowHome, SummaryRowsSpreadOverMembersWhenNoTableRowExists) {
  // The means are 1000 tokens and 10 seconds.
  summary("a", "500", "5");
  summary("b", "1500", "15");
  const auto got = estimate("t", {{"fable", "qwen"}, {"inconnu"}, {"fable", "inconnu"}});
  // One cloud and one local member share the 1000 tokens equally, and the delay is multiplied by
  // the two members.
  EXPECT_EQ(got[0].cloud_tk, 500u);
  EXPECT_EQ(got[0].local_tk, 500u);
  EXPECT_EQ(got[0].delay_s_est, 20.0);
  EXPECT_EQ(got[0].note, "consommation cloud à confirmer");
  EXPECT_EQ(got[0].risk, "inconnue");
  // No member: k' is 1 and c, l are 0.
  EXPECT_EQ(got[1].cloud_tk, 0u);
  EXPECT_EQ(got[1].delay_s_est, 10.0);
  // The unknown id is not counted as a member, so "fable" takes all the tokens and the delay is
  // not multiplied.
  EXPECT_EQ(got[2].cloud_tk, 1000u);
  EXPECT_EQ(got[2].delay_s_est, 10.0);
}

TEST(ShadowRounding, HalvesAwayFromZeroAndClamped) {
  struct Case {
    double value;
    std::uint64_t rounded;
  };
  // The conversion has to be clamped first, because casting NaN, infinity or 1e30 to an integer is
  // undefined in C++.
  const Case cases[] = {
      {2.5, 3}, {3.5, 4}, {2.4, 2}, {0.5, 1}, {-0.4, 0}, {-3, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {kInf, std::numeric_limits<std::uint64_t>::max()},
      {1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(shadow_round(c.value), c.rounded) << c.value;
  // Means of 2.5, 3.5 and 2.4 cloud tokens over two rows each.
  const std::pair<double, double> pairs[] = {{2, 3}, {3, 4}, {2, 2.8}};
  // Rounding halves to even would give 2 for the mean of 2.5, so the first pair tells the two
  // rules apart; 3.5 gives 4 under both.
  const std::uint64_t want[] = {3, 4, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    const ShadowHistory history{{ShadowRunRow{pairs[i].first, {}, {}, {}, "qwen", "k"},
                                 ShadowRunRow{pairs[i].second, {}, {}, {}, "qwen", "k"}},
                                {}};
    EXPECT_EQ(shadow_estimate_arrangement(std::vector<std::string>{"qwen"}, history, "k", {}).cloud_tk, want[i]);
  }
}

}  // namespace
}  // namespace corvane
