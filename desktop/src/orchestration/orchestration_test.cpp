#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "diagnostics/journal.hpp"
#include "lib/page_events.hpp"
#include "operator/request_support_test.hpp"
#include "orchestration/sinks.hpp"
#include "orchestration/team.hpp"
#include "orchestration/trace.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"
#include "test_support/project_fixture.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// ---- Team validation --------------------------------------------------------------

TEST(ConsultationTeam, RefusalsInTheirOrder) {
  struct Case {
    std::vector<std::string> agents;
    std::vector<TeamBinding> bindings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {{"", ""}}, "équipe de consultation invalide"},
      {{"fable", " \t "}, {{"", ""}}, "équipe de consultation invalide"},
      {{"Fable", "fable "}, {}, "un agent ne peut apparaître qu'une fois dans l'équipe"},
      {{"fable"}, {{"fable", "  "}}, "cible forfait vide"},
      {{"codex"}, {{"codex", "official-cli:Codex"}}, "cible CLI officielle invalide pour codex"},
      {{"kimi"}, {{"kimi", "official-cli:kimi"}}, "cible CLI officielle invalide pour kimi"},
      {{"fable", "codex"}, {{"codex", "official-cli:fable"}}, "cible CLI officielle invalide pour codex"},
      {{"fable"}, {{"fable", "s1"}, {"fable", "s2"}}, "une session tmux ne peut représenter qu'un seul agent"},
      {{"fable", "grok"}, {{"fable", "s1"}, {"grok", "s1"}}, "une session tmux ne peut représenter qu'un seul agent"},
      {{"fable"}, {{"fable", "s1"}, {"grok", "s2"}}, "cible fournie pour un agent absent de l'équipe"},
      {{"zeta"}, {}, "agent inconnu dans l'équipe : zeta"},
      {{"fable", "grok"}, {{"fable", "s1"}}, "session forfait manquante pour grok"},
      {{"qwen"}, {{"qwen", "s1"}}, "une IA locale ne doit pas recevoir de cible tmux : qwen"},
      {{"cuda"}, {}, "worker non disponible dans Ruvezidoz : cuda"},
      {{"cuda", "fable"}, {{"cuda", "s0"}, {"fable", "s1"}}, "worker non disponible dans Ruvezidoz : cuda"},
  };
  for (const auto& c : cases) {
    auto got = consultation_team_validate(c.agents, c.bindings);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ConsultationTeam, FingerprintOfTheNormalisedSets) {
  auto one_local = consultation_team_validate({" Qwen "}, {});
  ASSERT_TRUE(one_local);
  EXPECT_EQ(*one_local, sha256_hex("agent:qwen\n"));
  EXPECT_EQ(orch_sha256_hex("agent:qwen\n"), sha256_hex("agent:qwen\n"));

  auto a = consultation_team_validate({"Codex ", "fable"}, {{"fable", "fable-pane"}, {"codex", "official-cli:codex"}});
  auto b = consultation_team_validate({"fable", "codex"}, {{" codex", "official-cli:codex "}, {"FABLE", "fable-pane"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, sha256_hex("agent:codex\nagent:fable\ntarget:codex=official-cli:codex\ntarget:fable=fable-pane\n"));
  // The case of a target counts.
  auto c = consultation_team_validate({"fable"}, {{"fable", "Fable-Pane"}});
  auto d = consultation_team_validate({"fable"}, {{"fable", "fable-pane"}});
  ASSERT_TRUE(c && d);
  EXPECT_NE(*c, *d);
}

// ---- Traces -------------------------------------------------------------------------

struct Traces : ::testing::Test {
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};

  void SetUp() override {
    testing::save_app_project(home.path());
  }
  std::vector<DiagnosticEvent> journal() { return diag_read_events(home.path(), 200); }
};

TEST_F(Traces, StartWritesOneSubmitEventUnderANewId) {
  const auto before = unix_now_secs();
  auto id = orch_trace_start(" app ", std::string("  "));
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("o"));
  EXPECT_GT(id->size(), 1u);
  EXPECT_TRUE(std::all_of(id->begin() + 1, id->end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
  auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.component, "mission");
  EXPECT_EQ(e.code, "orch_ui_submit");
  EXPECT_EQ(e.state, "requested");
  EXPECT_EQ(e.level, "info");
  EXPECT_EQ(e.run_id, *id);
  EXPECT_EQ(e.project_id, "app");
  ASSERT_TRUE(e.deadline_at);
  EXPECT_GE(*e.deadline_at, before + 900);
  EXPECT_LE(*e.deadline_at, unix_now_secs() + 900);
  EXPECT_FALSE(e.terminal || e.retryable);

  auto second = orch_trace_start("app", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

TEST_F(Traces, StartRefusals) {
  EXPECT_EQ(orch_trace_start("nope", std::nullopt).error(), "projet de trace introuvable");
  EXPECT_EQ(orch_trace_start("app", std::string("r-missing")).error(), "demande Operator de trace introuvable");

  auto other = testing::pending_request("r-other", "Relire la page", unix_now_secs());
  other.project_id = "site";
  ASSERT_TRUE(operator_request_store(home.path(), testing::refingerprinted(other)));
  auto expired = testing::pending_request("r-old", "Relire la page", unix_now_secs() - 7200);
  ASSERT_TRUE(operator_request_store(home.path(), expired));
  for (std::string id : {"r-other", "r-old"}) {
    EXPECT_EQ(orch_trace_start("app", id).error(), "demande Operator de trace expirée ou liée à un autre projet");
  }
  EXPECT_TRUE(journal().empty());

  auto open = operator_request_store(home.path(), testing::pending_request("r-open", "Relire la page", unix_now_secs()));
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(orch_trace_start("app", std::string(" r-open ")).value(), "r-open");
}

TEST_F(Traces, CheckpointStagesAndTraceIds) {
  EXPECT_EQ(orch_trace_checkpoint("o1", "app", "Preflight_started").error(), "étape de trace Ruvezidoz inconnue");
  EXPECT_EQ(orch_trace_checkpoint("o1", "app", " preflight_started").error(), "étape de trace Ruvezidoz inconnue");
  for (std::string bad : {std::string(121, 'a'), std::string("o.1"), std::string("o 1"), std::string("  ")}) {
    EXPECT_EQ(orch_trace_checkpoint(bad, "app", "preflight_started").error(), "identifiant de trace invalide");
  }
  EXPECT_TRUE(journal().empty());

  ASSERT_TRUE(orch_trace_checkpoint(std::string(120, 'a'), "app", "preflight_started"));
  ASSERT_TRUE(orch_trace_checkpoint("  o-1_x  ", " app ", "task_changed"));
  auto events = journal();
  ASSERT_EQ(events.size(), 2u);
  const auto& changed = events[0].code == "orch_task_changed" ? events[0] : events[1];
  EXPECT_EQ(changed.run_id, "o-1_x");
  EXPECT_EQ(changed.project_id, "app");
  EXPECT_EQ(changed.level, "warning");
  EXPECT_EQ(changed.state, "failed");
  EXPECT_TRUE(changed.terminal && changed.retryable);
  EXPECT_EQ(changed.message, "La mission visible a changé pendant le préflight");
}

TEST_F(Traces, ThroughTheDispatcher) {
  auto started = testing::deliver_and_await("orch_trace_start", {{"projectId", "app"}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = Json::parse(started.json).get<std::string>();
  auto checkpoint = testing::deliver_and_await("orch_trace_checkpoint",
                                               {{"traceId", id}, {"projectId", "app"}, {"stage", "sessions_resolved"}});
  EXPECT_TRUE(checkpoint.ok);
  EXPECT_EQ(checkpoint.json, "null");
  EXPECT_EQ(journal().size(), 2u);
}

// ---- Sinks ---------------------------------------------------------------------------

struct Sinks : ::testing::Test {
  testing::TempDir home;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  bool window_closed = false;

  Sinks() {
    set_page_event_sink([this](std::string_view e, const Json& p) {
      if (window_closed) throw std::runtime_error("fenêtre fermée");
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(e), p);
    });
  }
  ~Sinks() override { set_page_event_sink({}); }
  std::size_t journalled() { return diag_read_events(home.path(), 200).size(); }
};

TEST_F(Sinks, ConsultationFinalSynthesisAndStates) {
  for (bool hermes : {false, true}) {
    events.clear();
    auto slot = make_final_synthesis_slot();
    auto sink = orch_runner_callback({home.path(), "o1", "app", slot, hermes});
    sink({RunnerEvent::Phase{"lots"}});
    sink({RunnerEvent::AgentState{"fable", AgentRunState::Timeout, 1234, "limite"}});
    sink({RunnerEvent::Response{"fable", "réponse"}});
    sink({RunnerEvent::Final{"première"}});
    sink({RunnerEvent::Final{"seconde"}});
    EXPECT_EQ(slot->with([](auto& s) { return s; }, "").value(), std::optional<std::string>("seconde"));
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) names.push_back(name);
    if (hermes) {
      EXPECT_EQ(names, (std::vector<std::string>{"orch:phase", "orch:agent-state", "orch:response"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"orch:phase", "orch:agent-state", "orch:response", "orch:final",
                                                 "orch:final"}));
      EXPECT_EQ(events[4].second, "seconde");
    }
    EXPECT_EQ(json_compact(events[1].second),
              R"({"agent":"fable","state":"timeout","deadlineAt":1234,"detail":"limite"})");
  }
  EXPECT_EQ(journalled(), 10u);

  // A poisoned slot keeps nothing, and the final is still shown.
  events.clear();
  auto slot = make_final_synthesis_slot();
  (void)slot->with([](auto&) { throw std::runtime_error("x"); }, "");
  orch_emit_runner_event({home.path(), "o1", "app", slot, false}, {RunnerEvent::Final{"f"}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "orch:final");
}

TEST_F(Sinks, WorkshopEvents) {
  coop_emit_event({CoopEvent::Dispatch{}});
  coop_emit_event({CoopEvent::Dispatch{{{"qwen", "synthétiseur"}, {"phi", "proposeur + critique"}}}});
  coop_emit_event({CoopEvent::Draft{{"phi", "phi4:14b", "brouillon"}}});
  coop_emit_event({CoopEvent::Critique{{"phi", "phi4:14b", "critique"}}});
  coop_emit_event({CoopEvent::Final{"fin"}});
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(json_compact(events[0].second), "[]");
  EXPECT_EQ(json_compact(events[1].second),
            R"([{"agent":"qwen","role":"synthétiseur"},{"agent":"phi","role":"proposeur + critique"}])");
  EXPECT_EQ(events[2].first, "coop:draft");
  EXPECT_EQ(json_compact(events[3].second), R"({"agent":"phi","model":"phi4:14b","text":"critique"})");
  EXPECT_EQ(events[4], (std::pair<std::string, Json>{"coop:final", "fin"}));
  EXPECT_EQ(journalled(), 0u);
}

TEST_F(Sinks, PilotEventsCountGatesAndWordStops) {
  PilotPanelSink panel{home.path(), "p1", "app", "codex"};
  auto sink = pilot_panel_callback(panel);
  auto gate = [](bool passed, bool timed_out, std::optional<std::int32_t> code) {
    return PilotEvent{PilotEvent::Gate{GateRun{"make test", "", code, passed, timed_out}, 2}};
  };
  sink({PilotEvent::Started{"p1"}});
  sink(gate(false, false, 2));
  sink(gate(false, false, std::nullopt));
  sink(gate(true, true, 0));
  sink({PilotEvent::PromptSent{3}});
  sink({PilotEvent::AgentTimeout{3}});
  sink({PilotEvent::Stopped{PilotStopReason{PilotStopKind::Boundary, {"a.txt", "b/c.txt"}, ""}}});
  sink({PilotEvent::Stopped{PilotStopReason{PilotStopKind::Green, {}, ""}}});
  EXPECT_EQ(panel.gate_runs->load(), 3u);
  ASSERT_EQ(events.size(), 8u);
  const std::vector<std::string> expected = {
      R"({"runId":"p1","kind":"started","turn":0,"status":"running","message":"Boucle démarrée","gateRuns":0})",
      R"({"runId":"p1","kind":"gate","turn":2,"status":"red","message":"Gate rouge · code 2","gateRuns":1})",
      R"({"runId":"p1","kind":"gate","turn":2,"status":"red","message":"Gate rouge · code indisponible","gateRuns":2})",
      R"({"runId":"p1","kind":"gate","turn":2,"status":"green","message":"Gate expiré","gateRuns":3})",
      R"({"runId":"p1","kind":"dispatch","turn":3,"status":"running","message":"Consigne envoyée","gateRuns":3})",
      R"({"runId":"p1","kind":"timeout","turn":3,"status":"blocked","message":"Attente du panneau expirée","gateRuns":3})",
      R"({"runId":"p1","kind":"stopped","turn":0,"status":"stopped","message":"Modification hors contrat : a.txt, b/c.txt","gateRuns":3})",
      R"({"runId":"p1","kind":"stopped","turn":0,"status":"green","message":"Le gate est vert.","gateRuns":3})",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].first, "pilot:event");
    EXPECT_EQ(json_compact(events[i].second), expected[i]);
  }
  EXPECT_EQ(journalled(), 8u);
}

TEST_F(Sinks, AClosedWindowNeverStopsTheJournal) {
  window_closed = true;
  orch_emit_runner_event({home.path(), "o1", "app", make_final_synthesis_slot(), false}, {RunnerEvent::Phase{"p"}});
  pilot_emit_panel_event({home.path(), "p1", "app", "codex"}, {PilotEvent::Started{"p1"}});
  set_page_event_sink({});
  orch_emit_runner_event({home.path(), "o1", "app", nullptr, false}, {RunnerEvent::Final{"f"}});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(journalled(), 3u);
}

}  // namespace
}  // namespace corvane
