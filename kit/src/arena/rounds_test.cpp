/*
 * Drives whole arena rounds against a scripted Ollama double and a temporary home, then checks the
 * statistics, the report, the progress texts and the ledger file. The phase callback is the tests'
 * way in: it runs inside the arena just before a consultation starts, which lets a test change the
 * ledger or create the stop file at an exact run. All models get the same scripted answer, so
 * results do not depend on a real model.
 */
#include <gtest/gtest.h>

#include "arena/arena.hpp"
#include "bus/bus.hpp"
#include "credential_samples.hpp"
#include "ollama_double.hpp"
#include "platform/files.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::OllamaDouble;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_text;
using corvane::testing::write_text;

// A state home, the Ollama double serving the three local models with an
// answer that the judge runs successfully, and a phase recorder.
class ArenaRounds : public ::testing::Test {
 protected:
  ArenaRounds() {
    bus_ = *home_open(home_.path());
    ollama_.script({{"models",
                     {{{"name", "qwen2.5:latest"}, {"details", {{"parameter_size", "7.6B"}}}},
                      {{"name", "phi4:14b"}, {"details", {{"parameter_size", "14.7B"}}}},
                      {{"name", "mistral-nemo:12b"}, {"details", {{"parameter_size", "12.2B"}}}}}},
                    {"generate_response", "```python\nprint('ok')\n```"}});
  }
  ArenaPhaseSink recorder() {
    // The text is recorded before the test's hook runs, so a phase that triggers a stop is still
    // in the list.
    return [this](std::string_view text) {
      phases_.emplace_back(text);
      if (on_phase_) on_phase_(phases_.back());
    };
  }
  fs::path ledger() const { return home_.path() / "ledger.tsv"; }

  // The order of these members matters: they are built from top to bottom, and the environment
  // overrides read the paths and the host of members declared above them.
  TempDir home_;
  TempDir tmp_;
  ScopedEnv state_{"CORVANE_HOME", home_.path().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  OllamaDouble ollama_;
  ScopedEnv host_{"OLLAMA_HOST", ollama_.host()};
  fs::path bus_;
  // Only the path is set here; the file does not exist until a test writes it.
  fs::path stop_ = home_.path() / "arena" / "a1.stop";
  std::vector<std::string> phases_;
  std::function<void(const std::string&)> on_phase_;
};

TEST_F(ArenaRounds, JudgesEveryRunAndKeepsLedgerUpdatesMadeMeanwhile) {
  // Ledger columns are agent, role, runs and successes, so qwen starts with 1 run and no success.
  write_text(ledger(), "qwen\tcoder\t1\t0\nkimi\treasoner\t2\t1\n");
  // Another run records an outcome while the arena is busy: it must survive.
  on_phase_ = [&](const std::string& text) {
    // Fires during the first arrangement, long before the arena applies its own outcomes.
    if (text == "qwen · run 2/2") {
      ASSERT_TRUE(roles_update_ledger(home_.path(), [](auto& rows) {
        roles_record_outcome(rows, "grok", AgentRole::Verifier, true);
      }));
    }
  };
  // The third team names an agent outside the catalog, to show that failed consultations do not
  // end the arena.
  auto got = arena_run_rounds(home_.path(), bus_, "Affiche ok", {{"qwen"}, {"qwen", "phi"}, {"x-inconnu"}}, 2,
                              std::nullopt, stop_, recorder());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(phases_, (std::vector<std::string>{"qwen · run 1/2", "qwen · run 2/2", "qwen+phi · run 1/2",
                                               "qwen+phi · run 2/2", "x-inconnu · run 1/2", "x-inconnu · run 2/2"}));
  ASSERT_EQ(got->stats.size(), 3u);
  EXPECT_EQ(got->stats[0].runs, 2u);
  EXPECT_EQ(got->stats[0].successes, 2u);
  EXPECT_EQ(got->stats[1].label, "qwen+phi");
  EXPECT_EQ(got->stats[1].runs, 2u);
  // Every consultation of an unknown agent fails: no run counts.
  EXPECT_EQ(got->stats[2].runs, 0u);
  // No runs must give a rate of 0, not a division by zero.
  EXPECT_EQ(got->stats[2].success_rate, 0.0);
  EXPECT_TRUE(got->report_md.starts_with("# ForgeBench — Affiche ok\n\n"));
  EXPECT_TRUE(got->report_md.ends_with(arena_recommendation_markdown(got->stats)));
  // Taken from the result because the test does not fix how many of the team's two runs succeed.
  const auto s1 = got->stats[1].successes;
  // qwen goes from 1 run to 1 + 2 + 2 = 5, with 2 + s1 successes; if s1 is 2, its row ends in 5
  // and 4. grok stands before phi because its row was added while the arena was still running. The
  // unknown agent has no wins or losses and so gets no row.
  EXPECT_EQ(read_text(ledger()), fmt::format("qwen\tcoder\t5\t{}\nkimi\treasoner\t2\t1\ngrok\tverifier\t1\t1\n"
                                             "phi\tcoder\t2\t{}\n",
                                             2 + s1, s1));
  EXPECT_TRUE(fs::is_directory(home_.path() / "judge"));
}

// Every model answers with a key inside its code: the key's line goes before
// anything is judged, stored, reported or put in the next prompt, and the
// code still runs.
TEST_F(ArenaRounds, CredentialsOfTheAnswersGoNowhere) {
  ollama_.script({{"models", {{{"name", "qwen2.5:latest"}}, {{"name", "phi4:14b"}}}},
                  {"generate_response", fmt::format("```python\nCLE = '{}'\nprint('ok')\n```",
                                                    corvane::testing::credential_sample("sk-proj-"))}});
  auto got = arena_run_rounds(home_.path(), bus_, "Affiche ok", {{"qwen"}, {"qwen", "phi"}}, 1, std::nullopt, stop_,
                              recorder());
  ASSERT_TRUE(got) << got.error();
  // A success here shows that the code still runs once the key's line is gone.
  EXPECT_EQ(got->stats[0].successes, 1u);
  EXPECT_EQ(got->stats[1].successes, 1u);
  // Gathers all the text to search, each with a name for the failure message: the report, the
  // progress texts, the requests the double received and every regular file under the home.
  std::vector<std::pair<std::string, std::string>> places{{"report", got->report_md}};
  for (const auto& p : phases_) places.emplace_back("phase", p);
  for (const auto& raw : ollama_.requests()) places.emplace_back("ollama", raw);
  for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), read_text(entry.path()));
  // Searches for every known sample, not only the one placed in the answer.
  for (const auto& [where, text] : places)
    for (const auto& sample : corvane::testing::kCredentialSamples)
      EXPECT_EQ(text.find(sample.secret()), std::string::npos) << where << " : " << sample.text;
}

TEST_F(ArenaRounds, StopDuringTheSecondArrangementChangesNothing) {
  write_text(ledger(), "qwen\tcoder\t1\t0\n");
  const std::string before = read_text(ledger());
  on_phase_ = [&](const std::string& text) {
    // Written after this run's own stop test has passed, so the stop is noticed either when the
    // consultation fails or at the test before run 3.
    if (text == "qwen+phi · run 2/3") write_text(stop_, "");
  };
  auto got = arena_run_rounds(home_.path(), bus_, "t", {{"qwen"}, {"qwen", "phi"}, {"qwen", "phi", "mistral"}}, 3,
                              std::nullopt, stop_, recorder());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "dovir annulée");
  // Run 3 of the team is never announced, and neither is the third arrangement.
  EXPECT_EQ(phases_.back(), "qwen+phi · run 2/3");
  // The three runs of "qwen" had already finished, yet their outcomes are dropped with the rest.
  EXPECT_EQ(read_text(ledger()), before);
  // A stop file present from the start ends the arena before anything.
  phases_.clear();
  // The stop file from the first part is still there, so the very first test ends this call.
  got = arena_run_rounds(home_.path(), bus_, "t", {{"qwen"}}, 3, std::nullopt, stop_, recorder());
  EXPECT_EQ(got.error(), "dovir annulée");
  EXPECT_TRUE(phases_.empty());
}

TEST_F(ArenaRounds, NoRunsStillReportsEveryArrangement) {
  // Zero runs and no stop file: both optional inputs are absent.
  auto got = arena_run_rounds(home_.path(), bus_, "t", {{"qwen"}, {"qwen", "phi"}}, 0, std::nullopt, std::nullopt,
                              recorder());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(phases_.empty());
  ASSERT_EQ(got->stats.size(), 2u);
  EXPECT_EQ(got->stats[1].runs, 0u);
  // The row is present with zeros throughout, so an arrangement that never ran still shows in the
  // report.
  EXPECT_NE(got->report_md.find("| qwen+phi | **0.0** | [0.0, 0.0] | 0 | 0 | 0.0 | 0 |\n"), std::string::npos);
  EXPECT_NE(got->report_md.find("Aucun arrangement LOCAL ne réussit"), std::string::npos);
  // With no wins and no losses to apply, the update adds no rows.
  EXPECT_EQ(read_text(ledger()), "");
  EXPECT_TRUE(ollama_.requests().empty());
}

}  // namespace
}  // namespace corvane
