/*
 * Calls the planner and its small helpers on profiles built in memory, with no client running. Two
 * helpers build profiles and turn them into policy preferences; the main table then passes a
 * current profile, observed ones and a policy to the planner and compares action, target, reason
 * and both flags. Separate tests cover names, floors, the Keep shortcut and the tie at priority
 * zero. Many rows lean on the defaults of ContinuationPolicy, so changing those defaults can
 * change results here.
 */
#include "execution_profile/transitions.hpp"

#include <gtest/gtest.h>

#include "execution_profile/profile.hpp"

namespace corvane {
namespace {

using Action = ProfileTransitionAction;

// Derives provider and client from the agent name; a name missing from the table makes at() throw,
// which fails the test. The mode is not set, so cases that need a distinct label assign one
// afterwards.
ExecutionProfile profile(std::string agent, std::optional<std::string> model, EffortLevel effort,
                         QuotaState quota = QuotaState::Healthy) {
  static const std::map<std::string, std::pair<std::string, std::string>> vendors = {
      {"fable", {"anthropic", "claude-code"}}, {"codex", {"openai", "codex-cli"}},
      {"grok", {"xai", "grok-cli"}},           {"kimi", {"moonshot", "kimi-cli"}},
      {"qwen", {"local", "ollama"}}};
  const auto& [provider, client] = vendors.at(agent);
  ExecutionProfile p;
  p.agent_id = agent;
  p.provider_id = provider;
  p.client_id = client;
  p.model_id = std::move(model);
  p.effort = effort;
  p.quota_state = quota;
  p.source = provider == "local" ? "local_runtime" : "client_ui";
  return p;
}

// A preference carries neither quota nor source. That is why a target that comes back from one is
// expected with an Unknown quota and the source "declared".
ProfilePreference preference(const ExecutionProfile& p, std::uint16_t priority) {
  return {p.agent_id, p.provider_id, p.client_id, p.model_id, p.mode_id, p.effort, priority};
}

// Holds all the agents the profile helper knows, so the allowed list excludes nobody in the cases
// that use it.
const std::set<std::string> kAll = {"fable", "codex", "grok", "kimi", "qwen"};

// The sentences are spelled out here instead of being taken from the function, so a change of
// wording or accent fails until both places agree.
TEST(ProfileTransitions, ActionNamesAndReasons) {
  const std::tuple<Action, const char*, const char*> table[] = {
      {Action::Keep, "keep", "profil courant compatible et quota non signalé comme rare"},
      {Action::LowerEffort, "lower_effort", "même client et même modèle, effort réduit pour préserver le forfait"},
      {Action::SwitchModel, "switch_model", "modèle plus disponible dans le même client autorisé"},
      {Action::SwitchAgent, "switch_agent", "autre forfait explicitement autorisé et disponible"},
      {Action::SwitchLocal, "switch_local", "repli local autorisé, sans consommation de forfait"},
      {Action::WaitForReset, "wait_for_reset", "aucun profil autorisé ne satisfait encore le contrat"},
  };
  for (const auto& [action, name, reason] : table) {
    EXPECT_EQ(profile_transition_action_name(action), name);
    EXPECT_EQ(profile_transition_reason(action), reason);
  }
}

// Three different floors show which one was taken. The role wins over the class, so a reviewer of
// a simple task gets Ultra. Case matters: "Simple" falls through to the hard floor, High, and
// "Reviewer" is no review role, which leaves the simple floor, Low.
TEST(ProfileTransitions, FloorsByRoleAndClass) {
  ContinuationPolicy policy;
  policy.simple_minimum_effort = EffortLevel::Low;
  policy.hard_minimum_effort = EffortLevel::High;
  policy.review_minimum_effort = EffortLevel::Ultra;
  EXPECT_EQ(profile_effort_floor(policy, "simple", "reviewer"), EffortLevel::Ultra);
  EXPECT_EQ(profile_effort_floor(policy, "hard", "validator"), EffortLevel::Ultra);
  EXPECT_EQ(profile_effort_floor(policy, "simple", "implementer"), EffortLevel::Low);
  EXPECT_EQ(profile_effort_floor(policy, "Simple", "implementer"), EffortLevel::High);
  EXPECT_EQ(profile_effort_floor(policy, "simple", "Reviewer"), EffortLevel::Low);
}

TEST(ProfileTransitions, KeepWhenQuotaIsNotScarceAndEffortMeetsTheFloor) {
  const ContinuationPolicy policy;
  for (auto quota : {QuotaState::Healthy, QuotaState::Unlimited, QuotaState::Unknown}) {
    const auto current = profile("codex", "gpt-5", EffortLevel::High, quota);
    const auto t = plan_profile_transition(current, {}, policy, kAll, "hard", "implementer");
    // Comparing the whole struct also proves that the target is the current profile itself, with
    // nothing to confirm.
    EXPECT_EQ(t, (ProfileTransition{Action::Keep, current, std::string(profile_transition_reason(Action::Keep)),
                                    false, true}));
  }
  ContinuationPolicy no_floor;
  // With no floor, even an Unknown effort is kept.
  no_floor.hard_minimum_effort = EffortLevel::Unknown;
  const auto unknown = profile("codex", "gpt-5", EffortLevel::Unknown);
  EXPECT_EQ(plan_profile_transition(unknown, {}, no_floor, kAll, "hard", "implementer").action, Action::Keep);
  for (auto quota : {QuotaState::Low, QuotaState::Critical, QuotaState::Exhausted}) {
    // Ultra meets any floor, so only the scarce quota can prevent Keep here.
    const auto scarce = profile("codex", "gpt-5", EffortLevel::Ultra, quota);
    EXPECT_NE(plan_profile_transition(scarce, {}, policy, kAll, "hard", "implementer").action, Action::Keep);
  }
}

TEST(ProfileTransitions, Table) {
  ContinuationPolicy adapter;
  adapter.mode_change = "adapter_confirmed";
  // The lowest known floor lets the adapter go from Low to Minimal; a higher one would reject that
  // step.
  adapter.simple_minimum_effort = EffortLevel::Minimal;
  const auto codex_low_scarce = profile("codex", "gpt-5", EffortLevel::Low, QuotaState::Low);

  // One planner call and its expected outcome. The live field tells which of the two flags must be
  // set, and it has no effect in rows that expect WaitForReset.
  struct Case {
    std::string name;
    ExecutionProfile current;
    std::vector<ExecutionProfile> observed;
    ContinuationPolicy policy;
    std::set<std::string> allowed;
    std::string task_class;
    std::string role;
    Action action;
    std::optional<ExecutionProfile> target;
    bool live;
  };
  // Effort is not part of a profile's identity: a lower effort on the same
  // model shows as another mode.
  const auto current = [] {
    // Critical rules out Keep although Ultra meets any floor, so the rows using this profile reach
    // the candidate search.
    auto p = profile("codex", "gpt-5", EffortLevel::Ultra, QuotaState::Critical);
    p.mode_id = "xhigh";
    return p;
  }();
  const auto lower_live = [] {
    auto p = profile("codex", "gpt-5", EffortLevel::High);
    p.mode_id = "high";
    return p;
  }();
  // This is what lower_live becomes after a trip through a preference, so it serves both to build
  // the preference and as the expected target.
  const auto lower_declared = [&] {
    auto p = lower_live;
    p.quota_state = QuotaState::Unknown;
    p.source = "declared";
    return p;
  }();
  const auto fable_live = profile("fable", "opus", EffortLevel::High);
  // With an Unknown effort this profile fails any known floor, and its provider bars it from the
  // agent switch, so for a codex client only the local branch can take it.
  const auto local_live = profile("qwen", "qwen2.5:latest", EffortLevel::Unknown, QuotaState::Unlimited);
  const auto other_model_live = profile("codex", "o3", EffortLevel::High);
  const auto exhausted_fable = profile("fable", "opus", EffortLevel::High, QuotaState::Exhausted);
  const auto below_floor_fable = profile("fable", "opus", EffortLevel::Medium);
  // Neither this profile nor the current one in its row has a mode, so their labels match despite
  // Low against Ultra.
  const auto same_label = profile("codex", "gpt-5", EffortLevel::Low, QuotaState::Healthy);
  auto with_prefs = [](std::vector<ProfilePreference> prefs) {
    ContinuationPolicy p;
    p.profiles = std::move(prefs);
    return p;
  };
  const auto kimi_declared = [&] {
    auto p = profile("kimi", "k2", EffortLevel::High, QuotaState::Unknown);
    p.source = "declared";
    return p;
  }();
  const auto grok_declared = [&] {
    auto p = profile("grok", "grok-4", EffortLevel::High, QuotaState::Unknown);
    p.source = "declared";
    return p;
  }();
  // Repeats the four fields the adapter rewrites; the rest of the profile must come through
  // unchanged.
  auto adapter_target = [](ExecutionProfile p, EffortLevel e) {
    p.mode_id = std::string(effort_level_name(e));
    p.effort = e;
    p.quota_state = QuotaState::Unknown;
    p.source = "declared";
    return p;
  };
  ContinuationPolicy grok_adapter;
  grok_adapter.mode_change = "adapter_confirmed";
  // From Ultra, a Medium floor leaves both High and Medium open, so a target of High shows that
  // only one step is taken.
  grok_adapter.hard_minimum_effort = EffortLevel::Medium;
  const auto grok_ultra = profile("grok", "grok-4", EffortLevel::Ultra, QuotaState::Low);
  // Differs from the adapter policy in mode_change alone, so the two codex rows that use them
  // isolate that setting.
  ContinuationPolicy recommend = adapter;
  recommend.mode_change = "recommend_only";

  // In the second row the first pass sees only the live fable profile, which fits the agent
  // switch; the declared codex profile at High would have been considered only in the second pass.
  // In the row with an Unknown current effort the quota is Healthy, so the missed floor starts the
  // search. The observed profile has the same client and model, which rules out a model or agent
  // switch, and the lower-effort branch needs a known starting level, so the planner waits.
  const std::vector<Case> cases = {
      {"live lower effort", current, {lower_live}, {}, kAll, "hard", "implementer", Action::LowerEffort, lower_live, true},
      {"live agent beats declared lower effort", current, {fable_live},
       with_prefs({preference(lower_declared, 0)}), kAll, "hard", "implementer", Action::SwitchAgent, fable_live, true},
      {"declared lower effort when nothing is live", current, {}, with_prefs({preference(lower_declared, 0)}), kAll,
       "hard", "implementer", Action::LowerEffort, lower_declared, false},
      {"live model switch", current, {other_model_live}, {}, kAll, "hard", "implementer", Action::SwitchModel,
       other_model_live, true},
      {"local fallback whatever the floor", current, {local_live}, {}, kAll, "hard", "reviewer", Action::SwitchLocal,
       local_live, true},
      {"exhausted and below the floor are never targets", current, {exhausted_fable, below_floor_fable}, {}, kAll,
       "hard", "implementer", Action::WaitForReset, std::nullopt, false},
      {"agent not allowed", current, {fable_live}, {}, {"codex"}, "hard", "implementer", Action::WaitForReset,
       std::nullopt, false},
      {"empty allowed agents", current, {lower_live, fable_live, local_live}, {}, {}, "hard", "implementer",
       Action::WaitForReset, std::nullopt, false},
      {"same label is never a candidate", profile("codex", "gpt-5", EffortLevel::Ultra, QuotaState::Low),
       {same_label}, {}, kAll, "simple", "implementer", Action::WaitForReset, std::nullopt, false},
      {"unknown current effort skips lower effort", profile("codex", "gpt-5", EffortLevel::Unknown),
       {lower_live}, {}, kAll, "hard", "implementer", Action::WaitForReset, std::nullopt, false},
      {"equal priorities keep file order", current, {},
       with_prefs({preference(kimi_declared, 4), preference(grok_declared, 4)}), kAll, "hard", "implementer",
       Action::SwitchAgent, kimi_declared, false},
      {"lower priority first", current, {},
       with_prefs({preference(kimi_declared, 5), preference(grok_declared, 4)}), kAll, "hard", "implementer",
       Action::SwitchAgent, grok_declared, false},
      {"adapter for codex down to minimal", codex_low_scarce, {}, adapter, kAll, "simple", "implementer",
       Action::LowerEffort, adapter_target(codex_low_scarce, EffortLevel::Minimal), false},
      {"no adapter to minimal for fable", profile("fable", "opus", EffortLevel::Low, QuotaState::Low), {}, adapter,
       kAll, "simple", "implementer", Action::WaitForReset, std::nullopt, false},
      {"no adapter under recommend_only", codex_low_scarce, {}, recommend, kAll, "simple", "implementer",
       Action::WaitForReset, std::nullopt, false},
      {"adapter goes one step only", grok_ultra, {}, grok_adapter, kAll, "hard", "implementer", Action::LowerEffort,
       adapter_target(grok_ultra, EffortLevel::High), false},
  };
  for (const auto& c : cases) {
    const auto t = plan_profile_transition(c.current, c.observed, c.policy, c.allowed, c.task_class, c.role);
    // Names are compared instead of enum values so that a mismatch prints readable text.
    EXPECT_EQ(profile_transition_action_name(t.action), profile_transition_action_name(c.action)) << c.name;
    EXPECT_EQ(t.target, c.target) << c.name;
    EXPECT_EQ(t.reason, profile_transition_reason(c.action)) << c.name;
    // Waiting has no target, so both flags must be false; any other action sets exactly one of
    // them.
    const bool waiting = c.action == Action::WaitForReset;
    EXPECT_EQ(t.executable_now, !waiting && c.live) << c.name;
    EXPECT_EQ(t.requires_confirmation, !waiting && !c.live) << c.name;
  }
}

// Kimi is observed and grok comes from a preference at priority 0, the same value the planner
// gives observed profiles. Neither uses the current codex client, so the agent switch is the first
// relief that can fit, and the live kimi profile takes it in the first pass.
TEST(ProfileTransitions, ObservedComeBeforePreferencesOfPriorityZero) {
  const auto current = profile("codex", "gpt-5", EffortLevel::Ultra, QuotaState::Critical);
  auto kimi = profile("kimi", "k2", EffortLevel::High);
  auto grok = profile("grok", "grok-4", EffortLevel::High);
  ContinuationPolicy policy;
  policy.profiles = {preference(grok, 0)};
  // Both qualify for switch_agent in the second pass; the live one is first anyway.
  const auto t = plan_profile_transition(current, {kimi}, policy, kAll, "hard", "implementer");
  EXPECT_EQ(t.target, kimi);
  EXPECT_TRUE(t.executable_now);
}

}  // namespace
}  // namespace corvane
