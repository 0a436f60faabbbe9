#include "runner/resolve_agents.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

TEST(RunnerResolveAgents, OnlyKnownLocalModelsStayLocal) {
  using Team = std::vector<std::string>;
  struct Case {
    Team team;
    bool beyond_local;
  } cases[] = {
      {{}, false},
      {{"qwen"}, false},
      {{"qwen", "phi", "mistral"}, false},
      {{"qwen", "fable"}, true},
      {{"cuda"}, true},             // the GPU worker is not a local model
      {{"Qwen"}, true},             // lookups are exact
      {{"qwen2.5:latest"}, true},   // a model tag is not an id
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner_resolve_agents(c.team), c.beyond_local) << ::testing::PrintToString(c.team);
  }
}

}  // namespace
}  // namespace corvane
