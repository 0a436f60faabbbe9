#include <gtest/gtest.h>

#include <filesystem>

#include "runner/core/run_ids.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testing::call;
using testing::write_text;

TEST(ShadowEstimateCommand, RowsFromTheRunFoldersOfTheStateHome) {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  fs::create_directories(home.path() / "runs" / "m1");
  write_text(home.path() / "runs" / "m1" / "journal.tsv",
             "arrangement\ttask_key\tcloud_tk\tlocal_tk\tdelay_s\tjudge_success\nfable+qwen\t" +
                 runner_task_key("t") + "\t120\t30\t7.5\ttrue\n");
  write_text(home.path() / "runs" / "stray", "x");
  auto a = call("shadow_estimate", {{"task", "t"}, {"arrangements", {{"fable", "qwen"}, {"qwen"}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(json_compact(a.value),
            R"([{"arrangement":"fable+qwen","cloud_tk":120,"local_tk":30,"delay_s_est":7.5,"risk":"inconnue",)"
            R"("note":"consommation cloud à confirmer"},)"
            R"({"arrangement":"qwen","cloud_tk":120,"local_tk":30,"delay_s_est":7.5,"risk":"faible",)"
            R"("note":"repli sur l'historique global : tâche/arrangement non observé"}])");
}

}  // namespace
}  // namespace corvane
