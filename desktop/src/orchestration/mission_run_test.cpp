#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <thread>

#include "credential_samples.hpp"
#include "diagnostics/journal.hpp"
#include "hermes_double.hpp"
#include "hermes_operator/contribution.hpp"
#include "journey/queries.hpp"
#include "lib/page_events.hpp"
#include "ollama_double.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/mission_run.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"
#include "test_support/corvane_cli.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/mission_rig.hpp"
#include "test_support/operator_claim.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::deliver_run_orch;
using testing::MissionRig;

bool starts_with_code(const std::string& text, std::string_view code) {
  return text.starts_with(std::string(code) + " · ");
}

// ---- Trace ids and the Operator binding ---------------------------------------------

TEST(MissionTraceId, FormsAndRefusals) {
  const std::string invalid = "identifiant de trace invalide";
  struct Case {
    std::optional<std::string> trace, request;
    std::string expected;  // the run id, or the refusal
  };
  const Case cases[] = {
      {" \tt_race-1 \n", std::nullopt, "t_race-1"},
      {std::string(120, 'a'), std::nullopt, std::string(120, 'a')},
      {std::string(121, 'a'), std::nullopt, invalid},
      {"a.b", std::nullopt, invalid},
      {"tracé", std::nullopt, invalid},
      {"r1", " r1 ", "r1"},
      {std::nullopt, "r1", "r1"},
      {"  ", "r1", "r1"},
      {"r2", "r1", "la trace ne correspond pas à la demande Operator"},
      {std::nullopt, "r.1", invalid},
  };
  for (const auto& c : cases) {
    auto got = orch_resolve_trace_id(c.trace, c.request);
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.trace.value_or("-") << " / " << c.request.value_or("-");
  }
  auto a = orch_resolve_trace_id(std::nullopt, std::nullopt);
  auto b = orch_resolve_trace_id(" ", " ");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    EXPECT_EQ(id[0], 'o');
    EXPECT_TRUE(id.size() > 1 && std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; }));
  }
}

TEST(MissionBinding, OnlyTheExactActiveRequestBinds) {
  ActiveOperatorConsultation active;
  active.request_id = "r1";
  active.request_sha256 = std::string(64, 'a');
  using Lane = Result<std::optional<ActiveOperatorConsultation>>;
  const Lane busy{active}, idle{std::nullopt}, broken{std::unexpected(std::string("verrou de lane Operator indisponible"))};
  const std::string lost = orch_error::kOperatorBindingLost.text();
  const std::optional<std::string> none;
  const std::string sha = std::string(64, 'a');
  auto text = [](const Result<std::optional<ActiveOperatorConsultation>>& r) {
    return r ? (*r ? (*r)->request_id : std::string("aucune")) : r.error();
  };
  EXPECT_EQ(text(orch_bind_operator_request(broken, none, none)), "verrou de lane Operator indisponible");
  EXPECT_EQ(text(orch_bind_operator_request(idle, none, none)), "aucune");
  EXPECT_EQ(text(orch_bind_operator_request(busy, none, none)), lost);
  EXPECT_EQ(text(orch_bind_operator_request(idle, none, sha)), lost);
  EXPECT_EQ(text(orch_bind_operator_request(busy, " r1 ", " " + sha + " ")), "r1");
  EXPECT_EQ(text(orch_bind_operator_request(busy, "r1", none)), lost);
  EXPECT_EQ(text(orch_bind_operator_request(busy, "r1", std::string(64, 'b'))), lost);
  EXPECT_EQ(text(orch_bind_operator_request(idle, "r1", sha)), lost);
}

// ---- Missions on real components --------------------------------------------------------

OrchMissionArgs local_mission(std::string trace = "t1") {
  return OrchMissionArgs{"  Relire la page d'accueil du site  ", " app ", {"qwen"}, {}, std::nullopt, std::nullopt,
                         std::move(trace)};
}

TEST(MissionPreflight, RefusalsInTheirOrderEachWithItsEvent) {
  MissionRig rig;
  struct Case {
    std::string name;
    std::function<void(OrchMissionArgs&)> change;
    std::string error;
    std::string event;  // the last mission event
  };
  const std::string boundary = orch_error::kReadonlyBoundary.text();
  const Case cases[] = {
      {"blank task", [](auto& a) { a.task = " \n "; a.agents.clear(); }, "tâche vide", "orch_task_empty"},
      {"no agent", [](auto& a) { a.agents.clear(); }, "aucune IA sélectionnée", "orch_team_empty"},
      {"team twice", [](auto& a) { a.agents = {"qwen", " QWEN"}; }, "un agent ne peut apparaître qu'une fois dans l'équipe",
       "orch_team_invalid"},
      {"unknown project", [](auto& a) { a.project_id = "autre"; }, "projet de consultation introuvable",
       "consultation_project_missing"},
      {"upper-case agent, lower-case target",
       [](auto& a) {
         a.agents = {"Codex"};
         a.targets = {{"codex", "official-cli:codex"}};
       },
       "cible fournie pour un agent non sélectionné : codex", "consultation_target_not_selected"},
      {"tmux target malformed", [](auto& a) { a.agents = {"fable"}; a.targets = {{"fable", "x;y"}}; },
       orch_session_error("fable"), "consultation_session_rejected"},
      {"cloud agent without Git",
       [](auto& a) {
         a.agents = {"fable", "qwen"};
         a.targets = {{"fable", "official-cli:fable"}};
       },
       boundary,
       "consultation_git_preflight_failed"},
  };
  for (const auto& c : cases) {
    auto args = local_mission("t-" + std::to_string(&c - cases));
    c.change(args);
    auto got = orch_mission_preflight(args);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    const auto codes = rig.codes(*args.trace_id);
    ASSERT_FALSE(codes.empty()) << c.name;
    EXPECT_EQ(codes.front(), "orch_backend_received") << c.name;
    EXPECT_EQ(codes.back(), c.event) << c.name;
  }
  // Nothing journalled for a malformed trace.
  auto bad = local_mission("a.b");
  EXPECT_EQ(orch_mission_preflight(bad).error(), "identifiant de trace invalide");
  EXPECT_TRUE(rig.codes("a.b").empty());

  // Local models without Git: no boundary; the events of a passed preflight.
  auto passed = orch_mission_preflight(local_mission("t-ok"));
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_FALSE(passed->boundary);
  EXPECT_EQ(passed->project_id, "app");
  EXPECT_EQ(passed->project_dir, fs::canonical(rig.project.path()));
  EXPECT_EQ(rig.codes("t-ok"), (std::vector<std::string>{"orch_backend_received", "orch_project_ready",
                                                         "orch_sessions_validated", "orch_boundary_ready"}));
  EXPECT_TRUE(rig.page_events().empty());
  EXPECT_FALSE(rig.record());
}

TEST(MissionPreflight, APlainMissionIsRefusedWhileTheLaneHoldsARequest) {
  MissionRig rig;
  rig.lane.lane().with([](OperatorLane& l) {
    l.active_request_id = "r1";
    l.active_request_sha256 = std::string(64, 'a');
    l.active_until = unix_now_secs() + 600;
  }, "").value();
  auto got = orch_mission_preflight(local_mission("t-lane"));
  ASSERT_FALSE(got);
  // The lane cannot find r1 on disk: its own text, unchanged.
  EXPECT_EQ(got.error(), "demande Operator active introuvable");
  EXPECT_EQ(rig.codes("t-lane").back(), "operator_binding_rejected");
}

// The shipped program on a temporary home: a project without Git and a team
// of local models served by the Ollama double.
TEST(RunOrchCommand, SealsThroughTheShippedProgram) {
  MissionRig rig;
  rig.ollama.script({{"generate_response", "Synthèse : garder la page légère."}});
  Command cli = Command(testing::corvane_bin().string())
                    .arg("invoke")
                    .arg("run_orch")
                    .arg(Json{{"task", " Relire la page "}, {"projectId", " app "}, {"agents", {"qwen", "phi"}},
                              {"targets", Json::array()}, {"operatorRequestId", nullptr}, {"traceId", "cli-1"}}
                             .dump())
                    .set_env("CORVANE_HOME", rig.home.path().string())
                    .set_env("OLLAMA_HOST", rig.ollama.host());
  rig.ollama.script({{"models", {{{"name", "qwen2.5:latest"}}, {{"name", "phi4:14b"}}}},
                     {"generate_response", "Synthèse : garder la page légère."}});
  const std::uint64_t before = unix_now_secs();
  auto out = run_command_with_timeout(std::move(cli), 120s);
  const std::uint64_t after = unix_now_secs();
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->exit_code, 0u) << out->stdout_bytes << out->stderr_bytes;
  const Json seal = Json::parse(out->stdout_bytes);
  std::vector<std::string> keys;
  for (const auto& [k, v] : seal.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"consultationId", "consultationRunId", "projectId", "taskSha256",
                                            "specSha256", "teamSha256", "intent", "operatorRequestId",
                                            "hermesConsultantApplied", "spec", "expiresAt"}));
  EXPECT_EQ(seal["consultationRunId"], "cli-1");
  EXPECT_EQ(seal["projectId"], "app");
  EXPECT_EQ(seal["taskSha256"], sha256_hex("Relire la page"));
  EXPECT_EQ(seal["spec"], "Synthèse : garder la page légère.");
  EXPECT_EQ(seal["intent"], "consult_then_build");
  EXPECT_TRUE(seal["operatorRequestId"].is_null());
  EXPECT_EQ(seal["hermesConsultantApplied"], false);
  const std::uint64_t expires = seal["expiresAt"].get<std::uint64_t>();
  EXPECT_GE(expires, before + 900);
  EXPECT_LE(expires, after + 900);

  auto journey = journey_load(rig.home.path(), seal["consultationId"].get<std::string>());
  ASSERT_TRUE(journey);
  EXPECT_EQ(journey->status, "consulted");

  const auto codes = rig.codes("cli-1");
  auto at = [&](std::string_view code) { return std::ranges::find(codes, code) - codes.begin(); };
  const std::ptrdiff_t order[] = {at("orch_backend_received"), at("orch_project_ready"), at("orch_sessions_validated"),
                                  at("orch_boundary_ready"), at("orch_run_reserved"), at("orch_consultation_sealed")};
  EXPECT_TRUE(std::ranges::is_sorted(order)) << fmt::format("{}", fmt::join(codes, " "));
  EXPECT_LT(order[5], static_cast<std::ptrdiff_t>(codes.size()));
  EXPECT_EQ(codes.front(), "orch_backend_received");
  EXPECT_EQ(codes.back(), "orch_consultation_sealed");

  // The page events went to standard error, the work plan first and once.
  std::vector<std::string> events;
  for (const auto& line : text_lines(out->stderr_bytes)) {
    if (line.empty() || line.front() != '{') continue;
    events.push_back(Json::parse(line)["event"].get<std::string>());
  }
  ASSERT_FALSE(events.empty()) << out->stderr_bytes;
  EXPECT_EQ(events.front(), "orch:work-plan");
  EXPECT_EQ(std::ranges::count(events, "orch:work-plan"), 1);
  EXPECT_EQ(std::ranges::count(events, "orch:final"), 1);
}

TEST(RunOrchCommand, ArgumentErrorsComeBeforeAnyWork) {
  MissionRig rig;
  const Json missing_target{{"task", "Relire"}, {"projectId", "app"}, {"agents", {"qwen"}},
                            {"targets", {{{"agent", "qwen"}}}}, {"traceId", "arg-1"}};
  const InvokeAnswer answer = testing::deliver_and_await("run_orch", missing_target);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find("missing field `target`"), std::string::npos) << answer.json;
  EXPECT_TRUE(rig.codes("arg-1").empty());
  EXPECT_TRUE(rig.page_events().empty());
}

TEST(RunOrch, AWritingClientIsABoundaryViolationEvenWhenTheRunnerFails) {
  MissionRig rig;
  rig.make_git_project();
  rig.clients_on_path();
  rig.script_client("codex", {{"write_file", "note-agent.txt"}, {"exit", 3}, {"stderr", "panne"}});
  OrchMissionArgs args{"Relire le module", "app", {"codex"}, {{"codex", "official-cli:codex"}}, {}, {}, "g1"};
  auto got = orch_run_mission(args);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), orch_error::kBoundary.text());
  EXPECT_TRUE(fs::exists(rig.project.path() / "note-agent.txt"));
  const auto codes = rig.codes("g1");
  EXPECT_NE(std::ranges::find(codes, "consultation_boundary_violation"), codes.end());
  EXPECT_EQ(std::ranges::find(codes, "consultation_failed"), codes.end());
  EXPECT_FALSE(rig.record());
  EXPECT_FALSE(fs::exists(rig.stop("g1")));
}

TEST(RunOrch, StopThenASecondMissionOfThatIdLeavesTheStopAlone) {
  MissionRig rig;
  rig.make_git_project();
  rig.clients_on_path();
  rig.script_client("codex", {{"hang", 4}});
  OrchMissionArgs args{"Relire le module", "app", {"codex"}, {{"codex", "official-cli:codex"}}, {}, {}, "s1"};
  // While the first mission holds the engine (its work plan just shown):
  // the user stops it, then the page sends the same trace id again.
  std::optional<Result<ConsultationSeal>> second;
  bool stop_kept = false;
  rig.on_event = [&](const std::string& event, const Json&) {
    if (event != "orch:work-plan" || second) return;
    ASSERT_EQ(orch_mission_stop().value_or(""), "s1");
    second = orch_run_mission(args);
    stop_kept = fs::exists(rig.stop("s1")) && testing::read_text(rig.stop("s1")) == "stop\n";
  };
  auto first = orch_run_mission(args);
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "une mission Ruvezidoz est déjà active : s1");
  EXPECT_TRUE(stop_kept);
  const auto codes = rig.codes("s1");
  EXPECT_EQ(std::ranges::count(codes, "orch_reservation_conflict"), 1);

  ASSERT_FALSE(first);
  EXPECT_TRUE(starts_with_code(first.error(), "ORCH-CANCELLED")) << first.error();
  EXPECT_FALSE(rig.record());
  EXPECT_FALSE(fs::exists(rig.stop("s1")));
}

// One scripted generation of the Ollama double.
Json generated(std::string text) {
  return {{"json", {{"response", std::move(text)}, {"done", true}, {"prompt_eval_count", 1}, {"eval_count", 1}}}};
}

// ---- Missions bound to an Operator request ----------------------------------------------

struct BoundRig : MissionRig {
  testing::HermesDouble hermes;

  // A claimed request for `agents`, armed and claimed through the dialogs;
  // the inventory gives fable its official client and the local models.
  OperatorRequest claim(std::string id, std::vector<std::string> agents, std::string intent,
                        std::optional<HermesOperatorConsultant> consultant, std::uint64_t open_secs = 600) {
    // Requests stay open 600 s from their creation.
    auto r = testing::pending_request(std::move(id), "Relire la page d'accueil du site",
                                      unix_now_secs() - (600 - open_secs));
    r.selected_agents = std::move(agents);
    r.intent = std::move(intent);
    r.hermes_consultant = std::move(consultant);
    r = testing::refingerprinted(std::move(r));
    testing::claim_through_dialogs(home.path(), r,
                                   {{"fable", "official_cli", "app", "official-cli:fable", true, false, false},
                                    {"codex", "official_cli", "app", "official-cli:codex", true, false, false},
                                    {"qwen", "ready", std::nullopt, std::nullopt, true, false, false},
                                    {"phi", "ready", std::nullopt, std::nullopt, true, false, false}});
    return r;
  }
  static OrchMissionArgs bound(const OperatorRequest& r, std::vector<std::string> agents,
                               std::vector<TeamBinding> targets = {}) {
    return OrchMissionArgs{" " + r.task + " ", "app", std::move(agents), std::move(targets), r.request_id,
                           r.request_sha256, std::nullopt};
  }
};

TEST(RunOrchBound, HermesReviewReplacesTheSynthesisAndHidesTheFinal) {
  BoundRig rig;
  rig.ollama.script({{"models", {{{"name", "qwen2.5:latest"}}, {{"name", "phi4:14b"}}}},
                     {"routes",
                      {{"POST /api/generate",
                        {generated("Contribution de qwen."),
                         generated("Synthèse primaire."),
                         generated("Synthèse consolidée avec Hermes.")}}}}});
  const auto r = rig.claim("r1", {"qwen"}, "consult_only", HermesOperatorConsultant{});
  auto got = deliver_run_orch(BoundRig::bound(r, {"qwen"}));
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["spec"], "Synthèse consolidée avec Hermes.");
  EXPECT_EQ(got.value["hermesConsultantApplied"], true);
  EXPECT_EQ(got.value["operatorRequestId"], "r1");
  EXPECT_EQ(got.value["intent"], "consult_only");
  EXPECT_EQ(got.value["consultationRunId"], "r1");
  const auto events = rig.page_events();
  EXPECT_EQ(std::ranges::count(events, "orch:final"), 0);
  {
    std::lock_guard lock(rig.mutex);
    EXPECT_TRUE(std::ranges::any_of(rig.page, [](const auto& e) {
      return e.first == "orch:phase" && e.second == "Hermes Agent relit la synthèse · aucun accès au projet";
    }));
  }
  const auto codes = rig.codes("r1");
  for (const auto* code : {"operator_hermes_consultation_started", "operator_hermes_contribution_recorded",
                           "orch_consultation_sealed"})
    EXPECT_NE(std::ranges::find(codes, code), codes.end()) << code;
  auto entry = build_go_state().with([](std::optional<SealedConsultation>& e) { return e; }, "").value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->spec, "Synthèse consolidée avec Hermes.");
  EXPECT_EQ(entry->operator_request_id, "r1");
  EXPECT_FALSE(rig.record());
}

// Hermes answers with a plain webhook, one with escaped slashes and a
// project key: the mission seals with the answer's ordinary line, and no
// credential reaches a file of the state home, a page event, the answer or
// what the agent and the local model received.
TEST(RunOrchBound, HermesCredentialsGoNowhere) {
  BoundRig rig;
  std::string advice = "Risque : la reprise des sessions.";
  for (auto prefix : {"hooks.slack.com/services/T04", R"(https:\/\/hooks)", "sk-proj-"})
    advice += fmt::format("\nÀ retirer : {}", testing::credential_sample(prefix));
  rig.hermes.script({{"agent", {{"prompt", {{"updates", Json::array({{{"chunk", advice}}})}}}}}});
  rig.ollama.script({{"models", {{{"name", "qwen2.5:latest"}}}},
                     {"routes",
                      {{"POST /api/generate",
                        {generated("Contribution de qwen."), generated("Synthèse primaire."),
                         generated("Synthèse consolidée avec Hermes.")}}}}});
  const auto r = rig.claim("r1", {"qwen"}, "consult_only", HermesOperatorConsultant{});
  auto got = deliver_run_orch(BoundRig::bound(r, {"qwen"}));
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["spec"], "Synthèse consolidée avec Hermes.");
  const auto stored = hermes_operator_load_contribution(rig.home.path(), "r1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->answer, "Risque : la reprise des sessions.");

  std::vector<std::pair<std::string, std::string>> places{{"run_orch", json_compact(got.value)},
                                                          {"hermes", rig.hermes.take_input_when_closed()}};
  for (const auto& entry : fs::recursive_directory_iterator(rig.home.path()))
    if (entry.is_regular_file()) places.emplace_back(entry.path().string(), testing::read_text(entry.path()));
  {
    std::lock_guard lock(rig.mutex);
    for (const auto& [event, payload] : rig.page) places.emplace_back(event, json_compact(payload));
  }
  // The consolidation prompt, among the requests, carries the ordinary line.
  const auto requests = rig.ollama.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const std::string& raw) {
    return raw.find(R"(— hermes_agent_acp :\nRisque : la reprise des sessions.\n)") != std::string::npos;
  }));
  for (const auto& raw : requests) places.emplace_back("ollama", raw);
  for (const auto& [where, text] : places)
    for (const auto& sample : testing::kCredentialSamples)
      EXPECT_EQ(text.find(sample.secret()), std::string::npos) << where << " : " << sample.text;
}

TEST(RunOrchBound, HermesCancellationIsItsOwnErrorWithNoFallback) {
  BoundRig rig;
  rig.ollama.script({{"generate_response", "Synthèse primaire."}});
  // Stopped as the review starts: Hermes answers "consultation Hermes ACP annulée".
  rig.on_event = [&](const std::string& event, const Json& payload) {
    if (event == "orch:phase" && payload == "Hermes Agent relit la synthèse · aucun accès au projet")
      (void)orch_mission_stop();
  };
  const auto r = rig.claim("r2", {"qwen"}, "consult_only", HermesOperatorConsultant{});
  auto got = orch_run_mission(BoundRig::bound(r, {"qwen"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), orch_error::kHermesCancelled.text());
  EXPECT_EQ(rig.codes("r2").back(), "operator_hermes_consultation_cancelled");
  EXPECT_FALSE(build_go_state().with([](std::optional<SealedConsultation>& e) { return e.has_value(); }, "").value());
  EXPECT_TRUE(journey_list_states(rig.home.path(), 10).empty());
  EXPECT_FALSE(rig.record());
}

TEST(RunOrchBound, DriftAndOfficialClientIntent) {
  BoundRig rig;
  rig.ollama.script({{"generate_response", "Synthèse primaire."}});
  rig.make_git_project();
  rig.clients_on_path();
  const auto r = rig.claim("r3", {"codex", "fable"}, "consult_only", std::nullopt);
  const std::vector<TeamBinding> clients{{"fable", "official-cli:fable"}, {"codex", "official-cli:codex"}};
  const std::string drift = orch_error::kOperatorDrift.text();
  auto changed_task = BoundRig::bound(r, {"fable", "codex"}, clients);
  changed_task.task = "Relire la page d'accueil du site web";
  EXPECT_EQ(orch_run_mission(changed_task).error(), drift);
  EXPECT_EQ(rig.codes("r3").back(), "operator_request_drift");
  EXPECT_EQ(orch_run_mission(BoundRig::bound(r, {"fable", "codex", "qwen"}, clients)).error(), drift);
  EXPECT_EQ(orch_run_mission(BoundRig::bound(r, {"fable", "codex"}, {{"fable", "official-cli:fable"}, {"codex", "%9"}}))
                .error(),
            drift);
  EXPECT_FALSE(rig.record());

  // The same team in another order and case: sealed for the request.
  auto sealed = orch_run_mission(
      BoundRig::bound(r, {"codex", "fable"}, {{" FABLE ", " official-cli:fable "}, {"Codex", "official-cli:codex"}}));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->intent, "consult_only");
  EXPECT_EQ(sealed->operator_request_id, "r3");
  EXPECT_EQ(sealed->spec, "Synthèse primaire.");
  EXPECT_EQ(rig.codes("r3").back(), "orch_consultation_sealed");
  auto entry = build_go_state().with([](std::optional<SealedConsultation>& e) { return e; }, "").value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->intent, "consult_only");
  EXPECT_FALSE(entry->operator_build_preauthorized);
  EXPECT_EQ(entry->operator_request_sha256, r.request_sha256);
}

TEST(RunOrchBound, TheWatchdogStopsAMissionWhoseRequestExpires) {
  BoundRig rig;
  rig.make_git_project();
  rig.clients_on_path();
  rig.script_client("codex", {{"hang", 30}});
  const auto r = rig.claim("r4", {"codex"}, "consult_only", std::nullopt, 3);
  auto got = orch_run_mission(BoundRig::bound(r, {"codex"}, {{"codex", "official-cli:codex"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), orch_error::kCancelled.text());
  EXPECT_FALSE(rig.record());
  EXPECT_FALSE(fs::exists(rig.stop("r4")));
}

TEST(RunOrch, AnOfficialClientTargetSealsForConsultationOnly) {
  MissionRig rig;
  rig.make_git_project();
  rig.clients_on_path();
  rig.ollama.script({{"generate_response", "Synthèse : deux risques."}});
  rig.script_client("codex", {{"answer", "Contribution de codex."}});
  OrchMissionArgs args{"Relire le module", "app", {"codex", "qwen"}, {{"codex", " official-cli:codex "}}, {}, {}, "c1"};
  auto sealed = orch_run_mission(args);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->intent, "consult_only");
  EXPECT_FALSE(sealed->operator_request_id);
  EXPECT_EQ(sealed->spec, "Synthèse : deux risques.");
  auto entry = build_go_state().with([](std::optional<SealedConsultation>& e) { return e; }, "").value();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->intent, "consult_only");
  EXPECT_EQ(entry->consultation_id, sealed->consultation_id);
  EXPECT_EQ(rig.codes("c1").back(), "orch_consultation_sealed");
  EXPECT_FALSE(rig.record());
}

// An official client that quotes a private key and webhook addresses whose
// host is in capitals, or escaped as JSON encoders print them (one level
// deeper too) or percent-encoded inside another address, its answer cut in
// several writes inside the escapes of the secrets: they are dropped from its
// answer before anything stores, shows or passes it on, and the rest of the
// answer is kept.
TEST(RunOrch, APrivateKeyOrWebhookInAnOfficialClientsAnswerIsKeptNowhere) {
  MissionRig rig;
  rig.make_git_project();
  rig.clients_on_path();
  rig.ollama.script({{"generate_response", "Synthèse : une clé a été retirée."}});
  const std::vector<std::string> body = {
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
      "QyNTUxOQAAACDk3m7UPfT0sVbQ9XcA1Pq2yR8nLzW4hJ6vKoE3sTgYdQAAAJhX1m2OV9Zt",
      "jgAAAAtzc2gtZWQyNTUxOQAAACDk3m7UPfT0sVbQ9XcA1Pq2yR8nLzW4hJ6vKoE3sTgYdQ",
      "AAAEAw8Yf1ZqKj3rN5mTq0bVx2cL9sHa7uWp4eRiOy6dGk3ORebtQ99PSxVtD1dwDU+rbJ",
      "HycvNbiEnq8qgTexOBh1AAAAEGFuYUBleGVtcGxlLmNvbQECAwQFBg==",
  };
  std::string answer = "Contribution de codex : la config charge la clé suivante.\n-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (const auto& line : body) answer += line + "\n";
  answer += "-----END OPENSSH PRIVATE KEY-----\n";
  // Each address's three parts, none of them to be found anywhere.
  const std::vector<std::array<std::string, 3>> hooks = {
      {"T06RZ2PQ1LM", "B08HX4KD7WE", "Vq3mTz8LpR2yXc6NbK0sJd4F"}, {"T02GW8XK5NB", "B05TJ9QE3RA", "Lw7cYp2DkX9mQv4ZsN8bRf1H"},
      {"T03MB7VQ2KD", "B06PX4NW9ZE", "Rt6kPw1yHs9Lq3ZcV8mXd2Bf"}, {"T07WQ5ZB1NS", "B02KR8MV6XH", "Pf9sLc3VmQ7xRb2NtK6wYz4J"},
      {"T01ZX7PK4LM", "B03VN9DR2TS", "Wc5nRz1QbL8yMk4XtP9dVh6F"}, {"T02PL8XN5QR", "B06WT2KJ7CD", "Bq7mXs2VcN9zLr4TyK8pWd1H"},
  };
  const auto hook = [&](std::size_t i, std::string_view slash) {
    return "hooks.slack.com" + std::string(slash) + "services" + std::string(slash) + hooks[i][0] + std::string(slash) +
           hooks[i][1] + std::string(slash) + hooks[i][2];
  };
  answer += "Les alertes partent vers https://HOOKS.SLACK.COM/services/" + hooks[0][0] + "/" + hooks[0][1] + "/" +
            hooks[0][2] + "\n";
  answer += "et vers Hooks.Slack.com/services/" + hooks[1][0] + "/" + hooks[1][1] + "/" + hooks[1][2] +
            " pour l'équipe.\n";
  answer += R"({"webhook": "https:\/\/)" + hook(2, R"(\/)") + "\"}\n";
  answer += R"(Copie : "https:\u002f\u002f)" + hook(3, R"(\u002F)") + "\"\n";
  answer += "Lien : https://exemple.fr/partage?cible=https%3A%2F%2F" + hook(4, "%2F") + "&x=1\n";
  answer += R"("{\"w\":\"https:\\\/\\\/)" + hook(5, R"(\\\/)") + R"(\"}")" "\n";
  answer += "Approche risk-based retenue pour le task-runner (sk-learn, npm_install, SG.Paris, slovakia.csv).\n";
  answer += R"(Voir {"page":"accueil\/contact"} sur Hooks.Slack.com, risk-free.)";
  // Cut after "\u00", after "%2" and after a backslash, each inside a secret.
  std::vector<std::string> chunks;
  std::size_t cut_from = 0;
  for (const auto& [after, within] : std::vector<std::pair<std::string, std::string>>{
           {R"(\u00)", hooks[3][0]}, {"%2", hooks[4][1]}, {R"(\)", hooks[5][0]}}) {
    const std::size_t cut = answer.find(after, answer.find(within)) + after.size();
    chunks.push_back(answer.substr(cut_from, cut - cut_from));
    cut_from = cut;
  }
  chunks.push_back(answer.substr(cut_from));
  ASSERT_EQ(chunks[1].substr(chunks[1].size() - 2), "%2");
  rig.script_client("codex", {{"answer_chunks", chunks}});
  OrchMissionArgs args{"Relire la config", "app", {"codex", "qwen"}, {{"codex", "official-cli:codex"}}, {}, {}, "k1"};
  auto sealed = orch_run_mission(args);
  ASSERT_TRUE(sealed) << sealed.error();

  std::vector<std::string> leaks = body;
  leaks.push_back("BEGIN OPENSSH");
  leaks.push_back("END OPENSSH");
  for (const auto& parts : hooks) leaks.insert(leaks.end(), parts.begin(), parts.end());
  const std::string kept = "Contribution de codex : la config charge la clé suivante.\n"
                           "Approche risk-based retenue pour le task-runner (sk-learn, npm_install, SG.Paris, "
                           "slovakia.csv).\n"
                           R"(Voir {"page":"accueil\/contact"} sur Hooks.Slack.com, risk-free.)";
  rig.expect_kept_nowhere(leaks);
  EXPECT_EQ(rig.answer_file("codex"), kept);
  EXPECT_EQ(rig.response("codex"), kept);
  // The local model's prompts got the answer without its key.
  bool passed_on = false;
  for (const auto& request : rig.ollama.requests()) passed_on = passed_on || request.find("task-runner") != std::string::npos;
  EXPECT_TRUE(passed_on);
}

// A local model answering a consultation with a credential of every shape
// the table knows, a plain Slack webhook among them, between lines of its
// own (a blank one and an indented one); then the synthesis model quoting
// the webhook again. Neither answer's credential lines are stored, shown,
// returned or passed on; their other lines are, as written.
TEST(RunOrch, CredentialsInALocalModelsAnswerAreKeptNowhere) {
  MissionRig rig;
  const std::string hook(testing::credential_sample("hooks.slack.com/"));
  ASSERT_FALSE(hook.empty());
  const std::string own = "Contribution de qwen : alléger la page.\n\n    garder le cache\n" +
                          std::string(testing::kCredentialLookalikes) + "\nFin de qwen.";
  std::string answer = "Contribution de qwen : alléger la page.\n\n    garder le cache\n";
  std::vector<std::string> leaks;
  for (const auto& sample : testing::kCredentialSamples) {
    answer += "Clé du service : " + std::string(sample.text) + "\n";
    leaks.emplace_back(sample.secret());
  }
  answer += std::string(testing::kCredentialLookalikes) + "\nFin de qwen.";
  rig.ollama.script({{"routes",
                      {{"POST /api/generate",
                        {generated(answer), generated("## Recommandations\n- Alléger la page.\n- Alertes vers https://" +
                                                      hook + "\n- Garder le cache.")}}}}});
  auto got = deliver_run_orch(local_mission("q1"));
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["spec"], "## Recommandations\n- Alléger la page.\n- Garder le cache.");
  const std::string returned = got.value.dump();
  for (const auto& leak : leaks) EXPECT_EQ(returned.find(leak), std::string::npos) << leak;

  rig.expect_kept_nowhere(leaks);
  EXPECT_EQ(rig.answer_file("qwen"), own);
  EXPECT_EQ(rig.response("qwen"), own);
  // The synthesis prompt got the answer's own lines.
  const auto requests = rig.ollama.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [](const std::string& r) {
    return r.find("Fin de qwen.") != std::string::npos && r.find("TÂCHE (consultation uniquement)") != std::string::npos;
  }));
}

}  // namespace
}  // namespace corvane
