/*
 * Pins the agent catalog as callers see it: order, names, kinds and model tags, exact lookup, and
 * lists that share nothing between calls. The expected values are written out by hand, so a change
 * to the table must be repeated here.
 */
#include "agent_catalog/catalog.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AgentCatalog, FixedOrderKindsAndModels) {
  const auto catalog = agent_catalog();
  // Must stop the test on failure, because the checks below index up to 7.
  ASSERT_EQ(catalog.size(), 8u);
  const std::vector<std::string> ids{"fable", "grok", "codex", "kimi", "qwen", "phi", "mistral", "cuda"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(catalog[i].id, ids[i]);
  EXPECT_EQ(catalog[0].display, "Claude Code");
  EXPECT_EQ(catalog[7].display, "Worker CUDA/GPU");
  for (const auto& agent : catalog) {
    // A model tag exactly for local entries; free exactly for non-cloud ones.
    EXPECT_EQ(agent.model.has_value(), agent.kind == AgentKind::Local) << agent.id;
    EXPECT_EQ(agent_is_free(agent), agent.kind != AgentKind::Cloud) << agent.id;
  }
  EXPECT_EQ(catalog[4].model, "qwen2.5:latest");
  EXPECT_EQ(catalog[5].model, "phi4:14b");
  EXPECT_EQ(catalog[6].model, "mistral-nemo:12b");
  EXPECT_EQ(agent_kind_name(catalog[3].kind), "Cloud");
  EXPECT_EQ(agent_kind_name(catalog[4].kind), "Local");
  EXPECT_EQ(agent_kind_name(catalog[7].kind), "GpuWorker");
}

TEST(AgentCatalog, LookupIsExact) {
  ASSERT_TRUE(agent_catalog_find("fable"));
  EXPECT_EQ(agent_catalog_find("fable")->display, "Claude Code");
  auto cuda = agent_catalog_find("cuda");
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->kind, AgentKind::GpuWorker);
  // Covers case, a space on either side, the empty string and a model tag, which is not an id even
  // though a row carries it.
  for (const char* miss : {"Fable", " fable", "fable ", "", "qwen2.5:latest"}) {
    EXPECT_FALSE(agent_catalog_find(miss)) << '"' << miss << '"';
  }
}

TEST(AgentCatalog, EachCallGivesAnIndependentList) {
  auto first = agent_catalog();
  const auto second = agent_catalog();
  EXPECT_EQ(first, second);
  // Changes both an element and the length, then compares a third call with the untouched second
  // list.
  first[0].id = "changed";
  first.pop_back();
  EXPECT_EQ(agent_catalog(), second);
}

}  // namespace
}  // namespace corvane
