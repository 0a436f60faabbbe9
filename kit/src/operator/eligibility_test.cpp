// The eligibility report, team rules, session binding and consultation route
// on hand-built inventory snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "operator/eligibility.hpp"
#include "operator/route.hpp"
#include "operator/teams.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Team = std::vector<std::string>;
using corvane::testing::TempDir;

constexpr std::string_view kOnly = kOperatorConsultOnly;
constexpr std::string_view kBuild = kOperatorConsultThenBuild;

// The row is filled by position, and the parameters come in another order than the fields. A ready
// worker gets all three flags, while a worker that is not ready keeps only the last one.
OperatorInventoryRow pane(std::string agent, std::string target, std::string state, bool ready,
                          bool worker = false, std::optional<std::string> project = "app") {
  return {std::move(agent), std::move(state), std::move(project), std::move(target), ready, worker && ready, worker};
}
// The agent is copied into the first field, not moved, because the target text is still built from
// it later in the same list.
OperatorInventoryRow official(std::string agent, std::string project = "app") {
  return {agent, "official_cli", std::move(project), "official-cli:" + agent, true, false, false};
}
// Neither project nor target is set, which is why the code must exempt local agents from both
// tests.
OperatorInventoryRow local(std::string agent, bool ready) {
  return {std::move(agent), ready ? "ready" : "not_available", std::nullopt, std::nullopt, ready, false, false};
}

// fable, grok and codex each with one ready managed worker (fable also with
// its official client), kimi stuck on a usage-limit dialog, qwen and mistral
// ready, phi missing.
OperatorAgentInventory fixture() {
  OperatorAgentInventory inv;
  inv.tmux_available = true;
  inv.rows = {pane("fable", "%1", "ready", true, true), official("fable"),
              pane("grok", "%2", "ready", true, true),  pane("codex", "%3", "ready", true, true),
              pane("kimi", "%4", "quota_dialog", false), local("qwen", true),
              local("phi", false),                      local("mistral", true)};
  // Row order matters: the first fitting row is the one chosen, so tests that append rows and then
  // check eligibility sort again.
  operator_inventory_sort(inv.rows);
  return inv;
}

// Starts as a project that passes every project check, so each test spoils only what it studies.
// The temporary folder lives as long as this object, and it must, because each report looks at the
// disk again.
struct Project {
  TempDir dir;
  ProjectProfile profile;
  explicit Project(bool git = true) {
    // An empty folder is enough, since the check looks only for an entry with that name and never
    // opens a repository.
    if (git) fs::create_directories(dir / ".git");
    profile.id = "app";
    profile.name = "App";
    profile.kind = "app";
    profile.local_path = dir.path().string();
    profile.allowed_paths = {"src"};
    profile.gates = {"make test"};
    profile.configured = true;
  }
};

TEST(OperatorEligibility, TeamMembersDuplicatesAndUnknownIds) {
  Project p;
  const auto inv = fixture();
  // The second fable is skipped, so accepted is 1 while the team size is 2. That alone blocks the
  // team, although fable's own row is fully ready.
  auto twice = operator_eligibility_report(p.profile, {"fable", "fable"}, kOnly, inv);
  EXPECT_EQ(twice.blocking_codes, Team{"duplicate_agent"});
  EXPECT_EQ(twice.agents, Team{"fable"});
  ASSERT_EQ(twice.agent_rows.size(), 1u);
  // The own official client replaces both of fable's rows, so the state is "official_cli" and
  // managed_worker is false even though worker %1 is in the inventory.
  EXPECT_EQ(twice.agent_rows[0], (OperatorAgentEligibility{"fable", "subscription", "official_cli", true, false,
                                                           false, true}));
  EXPECT_FALSE(twice.eligible);

  // The report looks members up exactly as written, so a capital letter makes the agent unknown.
  // No row is produced for it.
  auto unknown = operator_eligibility_report(p.profile, {"Fable"}, kOnly, inv);
  EXPECT_EQ(unknown.blocking_codes, Team{"unknown_agent"});
  EXPECT_TRUE(unknown.agent_rows.empty());

  // With no members the counters agree at 0, so only the explicit empty-team test keeps this from
  // being eligible.
  auto empty = operator_eligibility_report(p.profile, {}, kOnly, inv);
  EXPECT_EQ(empty.blocking_codes, Team{"no_ready_agent"});
  EXPECT_FALSE(empty.eligible);

  // The clean baseline for the cases around it. The build flag stays false because write readiness
  // is not granted under consult_only.
  auto alone = operator_eligibility_report(p.profile, {"fable"}, kOnly, inv);
  EXPECT_TRUE(alone.blocking_codes.empty());
  EXPECT_TRUE(alone.eligible && alone.consult_ready && alone.git_ready && alone.local_synthesizer_ready);
  EXPECT_FALSE(alone.build_ready);

  // "build" is not one of the two intent values. Fable's official client still counts as its
  // single target, so no target code joins the two expected ones.
  auto intent = operator_eligibility_report(p.profile, {"fable"}, "build", inv);
  // No target is chosen for an unknown intent.
  EXPECT_EQ(intent.blocking_codes, (Team{"agent_not_consult_ready:fable", "unknown_intent"}));
  EXPECT_FALSE(intent.eligible);

  const auto json = operator_eligibility_report_to_json(alone);
  EXPECT_EQ(json["schema"], "corvane.operator.eligibility.v1");
  EXPECT_EQ(json.begin().key(), "schema");
  // The counts pin both record tables: 16 report keys and 7 keys per agent row. A field added to
  // or dropped from a table must be reflected here.
  EXPECT_EQ(json.size(), 16u);
  EXPECT_EQ(json["agent_rows"][0].size(), 7u);
}

TEST(OperatorEligibility, BuildNeedsTwoCloudAgentsEachWithOneWorker) {
  Project p;
  auto inv = fixture();
  // Qwen does not count as a cloud agent, so the two required ones are fable and codex, each with
  // exactly one ready worker.
  auto build = operator_eligibility_report(p.profile, {"fable", "codex", "qwen"}, kBuild, inv);
  EXPECT_TRUE(build.blocking_codes.empty()) << ::testing::PrintToString(build.blocking_codes);
  EXPECT_TRUE(build.eligible && build.build_ready && build.write_mode_ready);
  EXPECT_EQ(build.agent_rows[0].state, "ready");
  EXPECT_TRUE(build.agent_rows[0].write_ready);

  // Every member is ready and the single worker matches the single cloud agent, so consult_ready
  // holds. Only the minimum of two cloud agents is missed.
  auto one = operator_eligibility_report(p.profile, {"fable", "qwen"}, kBuild, inv);
  EXPECT_EQ(one.blocking_codes, Team{"two_cloud_agents_required"});
  EXPECT_FALSE(one.eligible);
  EXPECT_TRUE(one.consult_ready);

  // A second ready worker makes fable ambiguous.
  inv.rows.push_back(pane("fable", "%9", "ready", true, true));
  // Fable now has %1 and %9. It is still write-ready, but only codex has a single target, so 1 is
  // compared with 2 cloud members. Two cloud agents are present, hence no further code.
  operator_inventory_sort(inv.rows);
  auto two = operator_eligibility_report(p.profile, {"fable", "codex"}, kBuild, inv);
  EXPECT_EQ(two.blocking_codes, Team{"agent_worker_ambiguous:fable"});
  EXPECT_FALSE(two.eligible);
}

TEST(OperatorEligibility, CodesComeOutInByteOrder) {
  // Git, configuration, gates and write scope are all missing. The absence of
  // project_profile_invalid from the list shows that empty gates and paths do not make the profile
  // itself invalid.
  Project p(false);
  p.profile.configured = false;
  p.profile.gates.clear();
  p.profile.allowed_paths.clear();
  auto inv = fixture();
  // Kimi's one pane is on a dialog and is not a worker, which yields four codes of its own. The
  // unknown name and the repeated kimi add one each, and only 1 cloud member is accepted, so the
  // minimum of two fails as well.
  auto report = operator_eligibility_report(p.profile, {"kimi", "nobody", "kimi"}, kBuild, inv);
  const Team expected{"agent_managed_worker_required:kimi",
                      "agent_not_consult_ready:kimi",
                      "agent_not_write_ready:kimi",
                      "agent_quota_dialog:kimi",
                      "duplicate_agent",
                      "not_git_repository",
                      "objective_gate_missing",
                      "project_not_configured",
                      "two_cloud_agents_required",
                      "unknown_agent",
                      "write_scope_missing"};
  EXPECT_EQ(report.blocking_codes, expected);
  EXPECT_FALSE(report.eligible);
  // The same problems found in another order give the same list.
  auto reversed = operator_eligibility_report(p.profile, {"nobody", "kimi", "kimi"}, kBuild, inv);
  // Accepted members keep team order, but the codes pass through a set, so the order of discovery
  // leaves no trace.
  EXPECT_EQ(reversed.blocking_codes, expected);
}

TEST(OperatorEligibility, PerAgentRules) {
  Project p;
  auto inv = fixture();
  // A pane stuck on a dialog is no candidate.
  auto quota = operator_eligibility_report(p.profile, {"kimi"}, kOnly, inv);
  EXPECT_EQ(quota.blocking_codes, (Team{"agent_manual_session_required:kimi", "agent_not_consult_ready:kimi",
                                        "agent_quota_dialog:kimi"}));
  // The stuck pane cannot be a target, yet it stays among the rows used for the state, which is
  // how the dialog reaches the report.
  EXPECT_EQ(quota.agent_rows[0].state, "quota_dialog");

  // Two manual panes: ambiguous for a consultation.
  inv.rows.push_back(pane("kimi", "%5", "ready", true));
  inv.rows.push_back(pane("kimi", "%6", "ready", true));
  // Kimi now has three panes, but %4 is still on its dialog, so the count is two, from %5 and %6.
  // The agent itself is consult-ready, leaving ambiguity as the only code.
  operator_inventory_sort(inv.rows);
  auto two = operator_eligibility_report(p.profile, {"kimi"}, kOnly, inv);
  EXPECT_EQ(two.blocking_codes, Team{"agent_target_ambiguous:kimi"});

  // Only local models: no Git needed.
  Project bare(false);
  // There are 0 cloud members and 0 single targets, which match, and a local team does not require
  // Git. The flag still reports truthfully that no `.git` was found.
  auto local_only = operator_eligibility_report(bare.profile, {"qwen"}, kOnly, fixture());
  EXPECT_TRUE(local_only.eligible) << ::testing::PrintToString(local_only.blocking_codes);
  EXPECT_FALSE(local_only.git_ready);
  // The same bare project with a cloud member: Git becomes a requirement and is the only thing
  // missing.
  auto cloud = operator_eligibility_report(bare.profile, {"fable"}, kOnly, fixture());
  EXPECT_EQ(cloud.blocking_codes, Team{"not_git_repository"});

  // Missing synthesizer, and an agent known nowhere in the project.
  OperatorAgentInventory none;
  // Tmux is marked as available, so the empty inventory means absence and the state is
  // "not_detected_for_project", not "probe_unavailable". The synthesizer code appears although
  // qwen is not in the team.
  none.tmux_available = true;
  auto nothing = operator_eligibility_report(p.profile, {"grok"}, kOnly, none);
  EXPECT_EQ(nothing.blocking_codes, (Team{"agent_manual_session_required:grok", "agent_not_consult_ready:grok",
                                          "local_synthesizer_not_ready"}));
  EXPECT_EQ(nothing.agent_rows[0].state, "not_detected_for_project");
  EXPECT_FALSE(nothing.agent_rows[0].project_bound);
}

TEST(OperatorEligibility, OfficialClientsStandInWithoutTmux) {
  Project p;
  OperatorAgentInventory inv;
  inv.tmux_available = false;
  // Grok has no pane at all, only its official client, so nothing it needs depends on tmux.
  inv.rows = {official("grok"), local("qwen", true)};
  auto grok = operator_eligibility_report(p.profile, {"grok"}, kOnly, inv);
  EXPECT_TRUE(grok.blocking_codes.empty()) << ::testing::PrintToString(grok.blocking_codes);
  EXPECT_EQ(grok.agent_rows[0].state, "official_cli");
  EXPECT_TRUE(grok.eligible);

  auto fable = operator_eligibility_report(p.profile, {"fable"}, kOnly, inv);
  EXPECT_EQ(fable.agent_rows[0].state, "probe_unavailable");
  // Only membership is checked, because fable has no rows here and other codes come along with
  // this one.
  EXPECT_TRUE(std::ranges::count(fable.blocking_codes, "cloud_session_probe_unavailable"));
  // Building never runs on an official client.
  auto build = operator_eligibility_report(p.profile, {"grok", "codex"}, kBuild, inv);
  // Grok's ready official client would excuse a consultation, but the exception does not extend to
  // a build.
  EXPECT_TRUE(std::ranges::count(build.blocking_codes, "cloud_session_probe_unavailable"));
}

TEST(OperatorTeams, Proposal) {
  Project p;
  auto inv = fixture();
  // Kimi on its dialog and phi, which is not ready, are left out. Mistral is ready and still not
  // proposed, so readiness alone does not earn a place.
  EXPECT_EQ(operator_select_team(p.profile, kBuild, inv), (Team{"codex", "fable", "grok", "qwen"}));

  // A second worker leaves fable out.
  auto doubled = inv;
  doubled.rows.push_back(pane("fable", "%9", "ready", true, true));
  operator_inventory_sort(doubled.rows);
  EXPECT_EQ(operator_select_team(p.profile, kBuild, doubled), (Team{"codex", "grok", "qwen"}));

  OperatorAgentInventory single;
  single.tmux_available = true;
  single.rows = {pane("grok", "%2", "ready", true, true), local("qwen", true)};
  // With only one cloud worker the proposal is grok alone, without the ready qwen. Such a team
  // does not meet the minimum of two cloud agents for a build.
  EXPECT_EQ(operator_select_team(p.profile, kBuild, single), Team{"grok"});

  OperatorAgentInventory consult;
  consult.tmux_available = true;
  consult.rows = {official("fable"), pane("grok", "%2", "ready", true), local("phi", true), local("qwen", true)};
  p.profile.preferred_agents = {"phi"};
  // Phi, the preferred agent, takes the local place although qwen is ready too.
  EXPECT_EQ(operator_select_team(p.profile, kOnly, consult), (Team{"fable", "grok", "phi"}));
  p.profile.preferred_agents = {"qwen", "qwen"};
  // The doubled preference yields one qwen, and grok, part of the previous proposal, is gone.
  EXPECT_EQ(operator_select_team(p.profile, kOnly, consult), (Team{"fable", "qwen"}));
}

TEST(OperatorTeams, NormaliseAndCheck) {
  // Names are trimmed, lowered and sorted. This differs from the report, which takes ids exactly
  // as written.
  EXPECT_EQ(operator_normalize_team({}, {"Grok", " codex "}, kOnly).value(), (Team{"codex", "grok"}));
  // With both lists empty a default team comes out. The next case shows the first list being
  // merged with that team: phi is added and codex appears once.
  EXPECT_EQ(operator_normalize_team({}, {}, kOnly).value(), (Team{"codex", "fable", "qwen"}));
  EXPECT_EQ(operator_normalize_team({"Codex", "phi"}, {}, kOnly).value(), (Team{"codex", "fable", "phi", "qwen"}));
  // The seventh is never looked at.
  EXPECT_EQ(operator_normalize_team({}, {"fable", "grok", "codex", "kimi", "qwen", "phi", "nobody"}, kOnly).value(),
            (Team{"codex", "fable", "grok", "kimi", "phi", "qwen"}));
  // Each case carries two expected errors because the two functions differ on spelling: {"fable",
  // "FABLE"} is a duplicate once normalised, but an unknown agent when merely checked.
  struct Case {
    Team team;
    std::string_view intent;
    const char* normalise;
    const char* check;
  } cases[] = {
      {{"cuda"}, kOnly, "un worker GPU n'est pas un participant de consultation",
       "worker GPU interdit dans la consultation"},
      {{"fable", "FABLE"}, kOnly, "un agent Operator ne peut apparaitre qu'une fois", "agent Operator inconnu: FABLE"},
      {{"fable", "fable"}, kOnly, "un agent Operator ne peut apparaitre qu'une fois",
       "un agent Operator ne peut apparaitre qu'une fois"},
      {{"zed"}, kOnly, "agent Operator inconnu: zed", "agent Operator inconnu: zed"},
      {{"a b"}, kOnly, "identifiant agent invalide", "identifiant agent invalide"},
      {{"fable", "qwen"}, kBuild, "consult_then_build exige deux agents cloud pour implementation et revue",
       "consult_then_build exige deux agents cloud pour implementation et revue"},
  };
  for (const auto& c : cases) {
    auto n = operator_normalize_team({}, c.team, c.intent);
    // The assertion leaves the test at once, so the error is not read from a result that holds a
    // value.
    ASSERT_FALSE(n) << ::testing::PrintToString(c.team);
    EXPECT_EQ(n.error(), c.normalise);
    auto v = operator_validate_team(c.team, c.intent);
    ASSERT_FALSE(v) << ::testing::PrintToString(c.team);
    EXPECT_EQ(v.error(), c.check);
  }
  EXPECT_TRUE(operator_validate_team({"fable", "qwen"}, kOnly));
  EXPECT_TRUE(operator_validate_team({"fable", "codex"}, kBuild));
  EXPECT_EQ(operator_validate_team({}, kOnly).error(), "la demande exige entre 1 et 6 agents");
  // The parentheses build seven copies of one name. The size error is expected, not the duplicate
  // one, so the size is judged first.
  EXPECT_EQ(operator_validate_team(Team(7, "qwen"), kOnly).error(), "la demande exige entre 1 et 6 agents");
}

TEST(OperatorTeams, Binding) {
  auto inv = fixture();
  using B = OperatorSessionBinding;
  // Bindings come out by agent name, not in team order. Qwen gets none, and for a build fable is
  // bound to worker %1 instead of its official client.
  EXPECT_EQ(operator_bind_agent_sessions("app", {"grok", "fable", "qwen"}, kBuild, inv).value(),
            (std::vector<B>{{"fable", "%1"}, {"grok", "%2"}}));
  // Its own official client wins over a manual pane.
  auto manual = inv;
  manual.rows.push_back(pane("fable", "%7", "ready", true));
  EXPECT_EQ(operator_bind_agent_sessions("app", {"fable"}, kOnly, manual).value(),
            (std::vector<B>{{"fable", "official-cli:fable"}}));
  // A team of local models succeeds with an empty list, which is different from failing to find a
  // session.
  EXPECT_TRUE(operator_bind_agent_sessions("app", {"qwen"}, kOnly, inv).value().empty());

  auto doubled = inv;
  doubled.rows.push_back(pane("fable", "%9", "ready", true, true));
  // The inventory is held by pointer, so both snapshots must stay alive and unchanged until the
  // loop ends.
  struct Case {
    Team team;
    std::string_view intent;
    const OperatorAgentInventory* inventory;
    const char* error;
  } cases[] = {
      {{"fable", "codex"}, kBuild, &doubled,
       "plusieurs workers Corvane eligibles pour fable; conserve une session unique"},
      {{"fable", "fable"}, kOnly, &inv, "une session tmux ne peut pas etre liee a deux agents"},
      {{"qwen", "fable"}, "review", &inv, "aucune session exacte eligible pour fable"},
      {{"grok"}, kOnly, &inv, "aucune session exacte eligible pour grok"},
      {{"Fable"}, kOnly, &inv, "agent inconnu: Fable"},
      {{"cuda"}, kOnly, &inv, "worker non disponible dans Operator: cuda"},
  };
  for (const auto& c : cases) {
    // The cases separate a repeated agent, an ambiguous worker, no usable session and a name that
    // cannot be bound. Grok fails for a consultation because its only pane is a managed worker.
    auto r = operator_bind_agent_sessions("app", c.team, c.intent, *c.inventory);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.team);
    EXPECT_EQ(r.error(), c.error);
  }
  auto kimi = inv;
  kimi.rows.push_back(pane("kimi", "%5", "ready", true));
  kimi.rows.push_back(pane("kimi", "%6", "ready", true));
  // The pane on the dialog is not counted. The ambiguity comes from %5 and %6, and its wording
  // differs from the one for doubled workers.
  EXPECT_EQ(operator_bind_agent_sessions("app", {"kimi"}, kOnly, kimi).error(),
            "plusieurs sessions manuelles eligibles pour kimi; conserve une session unique");
}

TEST(OperatorRoute, TransportsAndUsableAgents) {
  Project p;
  const auto inv = fixture();
  auto report = operator_eligibility_report(p.profile, {"fable", "qwen"}, kOnly, inv);
  // The route is built from the report together with the inventory it came from, and a different
  // snapshot could disagree with the report's rows.
  auto route = operator_consultation_route_build(report, inv);
  EXPECT_EQ(route.mode, "mixed");
  EXPECT_EQ(route.entries, (std::vector<OperatorConsultationRoute>{{"fable", "official_cli", true, false},
                                                                   {"qwen", "local_models", true, false}}));
  const auto json = operator_consultation_route_to_json(route);
  // A consultation never grants writing, so the flag must be false on each route, whichever
  // transport it uses.
  for (const auto& entry : json["routes"]) EXPECT_EQ(entry["write_authorized"], false);

  // A team with one kind of transport takes that transport as its mode. Only a combination, as
  // with fable and qwen above, is "mixed".
  auto qwen = operator_consultation_route_build(operator_eligibility_report(p.profile, {"qwen"}, kOnly, inv), inv);
  EXPECT_EQ(qwen.mode, "local_models");
  auto manual_inv = inv;
  // One ready pane next to the stuck one gives kimi exactly one candidate, which makes the manual
  // route possible.
  manual_inv.rows.push_back(pane("kimi", "%5", "ready", true));
  auto manual = operator_consultation_route_build(
      operator_eligibility_report(p.profile, {"kimi"}, kOnly, manual_inv), manual_inv);
  EXPECT_EQ(manual.mode, "manual_sessions");
  EXPECT_EQ(operator_consultation_route_build(operator_eligibility_report(p.profile, {}, kOnly, inv), inv).mode,
            "unavailable");
  // grok has no consultation target: the whole route is unavailable.
  auto failed = operator_consultation_route_build(
      operator_eligibility_report(p.profile, {"fable", "grok", "qwen"}, kOnly, inv), inv);
  EXPECT_EQ(failed.mode, "unavailable");
  EXPECT_TRUE(failed.entries.empty());

  auto doubled = inv;
  doubled.rows.push_back(pane("codex", "%9", "ready", true, true));
  auto build = operator_eligibility_report(p.profile, {"fable", "codex", "qwen"}, kBuild, doubled);
  // Codex drops out because it has two ready workers, and qwen is not listed for a build, so only
  // fable remains.
  EXPECT_EQ(operator_agent_eligibility_rows(build, kBuild, doubled), Team{"fable"});
  auto consult = operator_eligibility_report(p.profile, {"fable", "grok", "qwen"}, kOnly, inv);
  // Unlike the route, which fails as a whole over grok, this list just leaves grok out and keeps
  // the usable members.
  EXPECT_EQ(operator_agent_eligibility_rows(consult, kOnly, inv), (Team{"fable", "qwen"}));
}

TEST(OperatorEligibilityReport, WrittenFormMatchesItsFixture) {
  // The values are set by hand and need not agree with each other, since only the writing is
  // tested. "no_git", for example, is not a code that the report function emits.
  OperatorEligibilityReport report;
  report.project_id = "app";
  report.intent = std::string(kBuild);
  report.agents = {"codex", "qwen"};
  report.blocking_codes = {"no_git", "worker_not_ready:codex"};
  // Filled by position: id, kind, state, then consultation_ready, write_ready, managed_worker and
  // project_bound. Swapping two flags in the struct would still compile but change these rows.
  report.agent_rows = {{"codex", "subscription", "not_ready", true, false, true, true},
                       {"qwen", "local", "ready", true, false, false, true}};
  report.project_configured = report.profile_valid = report.consult_ready = true;
  // The pretty-printed text is checked against the stored record, so a change of key names in the
  // tables also needs a new fixture.
  corvane::testing::expect_record_fixture("operator-eligibility.json",
                                          json_pretty(operator_eligibility_report_to_json(report)));
}

}  // namespace
}  // namespace corvane
