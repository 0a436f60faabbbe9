/*
 * Exercises the scratch-folder functions and the tool runner against the real file system and real
 * shell commands. Each test makes its own temporary folder, so no state passes between tests. The
 * runner tests let the child print what it sees (folder, limits, variables) and compare that with
 * the outcome.
 */
#include "judge/tools.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Concurrent judgements never share a folder, so none deletes another's.
TEST(JudgeScratch, ConcurrentJudgementsGetFoldersOfTheirOwn) {
  testing::TempDir dir;
  // Neither `runs` nor `deep` exists yet, so the 32 threads also race to create the parents.
  const auto base = dir / "runs" / "deep";
  std::mutex mutex;
  std::set<std::filesystem::path> made;
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      auto folder = judge_make_scratch_folder(base);
      // A failed ASSERT leaves only this thread's lambda; the count after the joins then comes out
      // below 32.
      ASSERT_TRUE(folder.has_value());
      std::lock_guard lock(mutex);
      made.insert(*folder);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.size(), 32u);
  for (const auto& f : made) {
    EXPECT_TRUE(std::filesystem::is_directory(f));
    EXPECT_TRUE(f.filename().string().starts_with("j-"));
  }
  ASSERT_TRUE(judge_remove_scratch_folder(*made.begin()));
  EXPECT_FALSE(std::filesystem::exists(*made.begin()));
}

TEST(JudgeScratch, UnusableBaseIsAnError) {
  testing::TempDir dir;
  testing::write_text(dir / "file", "x");
  EXPECT_FALSE(judge_make_scratch_folder(dir / "file" / "below").has_value());
}

TEST(JudgeWslTool, FinishedTimedOutAndFailed) {
  testing::TempDir dir;
  // Runs in the folder, under the judge's limits.
  auto ran = judge_run_wsl_tool("sh", dir.path().string(),
                                {"-c", "printf '%s %s %s' \"$(pwd)\" \"$(ulimit -c)\" \"$(ulimit -t)\"; "
                                       "printf e >&2; exit 3"},
                                std::chrono::milliseconds(2500));
  ASSERT_EQ(ran.kind, JudgeToolOutcome::Kind::finished);
  EXPECT_EQ(ran.output.exit_code, 3u);
  // `0 4` is the core-dump limit and the CPU limit in seconds: a 2500 ms limit gives 4, so the
  // wall clock runs out first.
  EXPECT_EQ(ran.output.stdout_bytes,
            std::filesystem::canonical(dir.path()).string() + " 0 4");
  EXPECT_EQ(ran.output.stderr_bytes, "e");
  // A nonzero exit status is still `finished`; only succeeded() asks for status 0.
  EXPECT_FALSE(ran.succeeded());

  auto slow = judge_run_wsl_tool("sleep", dir.path().string(), {"5"}, 300ms);
  EXPECT_EQ(slow.kind, JudgeToolOutcome::Kind::timed_out);

  auto untranslatable = judge_run_wsl_tool("true", "C:\\nowhere", {}, 5s);
  EXPECT_EQ(untranslatable.kind, JudgeToolOutcome::Kind::failed);
  EXPECT_NE(untranslatable.error.find("C:\\nowhere"), std::string::npos);

  // `sh` itself can be found here, so the failure comes from the absent working folder.
  auto missing = judge_run_wsl_tool("sh", (dir / "absent").string(), {"-c", "true"}, 5s);
  EXPECT_EQ(missing.kind, JudgeToolOutcome::Kind::failed);
  EXPECT_FALSE(missing.error.empty());
}

// A judged program that floods its output keeps a bounded head of it.
TEST(JudgeWslTool, OutputsAreKeptToABoundedHead) {
  testing::TempDir dir;
  auto ran = judge_run_wsl_tool("sh", dir.path().string(),
                                {"-c", "head -c 20000000 /dev/zero; printf e >&2"}, 20s);
  ASSERT_TRUE(ran.succeeded());
  // 20000000 bytes are written and 8388608 kept. The `e` printed after the flood shows that the
  // program was read to its end, not stopped at the cap.
  EXPECT_EQ(ran.output.stdout_bytes.size(), kJudgeOutputKeep);
  EXPECT_EQ(ran.output.stderr_bytes, "e");
}

TEST(JudgeWslTool, EnvironmentIsSetAndRemovedForTheTool) {
  testing::TempDir dir;
  testing::ScopedEnv inherited("CORVANE_JUDGE_GONE", "present");
  auto ran = judge_run_wsl_tool(
      "sh", dir.path().string(), {"-c", "printf '%s|%s' \"$CORVANE_JUDGE_SET\" \"${CORVANE_JUDGE_GONE-unset}\""},
      5s, {{"CORVANE_JUDGE_SET", "yes"}, {"CORVANE_JUDGE_GONE", std::nullopt}});
  ASSERT_TRUE(ran.succeeded());
  EXPECT_EQ(ran.output.stdout_bytes, "yes|unset");
}

}  // namespace
}  // namespace corvane
