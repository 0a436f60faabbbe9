/*
 * Feeds small hand-written client screens to the reader and compares the profile it returns. The
 * two tables, one for model and mode and one for quota, are each used twice: as plain strings,
 * then as text drawn in a tmux pane and captured back. A new row therefore has to hold in both
 * forms. The other tests cover identity by agent name, the 120-line window and the percentage scan
 * called directly.
 */
#include "execution_profile/status_screen.hpp"

#include <gtest/gtest.h>

#include "execution_profile/profile.hpp"
#include "interactive_testing.hpp"

namespace corvane {
namespace {

// An absent model or mode must come back as nullopt; an empty string would not compare equal.
struct Case {
  const char* name;
  const char* agent;
  std::string screen;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  EffortLevel effort;
};

// The rows fix precedence as well as parsing. The bare word Loading on a model line gives way to
// the bar below it, while "Loading..." is taken as a model name. A Model: line keeps its case, so
// GPT-5 stays GPT-5, but "Opus 4.1 (high)" is lowered and joined into opus-4.1. The mode word sets
// the effort, with xhigh read as Ultra.
std::vector<Case> model_cases() {
  return {
      {"model line", "codex", "  Model: gpt-5.1-codex medium / something", "gpt-5.1-codex", "medium",
       EffortLevel::Medium},
      {"model line keeps case", "codex", "Model: GPT-5 High", "GPT-5", "High", EffortLevel::High},
      {"loading then bar", "codex", "Model: Loading\ngpt-5.1-codex high \u00B7 80% context left",
       "gpt-5.1-codex", "high", EffortLevel::High},
      {"loading with dots is a model", "codex", "Model: Loading...", "Loading...", std::nullopt,
       EffortLevel::Unknown},
      {"empty model line", "codex", "model:   / x\ngpt-5 low \u00B7 x", "gpt-5", "low", EffortLevel::Low},
      {"only the first model line", "qwen", "model:\nModel: opus high", std::nullopt, std::nullopt,
       EffortLevel::Unknown},
      {"codex bar fast", "codex", "gpt-5.1-codex high fast \u00B7 ...", "gpt-5.1-codex", "high",
       EffortLevel::High},
      {"codex bar turbo", "codex", "gpt-5.1-codex high turbo \u00B7 ...", std::nullopt, std::nullopt,
       EffortLevel::Unknown},
      {"codex o3", "codex", "o3 low \u00B7 ...", "o3", "low", EffortLevel::Low},
      {"codex o5", "codex", "o5 low \u00B7 ...", std::nullopt, std::nullopt, EffortLevel::Unknown},
      {"codex short prefix", "codex", "codex high \u00B7 x\ncodex-1 high \u00B7 x", "codex-1", "high",
       EffortLevel::High},
      {"fable prefix line", "fable", "Opus 4.1 (high) \u00B7 something", "opus-4.1", "high",
       EffortLevel::High},
      {"fable banner skipped", "fable", "Claude Code 2.0\nclaude opus", "claude-opus", std::nullopt,
       EffortLevel::Unknown},
      {"fable effort phrase", "fable", "Model: opus\nOpus with xhigh effort", "opus", "xhigh",
       EffortLevel::Ultra},
      {"fable phrase dropped without prefix line", "fable", "thinking with high effort", std::nullopt,
       std::nullopt, EffortLevel::Unknown},
      {"fable prefix line replaces phrase mode", "fable", "with low effort\nsonnet 4.5 (high)",
       "sonnet-4.5", "high", EffortLevel::High},
      {"kimi", "kimi", "kimi k2 (low)", "kimi-k2", "low", EffortLevel::Low},
      {"grok approval bar", "grok", "  Grok 4 (High) \u00B7 always-approve", "grok-4", "high",
       EffortLevel::High},
      {"grok dot prefix", "grok", "ready \u00B7 grok code fast (low)", "grok-code-fast", "low",
       EffortLevel::Low},
      {"grok bar without mode falls to prefix", "grok", "grok 4 \u00B7 always-approve", "grok-4",
       std::nullopt, EffortLevel::Unknown},
      {"qwen needs a model line", "qwen", "kimi k2 (low)\nopus 4 (high)", std::nullopt, std::nullopt,
       EffortLevel::Unknown},
  };
}

// The screen is passed apart from the case so that the same expectations serve the raw fixture and
// its captured form. The source is checked even when nothing was found.
void expect_model(const Case& c, const std::string& screen) {
  auto p = read_profile_from_status_screen(c.agent, screen);
  EXPECT_EQ(p.model_id, c.model) << c.name << ":\n" << screen;
  EXPECT_EQ(p.mode_id, c.mode) << c.name;
  EXPECT_EQ(p.effort, c.effort) << c.name;
  EXPECT_EQ(p.source, "client_ui");
}

TEST(StatusScreenReader, ModelAndMode) {
  for (const auto& c : model_cases()) expect_model(c, c.screen);
}

// The screens are empty, so identity can come only from the agent name, which is trimmed and
// lower-cased first. A name without a mapping, such as qwen, gets "unknown" as provider and
// client.
TEST(StatusScreenReader, IdentityFromTheAgentName) {
  auto codex = read_profile_from_status_screen(" Codex ", "");
  EXPECT_EQ(codex.agent_id, "codex");
  EXPECT_EQ(codex.provider_id, "openai");
  EXPECT_EQ(codex.client_id, "codex-cli");
  EXPECT_EQ(codex.schema, "corvane.execution-profile.v1");
  const std::pair<const char*, const char*> pairs[] = {
      {"fable", "anthropic"}, {"grok", "xai"}, {"kimi", "moonshot"}, {"qwen", "unknown"}};
  for (auto [agent, provider] : pairs) {
    EXPECT_EQ(read_profile_from_status_screen(agent, "").provider_id, provider);
  }
  EXPECT_EQ(read_profile_from_status_screen("qwen", "").client_id, "unknown");
  EXPECT_EQ(read_profile_from_status_screen("fable", "").client_id, "claude-code");
}

// The rows pin the bounds: 0 is Exhausted, 8 Critical, 25 still Low and 26 already Healthy.
// "context 5% left" stays Unknown because a percentage alone is not enough; its line must speak of
// usage. An exhaustion phrase wins over the 90% on the next line.
std::vector<std::pair<std::string, QuotaState>> quota_cases() {
  return {
      {"Usage limit reached\n5-hour limit: 90% left", QuotaState::Exhausted},
      {"5-hour limit: 8% left", QuotaState::Critical},
      {"Weekly usage 25%", QuotaState::Low},
      {"Weekly usage 26 %", QuotaState::Healthy},
      {"quota 0%", QuotaState::Exhausted},
      {"limit 150%\nrate limit reminder", QuotaState::Low},
      {"usage limit 300%", QuotaState::Low},  // 300 does not read as a percentage
      {"limit 300%", QuotaState::Unknown},
      {"context 5% left", QuotaState::Unknown},
      {"credit: 00050%", QuotaState::Healthy},
      {"usage % and more", QuotaState::Unknown},
      {"nothing here", QuotaState::Unknown},
      {"Approaching rate limits", QuotaState::Low},
  };
}

TEST(StatusScreenReader, QuotaState) {
  for (const auto& [screen, state] : quota_cases()) {
    EXPECT_EQ(read_profile_from_status_screen("codex", screen).quota_state, state) << screen;
  }
}

// The same fixtures drawn by a client double in a real pane and read from
// tmux's capture, as the pilot reads a client's screen.
TEST(StatusScreenReader, FixturesOnACapturedScreen) {
  testing::PrivateTmux tmux;
  tmux.script("kimi", "reset\nscreen idle\nidle\nend\nstart idle\n");
  const auto pane = tmux.start_client("status", "kimi", tmux.make_folder("status"), {"-x"});
  // The client double has to be idle before the first fixture is shown.
  tmux.wait_for(pane, "idle");
  // The double always runs as kimi while each case passes its own agent name, so the reader's
  // rules follow the argument and not the client that drew the text.
  for (const auto& c : model_cases()) expect_model(c, tmux.show("kimi", pane, c.screen));
  for (const auto& [screen, state] : quota_cases()) {
    const auto captured = tmux.show("kimi", pane, screen);
    EXPECT_EQ(read_profile_from_status_screen("codex", captured).quota_state, state) << captured;
  }
}

TEST(StatusScreenReader, OnlyTheFirst120LinesForModelAndPercent) {
  std::string pad;
  for (int i = 0; i < 120; ++i) pad += "line\n";
  auto late = read_profile_from_status_screen("codex", pad + "Model: gpt-5 high\nquota 5%");
  EXPECT_FALSE(late.model_id);
  EXPECT_EQ(late.quota_state, QuotaState::Unknown);
  auto phrase = read_profile_from_status_screen("codex", pad + "usage limit reached");
  EXPECT_EQ(phrase.quota_state, QuotaState::Exhausted);
  // Dropping five characters removes one "line\n", which makes the model line the 120th and last
  // one read.
  auto edge = read_profile_from_status_screen("codex", pad.substr(5) + "Model: gpt-5 high");
  EXPECT_EQ(edge.model_id, "gpt-5");
}

TEST(StatusScreenReader, UsagePercent) {
  EXPECT_EQ(usage_percent_from_lines({"nothing", "quota: 42% left", "limit 7%"}), 42);
  // 101 is skipped as out of range, and the no-break space before the last sign must count as
  // blank.
  EXPECT_EQ(usage_percent_from_lines({"limit: x%", "limit 101%", "less than 3\u00A0%"}), 3);
  // 256 would turn into 0 if it were narrowed to eight bits before the range check.
  EXPECT_FALSE(usage_percent_from_lines({"context 5%", "limit 256%"}));
}

}  // namespace
}  // namespace corvane
