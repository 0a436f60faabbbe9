#pragma once
// Test fixture of the language runners: the real tools of the system PATH
// (Debian's rustc, node and python3, whatever the user's own login PATH puts
// first), one scratch base per judgement, and its scratch folder found back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "judge/evaluate.hpp"
#include "judge/runners.hpp"
#include "platform/wsl.hpp"
#include "testing.hpp"

namespace corvane::judge_testing {

class RealTools : public ::testing::Test {
 protected:
  // Limits far above any machine's pace: what is judged is the answer, not
  // the load (tests of the deadlines themselves put them back).
  void SetUp() override {
    wsl_override_login_path(std::string(kFallbackPath));
    judge_override_tool_limits(std::chrono::seconds(300));
  }
  void TearDown() override {
    wsl_override_login_path(std::nullopt);
    judge_override_tool_limits(std::nullopt);
  }

  // A scratch base of its own for each judgement, named after it.
  std::filesystem::path base(const std::string& name) { return dir_ / name; }

  JudgeVerdict evaluate(const std::string& name, const std::string& answer,
                        const std::optional<std::string>& tests = std::nullopt) {
    return judge_evaluate_answer(base(name), answer, tests);
  }

  // The one "j-" folder the judgement left under its base.
  std::filesystem::path scratch(const std::string& name) {
    std::optional<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(base(name))) {
      EXPECT_TRUE(e.path().filename().string().starts_with("j-")) << e.path();
      EXPECT_FALSE(found.has_value()) << "two scratch folders under " << name;
      found = e.path();
    }
    return found.value_or(base(name) / "none");
  }

  testing::TempDir dir_;
};

}  // namespace corvane::judge_testing
