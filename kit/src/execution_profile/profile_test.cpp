/*
 * Pins down the effort words, exact names, identifier normalisation, validation order and labels
 * of execution profiles. The validation cases each start from one sound profile and alter it, so
 * an expected message can be traced to that change. Local profiles are checked through the same
 * label and validation functions as the others.
 */
#include "execution_profile/profile.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The least that validates: model and mode stay absent and the schema keeps its default.
ExecutionProfile sound() {
  ExecutionProfile p;
  p.agent_id = "fable";
  p.provider_id = "anthropic";
  p.client_id = "claude-code";
  p.source = "client_ui";
  return p;
}

TEST(ExecutionProfileEffort, WordsAndAliases) {
  // Outer blanks include the no-break space U+00A0 and the ideographic space U+3000. "minimum" and
  // "extra-high" sit close to accepted words and show that nothing is matched by part or likeness.
  const std::pair<const char*, EffortLevel> cases[] = {
      {" XHigh ", EffortLevel::Ultra},  {"Standard", EffortLevel::Medium}, {"MINI", EffortLevel::Minimal},
      {"light", EffortLevel::Low},      {"med", EffortLevel::Medium},      {"high", EffortLevel::High},
      {"maximum", EffortLevel::Ultra},  {"max", EffortLevel::Ultra},       {"minimum", EffortLevel::Unknown},
      {"extra-high", EffortLevel::Unknown}, {"unknown", EffortLevel::Unknown}, {"", EffortLevel::Unknown},
      {"\u00A0low\u3000", EffortLevel::Low}};
  for (auto [text, level] : cases) EXPECT_EQ(parse_effort_level(text), level) << text;
}

TEST(ExecutionProfileNames, ExactNamesOnly) {
  for (auto level : {EffortLevel::Minimal, EffortLevel::Low, EffortLevel::Medium, EffortLevel::High,
                     EffortLevel::Ultra, EffortLevel::Unknown}) {
    // Unknown takes part in the round trip: its name is a valid one, distinct from a name that
    // cannot be read.
    EXPECT_EQ(effort_level_from_name(effort_level_name(level)), level);
  }
  EXPECT_FALSE(effort_level_from_name("xhigh"));
  EXPECT_FALSE(effort_level_from_name("High"));
  for (auto state : {QuotaState::Healthy, QuotaState::Low, QuotaState::Critical, QuotaState::Exhausted,
                     QuotaState::Unlimited, QuotaState::Unknown}) {
    EXPECT_EQ(quota_state_from_name(quota_state_name(state)), state);
  }
  EXPECT_FALSE(quota_state_from_name("Healthy"));
}

TEST(ExecutionProfileId, Normalisation) {
  // The inner blank is dropped, not turned into a hyphen, so the two words run together.
  EXPECT_EQ(normalize_profile_id("  GPT-5 Codex \t"), "gpt-5codex");
  EXPECT_EQ(normalize_profile_id("opus[1m]"), "opus[1m]");
  EXPECT_EQ(normalize_profile_id("modèle"), "modle");
  EXPECT_EQ(normalize_profile_id("a/b c+d:e_f.g"), "abc+d:e_f.g");
  EXPECT_EQ(normalize_profile_id(std::string(100, 'A')), std::string(96, 'a'));
  // The 50 dropped slashes do not use up the limit of 96.
  EXPECT_EQ(normalize_profile_id(std::string(50, '/') + std::string(100, 'b')), std::string(96, 'b'));
  EXPECT_EQ(normalize_profile_id("éé"), "");
}

TEST(ExecutionProfileValidate, FirstBrokenRuleWins) {
  EXPECT_TRUE(execution_profile_validate(sound()));
  const char* identity = "identité de profil d'exécution invalide";
  const char* model = "modèle ou mode d'exécution invalide";
  const char* source = "source de profil d'exécution inconnue";
  // Plain function pointers suffice because the lambdas capture nothing.
  struct Case {
    const char* name;
    void (*change)(ExecutionProfile&);
    const char* error;
  } cases[] = {
      {"agent case", [](ExecutionProfile& p) { p.agent_id = "Fable"; }, identity},
      {"schema", [](ExecutionProfile& p) { p.schema = "corvane.execution-profile.v2"; }, identity},
      {"empty client", [](ExecutionProfile& p) { p.client_id = ""; }, identity},
      {"empty model", [](ExecutionProfile& p) { p.model_id = ""; }, model},
      {"mode blank", [](ExecutionProfile& p) { p.mode_id = "very high"; }, model},
      {"source case", [](ExecutionProfile& p) { p.source = "Declared"; }, source},
      {"identity before source",
       [](ExecutionProfile& p) {
         // Two rules are broken at once, and the identity message must win over the one for the
         // source.
         p.provider_id = "Anthropic";
         p.source = "x";
       },
       identity},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    auto p = sound();
    c.change(p);
    auto r = execution_profile_validate(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A mode without a model is valid: the two are checked independently.
  auto mode_only = sound();
  mode_only.mode_id = "high";
  EXPECT_TRUE(execution_profile_validate(mode_only));
}

TEST(ExecutionProfileLabel, AbsentPartsAndLocalModels) {
  EXPECT_EQ(execution_profile_label(sound()), "anthropic:claude-code:fable:unknown:default");
  auto local = execution_profile_for_local_model(" Qwen", "Qwen2.5:Latest");
  EXPECT_EQ(local.agent_id, "qwen");
  EXPECT_EQ(local.model_id, "qwen2.5:latest");
  EXPECT_FALSE(local.mode_id);
  EXPECT_EQ(local.quota_state, QuotaState::Unlimited);
  EXPECT_EQ(local.effort, EffortLevel::Unknown);
  EXPECT_EQ(local.source, "local_runtime");
  // The model's own colon stays in the label, giving six pieces instead of five. This is why a
  // label cannot be split back into its fields.
  EXPECT_EQ(execution_profile_label(local), "local:ollama:qwen:qwen2.5:latest:default");
  EXPECT_TRUE(execution_profile_validate(local));

  // Nothing of "é" survives normalising, yet the model is present and empty rather than absent,
  // and validation catches it.
  auto empty = execution_profile_for_local_model("qwen", "é");
  ASSERT_TRUE(empty.model_id);
  EXPECT_EQ(*empty.model_id, "");
  EXPECT_EQ(execution_profile_validate(empty).error(), "modèle ou mode d'exécution invalide");
}

}  // namespace
}  // namespace corvane
