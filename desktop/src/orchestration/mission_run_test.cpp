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
#include "interactive_testing.hpp"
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
#include "test_support/operator_claim.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// A state home with project "app" in a folder of its own, the Ollama double
// for the local models, the one-shot client doubles on the login PATH, and
// the page's events recorded.
struct MissionRig {
  testing::TempDir home, project, calls;
  testing::ScopedEnv state{"CORVANE_HOME", home.path().string()};
  testing::ScopedEnv oneshot{"ONESHOT_DOUBLE_DIR", calls.path().string()};
  testing::OllamaDouble ollama;
  testing::ScopedEnv host{"OLLAMA_HOST", ollama.host()};
  ScopedEngineRecordsForTests engines;
  ScopedOperatorLaneForTests lane;
  ScopedBuildGoStateForTests registry;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, Json>> page;
  // Called with each page event on the emitting thread, after it is kept.
  std::function<void(const std::string&, const Json&)> on_event;

  MissionRig() {
    if (!project_save(home.path(), testing::app_profile("app", "App", project.path())))
      throw std::runtime_error("profil de projet");
    set_page_event_sink([this](std::string_view event, const Json& payload) {
      {
        std::lock_guard lock(mutex);
        page.emplace_back(std::string(event), payload);
      }
      if (on_event) on_event(std::string(event), payload);
    });
  }
  ~MissionRig() {
    set_page_event_sink({});
    wsl_override_login_path(std::nullopt);
  }

  void git(std::initializer_list<std::string> args) const {
    Command c("git");
    c.arg("-C").arg(project.path().string());
    for (const auto& a : args) c.arg(a);
    auto out = run_command_with_timeout(std::move(c), 30s);
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error().display());
  }
  void make_git_project() const {
    git({"init", "-q"});
    git({"config", "user.email", "t@example.invalid"});
    git({"config", "user.name", "T"});
    testing::write_text(project.path() / "README.md", "projet\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "init"});
  }
  void clients_on_path() const {
    wsl_override_login_path((testing::doubles_dir() / "oneshot").string() + ":" + std::string(kFallbackPath));
  }
  void script_client(std::string_view program, const Json& script) const {
    testing::write_text(calls.path() / (std::string(program) + ".json"), script.dump());
  }
  fs::path stop(std::string_view id) const { return home.path() / "orchestra" / (std::string(id) + ".stop"); }

  // The mission's journal codes, oldest first.
  std::vector<std::string> codes(std::string_view run_id) const {
    std::vector<std::string> out;
    for (const auto& e : diag_read_events(home.path(), 200))
      if (e.run_id == run_id && e.component == "mission") out.push_back(e.code);
    std::ranges::reverse(out);
    return out;
  }
  std::vector<std::string> page_events() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : page) out.push_back(name);
    return out;
  }
  std::optional<OrchMissionRun> record() const {
    return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run; }, "").value();
  }

  // None of `leaks` in any file of the state home, any page event or any
  // request the local model double received.
  void expect_kept_nowhere(const std::vector<std::string>& leaks) const {
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = testing::read_text(entry.path());
      for (const auto& leak : leaks) EXPECT_EQ(text.find(leak), std::string::npos) << entry.path() << " : " << leak;
    }
    {
      std::lock_guard lock(mutex);
      for (const auto& [name, payload] : page) {
        const std::string text = payload.dump();
        for (const auto& leak : leaks) EXPECT_EQ(text.find(leak), std::string::npos) << name << " : " << leak;
      }
    }
    for (const auto& request : ollama.requests())
      for (const auto& leak : leaks) EXPECT_EQ(request.find(leak), std::string::npos) << leak;
  }
  // The run's answer file of `agent`, when there is one.
  std::optional<std::string> answer_file(std::string_view agent) const {
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      if (entry.path().filename() == fmt::format("reponse-{}.md", agent)) return testing::read_text(entry.path());
    return std::nullopt;
  }
  // The text of the `orch:response` of `agent`, when there is one.
  std::optional<std::string> response(std::string_view agent) const {
    std::lock_guard lock(mutex);
    for (const auto& [name, payload] : page)
      if (name == "orch:response" && payload.value("agent", "") == agent) return payload.value("text", "");
    return std::nullopt;
  }
};

// `run_orch` through the dispatcher, as the page sends it.
testing::Answer deliver_run_orch(const OrchMissionArgs& a) {
  Json targets = Json::array();
  for (const auto& t : a.targets) targets.push_back({{"agent", t.agent}, {"target", t.target}});
  Json args{{"task", a.task}, {"projectId", a.project_id}, {"agents", a.agents}, {"targets", targets},
            {"operatorRequestId", json_optional(a.operator_request_id)},
            {"operatorRequestSha256", json_optional(a.operator_request_sha256)},
            {"traceId", json_optional(a.trace_id)}};
  const InvokeAnswer answer = testing::deliver_and_await("run_orch", std::move(args));
  if (answer.json.empty()) return {};
  return {answer.ok, Json::parse(answer.json)};
}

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

// One codex double in a private pane answering one `run_orch` after another,
// each answer read from a file the test writes before the mission; the
// transcript is emptied at each prompt, so the screen shows that answer only.
struct PaneRounds {
  MissionRig rig;
  testing::PrivateTmux tmux;
  fs::path answer = tmux.dir() / "answer.txt";
  std::string pane;
  int round = 0;

  explicit PaneRounds(std::string_view layout) {
    rig.make_git_project();
    rig.ollama.script({{"generate_response", "Synthèse : alertes relues."}});
    script(layout);
    pane = tmux.start_client("s-codex", "codex", rig.project.path());
    tmux.wait_for(pane, "context left");
  }
  void script(std::string_view layout) const {
    tmux.script("codex", fmt::format("set busy_ms 300\nset echo off\n{}\nclear busy\n"
                                     "run busy cat '{}'; n=$(printf '%s' \"$CORVANE_DOUBLE_PROMPT\" | sed -n "
                                     "'s/.*suffixe FIN_\\([0-9]*\\)\\].*/\\1/p'); echo \"[CORVANE_REPONSE_FIN_$n]\"\n",
                                     layout, answer.string()));
  }
  // A live order to the running double, applied before this returns.
  void control(const std::string& order) const {
    tmux.control("codex", order);
    const auto deadline = std::chrono::steady_clock::now() + testing::PrivateTmux::kPaneWaitLimit;
    while (fs::exists(tmux.bin() / "codex.control") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(fs::exists(tmux.bin() / "codex.control"));
  }
  // The pane's answer to one mission: `lines`, as the double draws them.
  testing::Answer ask(const std::vector<std::string>& lines) {
    testing::write_text(answer, fmt::format("{}\n", fmt::join(lines, "\n")));
    return deliver_run_orch(OrchMissionArgs{"Relire les alertes", "app", {"codex"}, {{"codex", pane}}, {}, {},
                                            fmt::format("p{}", round++)});
  }
  std::string size() const {
    return text_trim_ws(tmux.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}).stdout_bytes);
  }
  // Every codex answer of the rounds, as stored, as shown, and the synthesis prompts.
  std::vector<std::string> kept_texts() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(rig.home.path()))
      if (entry.path().filename() == "reponse-codex.md") out.push_back(testing::read_text(entry.path()));
    std::lock_guard lock(rig.mutex);
    for (const auto& [name, payload] : rig.page)
      if (name == "orch:response" && payload.value("agent", "") == "codex") out.push_back(payload.value("text", ""));
    return out;
  }
  // `own` is in an answer file, a shown answer and a synthesis prompt.
  void expect_kept(const std::string& own) const {
    const auto texts = kept_texts();
    std::size_t places = 0;
    for (const auto& text : texts) places += text.find(own) != std::string::npos;
    EXPECT_GE(places, 2u) << own;
    const std::string quoted = Json(own).dump();
    const auto requests = rig.ollama.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [&](const std::string& r) {
      return r.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
    })) << own;
  }
};

// Every 12-character run of each secret.
std::vector<std::string> twelve_character_runs(const std::vector<std::string>& secrets) {
  std::vector<std::string> runs;
  for (const auto& secret : secrets)
    for (std::size_t at = 0; at + 12 <= secret.size(); ++at) runs.push_back(secret.substr(at, 12));
  return runs;
}

std::size_t runs_found(const std::string& text, const std::vector<std::string>& runs) {
  std::size_t found = 0;
  for (const auto& run : runs) found += text.find(run) != std::string::npos;
  return found;
}

// A pane agent's answer as its 80-column, 24-row screen shows it. Two Slack
// webhooks (one cut inside its secret part, one inside its host name), a
// project key over three rows and a GitHub token cut right after its prefix,
// as the terminal wraps them or as a client that breaks its long lines itself
// and indents the rest; three webhooks cut by the row end of a frame the
// client draws around its answer; three values after a credential's name
// whose row ended on a blank; a private key whose opening line, or a project
// key whose first row, has left the screen. No part of a secret is stored,
// shown, returned or passed on to the synthesis; the answer's own lines are,
// a long sentence in its rows, an address cut before "sk-" whole.
TEST(RunOrch, SlowCredentialsCutIntoAPanesRowsAreKeptNowhere) {
  constexpr std::size_t kColumns = 80;
  const std::string hook_a = "hooks.slack.com/services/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";
  const std::string hook_b = "hooks.slack.com/services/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";
  const auto alphabet = [](std::size_t n, std::uint32_t seed) {
    constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      out += chars[(seed >> 24) % chars.size()];
    }
    return out;
  };
  std::string sk_tail = alphabet(156, 7);
  std::ranges::replace(sk_tail, '+', '-');
  std::ranges::replace(sk_tail, '/', '_');
  const std::string sk = "sk-proj-" + sk_tail;
  std::string ghp_tail = alphabet(36, 11);
  std::ranges::replace(ghp_tail, '+', 'q');
  std::ranges::replace(ghp_tail, '/', 'Z');
  const std::string ghp = "ghp_" + ghp_tail;
  ASSERT_EQ(sk.size(), 164u);
  // A line whose first row ends after `kept` characters of the credential.
  const auto cut_line = [&](std::string lead, const std::string& credential, std::size_t kept) {
    EXPECT_LE(lead.size() + 1, kColumns - kept) << lead;
    lead.resize(kColumns - kept, ' ');
    return lead + credential;
  };
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  ASSERT_EQ(sentence.size(), 150u);
  ASSERT_TRUE(sentence[kColumns - 1] != ' ' && sentence[kColumns] != ' ');

  std::vector<std::string> key;
  for (std::uint32_t i = 0; i < 30; ++i) key.push_back(alphabet(i == 29 ? 38 : 70, 100 + i) + (i == 29 ? "==" : ""));

  // The same line as the frame cuts it: its inner width is the pane's less 4.
  const auto framed_cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
    lead.resize(kColumns - 4 - kept, ' ');
    return lead + credential;
  };
  const std::string hook_c = "hooks.slack.com/services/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";
  // A line whose first row ends on the blank after `words`.
  const auto on_blank = [&](std::string lead, const std::string& words, const std::string& value) {
    while (text_display_width(lead) + text_display_width(words) + 1 < kColumns) lead += ' ';
    return lead + words + " " + value;
  };
  const std::string hex[] = {alphabet(40, 21), alphabet(40, 22), alphabet(40, 23)};
  const auto to_hex = [](std::string value) {
    for (char& c : value) c = "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
    return value;
  };
  const std::string values[] = {to_hex(hex[0]), to_hex(hex[1]), to_hex(hex[2])};
  // Its row end falls between "de" and "sk-".
  const std::string url = "Fiche du produit retenu pour ce poste : https://exemple.fr/mobilier/un-bureau-de"
                          "sk-assis-debout-reglable-en-hauteur-plateau-chene-clair-120x60-cadre-noir-livraison-"
                          "sous-8-jours-reference-471";
  ASSERT_EQ(url.substr(kColumns - 2, 5), "desk-");

  struct Case {
    std::string name;
    std::string layout;
    std::vector<std::string> lines;
    std::vector<std::string> secrets;
    std::vector<std::string> own;  // rows of the answer's own lines, as the screen shows them
  };
  const std::vector<std::string> cuts = {
      "Contribution de codex : relire les alertes.",
      sentence,
      cut_line("Prod : ", "https://" + hook_a, 8 + 49 + 11),
      cut_line("Alerte de garde : ", "https://" + hook_b, 8 + 14),
      "Cle du projet : " + sk,
      cut_line("Jeton GitHub : ", ghp, 4),
      "Fin de codex.",
  };
  const std::vector<std::string> cut_secrets = {hook_a.substr(25), hook_b.substr(25), sk_tail, ghp_tail};
  std::vector<std::string> key_lines = {"Voici la cle de deploiement :", "-----BEGIN OPENSSH PRIVATE KEY-----"};
  key_lines.insert(key_lines.end(), key.begin(), key.end());
  key_lines.insert(key_lines.end(), {"-----END OPENSSH PRIVATE KEY-----", "Fin de codex."});
  std::vector<std::string> key_secrets = key;
  key_secrets.push_back("-----END OPENSSH");
  const std::string head = "Contribution de codex : relire les alertes.";
  const std::string rest = sentence.substr(kColumns);
  std::vector<std::string> wrapped = cuts;
  wrapped.insert(wrapped.begin() + 2, url);
  const std::vector<std::string> framed = {
      head, sentence, framed_cut("Prod : ", "https://" + hook_a, 8 + 49 + 11),
      framed_cut("Alerte de garde : ", "https://" + hook_b, 8 + 14), framed_cut("Equipe : ", "https://" + hook_c, 8 + 27),
      "Fin de codex.",
  };
  const std::vector<std::string> blanks = {
      head,
      on_blank("Reglages :", "Clé du service, API key", values[0]),
      on_blank("La passerelle lit sa cle dans l'en-tete, voyez la documentation de son", "API", "key " + values[1]),
      on_blank("Appel :", "En-tête Authorization: Bearer", values[2]),
      "Fin de codex.",
  };
  // The key's first row holds its 10 first characters. The screen shows the
  // last 19 rows of the transcript while busy, 20 once ready: with 15 rows,
  // the marker's and the double's reply ("• Done.", once ready) after the
  // key, the first row shown is the key's second.
  std::vector<std::string> top = {head, cut_line("Cle du projet : ", sk, 10)};
  for (int i = 1; i <= 15; ++i) top.push_back(fmt::format("Point {} : relu.", i));
  top.push_back("Fin de codex.");
  const std::string inner_rest = sentence.substr(kColumns - 4);
  const Case cases[] = {
      {"wrapped by the terminal", "", wrapped, cut_secrets,
       {head, sentence.substr(0, kColumns) + "\n" + rest, url, "Fin de codex."}},
      {"broken by the client, indented", "set wrap_indent 2", cuts, cut_secrets,
       {head, sentence.substr(0, kColumns) + "\n  " + rest, "Fin de codex."}},
      {"framed", "set frame on", framed, {hook_a.substr(25), hook_b.substr(25), hook_c.substr(25)},
       {head, sentence.substr(0, kColumns - 4), inner_rest, "Fin de codex."}},
      {"cut on a blank", "", blanks, {values[0], values[1], values[2]}, {head, "Fin de codex."}},
      {"key block whose opening line left the screen", "", key_lines, key_secrets, {"Fin de codex."}},
      {"key whose first row left the screen", "", top, {sk_tail}, {"Point 1 : relu.", "Fin de codex."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaneRounds pane(c.layout);
    ASSERT_EQ(pane.size(), "80x24");
    auto got = pane.ask(c.lines);
    ASSERT_TRUE(got.ok) << got.value;
    // Every 12-character run of every secret, anywhere.
    const auto runs = twelve_character_runs(c.secrets);
    pane.rig.expect_kept_nowhere(runs);
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    // The answer's own lines, in the answer file, the event and the synthesis prompt.
    for (const auto& own : c.own) pane.expect_kept(own);
  }
}

// A pane agent's answer behind a margin its client draws on one side only,
// its lines broken two columns short of the pane: a gutter "│ ", a border
// " │" at the right, a quote's "> ", at 80 and at 132 columns. A webhook cut
// in its host name, one cut in its secret and a project key over three rows
// are kept nowhere; the answer's other lines are. Then a table in a frame,
// its rows as wide as the frame, one naming an API key: only that row goes.
TEST(RunOrch, SlowCredentialsBehindAOneSidedMarginAreKeptNowhere) {
  const std::string hook_a = "hooks.slack.com/services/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";
  const std::string hook_b = "hooks.slack.com/services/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";
  const std::string sk_tail =
      std::string("Rk3vT9xQ2mLp7Wz4Nc8Yb1Hd6Fs0Gj5Ka-Qe2Ux7Vr9Mt4Pw1Zn8Lb3Cy6Jh0Df5Xs2Ag7Ek_Ho9Iu4Op1Tl6Wq3Rz8Sm5Nx0Vb7Ck2"
                  "Gd9Fy4Hu1Je6Ka3Lb8Mc5Nd0Pe7Qf2Rg9Sh4Ti1Uj6Vk3Wl8Xm5Yn0Zo7Ap2Bq")
          .substr(0, 156);
  const std::string sk = "sk-proj-" + sk_tail;
  ASSERT_EQ(sk.size(), 164u);
  const std::string sentence =
      "La configuration des alertes reste lisible : chaque canal a un nom, un responsable et une frequence, "
      "et rien ne part sans une relecture par la garde !";
  // The lines of one answer `columns` wide behind a one-sided margin.
  const auto margin_answer = [&](std::size_t columns, std::string_view name) {
    const std::size_t inner = columns - 2;
    const auto cut = [&](std::string lead, const std::string& credential, std::size_t kept) {
      lead.resize(inner - kept, ' ');
      return lead + credential;
    };
    return std::vector<std::string>{
        fmt::format("Contribution de codex ({}) : relire les alertes.", name),
        cut("Prod : ", "https://" + hook_a, 8 + 14),
        cut("Garde : ", "https://" + hook_b, 8 + 49 + 11),
        "Cle du projet : " + sk,
        sentence,
        fmt::format("Fin de codex ({}).", name),
    };
  };
  const std::vector<std::string> secrets = {hook_a.substr(25), hook_b.substr(25), sk_tail};
  const auto runs = twelve_character_runs(secrets);

  PaneRounds pane("");
  ASSERT_EQ(pane.size(), "80x24");
  std::vector<std::string> own;
  for (const auto& [layout, name] : std::vector<std::pair<std::string, std::string>>{
           {"left", "gouttiere"}, {"right", "bordure"}, {"quote", "citation"}}) {
    SCOPED_TRACE(name);
    pane.control("set frame " + layout + "\n");
    auto got = pane.ask(margin_answer(80, name));
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    own.push_back(fmt::format("Contribution de codex ({}) : relire les alertes.", name));
    own.push_back(fmt::format("Fin de codex ({}).", name));
  }
  // The sentence's rows, broken at the margin's inside.
  own.push_back(sentence.substr(0, 78));
  own.push_back(sentence.substr(78));

  // A table whose rows fill the frame's inside (76 columns) exactly.
  const auto table_row = [](std::string a, std::string b, std::string c) {
    a.resize(12, ' ');
    b.resize(28, ' ');
    c.resize(26, ' ');
    return "| " + a + " | " + b + " | " + c + " |";
  };
  const std::vector<std::string> table = {
      table_row("Service", "Acces", "Note"),
      "|" + std::string(14, '-') + "|" + std::string(30, '-') + "|" + std::string(28, '-') + "|",
      table_row("Slack", "webhook de l'equipe", "a renouveler en mars"),
      table_row("OpenAI", "API key du projet", "stockee dans le coffre"),
      table_row("GitHub", "jeton de lecture", "expire en juin"),
      table_row("Sentry", "DSN public", "sans secret"),
  };
  for (const auto& row : table) ASSERT_EQ(row.size(), 76u) << row;
  pane.control("set frame on\n");
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "table naming a key" : "table without it");
    std::vector<std::string> lines = {named ? "Inventaire des acces :" : "Inventaire des acces, sans cle :"};
    for (const auto& row : table)
      if (named || row.find("API key") == std::string::npos) lines.push_back(row);
    lines.push_back(named ? "Fin de l'avis." : "Fin de l'avis, sans cle.");
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    const auto texts = pane.kept_texts();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("API key") != std::string::npos) {
        for (const auto& text : texts) EXPECT_EQ(text.find("stockee dans le coffre"), std::string::npos);
      } else {
        pane.expect_kept(lines[i]);
      }
    }
  }

  // The gutter at 132 columns, in a pane of its own.
  pane.script("set frame left");
  const auto wide = pane.tmux.tmux({"new-session", "-d", "-P", "-F", "#{pane_id}", "-s", "s-wide", "-x", "132", "-y",
                                    "24", "-c", pane.rig.project.path().string(), "exec " + (pane.tmux.bin() / "codex").string()});
  ASSERT_EQ(wide.exit_code, 0u) << wide.stderr_bytes;
  pane.pane = text_trim_ws(wide.stdout_bytes);
  pane.tmux.wait_for(pane.pane, "context left");
  ASSERT_EQ(pane.size(), "132x24");
  {
    SCOPED_TRACE("gutter at 132 columns");
    auto got = pane.ask(margin_answer(132, "large"));
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    own.push_back("Contribution de codex (large) : relire les alertes.");
    own.push_back("Fin de codex (large).");
  }

  pane.rig.expect_kept_nowhere(runs);
  std::size_t leaked = 0;
  for (const auto& text : pane.kept_texts()) leaked += runs_found(text, runs);
  EXPECT_EQ(leaked, 0u);
  for (const auto& line : own) pane.expect_kept(line);
}

// An 80x24 pane whose answer's first line has scrolled partly off: the first
// row shown opens with a tail of that line. A webhook cut in its host name, a
// token's or a webhook's tail before words or alone, a random token whose
// name scrolled off: no piece is kept, and the answer's last line is. An
// ordinary tail stays: a long sentence, a path of words, a path with sizes
// and a year.
TEST(RunOrch, SlowTailsCutAtTheScreensTopAreKeptNowhere) {
  constexpr std::size_t kColumns = 80;
  const std::string hook = "hooks.slack.com/services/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";
  const std::string ghp = "ghp_Vb7Kq2Xz9LmR4tWc8Np3Hs6Dy1Fj5Gu0Ae2Q";
  ASSERT_EQ(ghp.size(), 40u);
  const std::string random = "Tq8Lw2Zc5Vn9Rk3Xm7Bp4Hd1";
  const std::string sentence =
      "Pour la suite de la configuration, la garde relit chaque soir les alertes du canal principal et note "
      "dans le registre ce qui a change depuis la veille, sans rien recopier des messages recus.";
  const std::string words = "https://exemple.fr/catalogue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur";
  const std::string sizes =
      "https://exemple.fr/mobilier/bureaux/bureau-assis-debout-160x80-chene/plateau-stratifie-pieds-telescopiques-2024";
  struct Case {
    std::string name;
    std::string line;     // the line cut at the top
    std::size_t shown;    // from this byte on, it shows
    std::vector<std::string> secrets;
    std::string kept;     // what must stay of it
  };
  const auto at = [](const std::string& line, std::string_view from) { return line.find(from); };
  const std::string hook_line = "Alerte de garde : https://" + hook;
  const std::string ghp_line = "Jeton GitHub : " + ghp + " : à révoquer.";
  const std::string b_line = "Webhook de prod : https://" + hook + " : à révoquer.";
  const std::string random_line = "Le service lit son secret: " + random + " puis la suite de la phrase.";
  const std::string sentence_line = sentence;
  const std::vector<Case> cases = {
      {"webhook cut in its host name", hook_line, at(hook_line, "ooks.slack"), {hook.substr(25)}, ""},
      {"token's tail before words", ghp_line, at(ghp_line, ghp.substr(4)), {ghp.substr(4)}, ""},
      {"webhook's B tail before words", b_line, at(b_line, "B07KN"), {hook.substr(37)}, ""},
      {"token's last 30 characters alone", "Jeton GitHub : " + ghp, 15 + 10, {ghp.substr(10)}, ""},
      {"B's last 4 characters and the secret alone", hook_line, at(hook_line, "Z6PA/"), {hook.substr(44)}, ""},
      {"random token before a sentence", random_line, at(random_line, random), {random}, ""},
      {"long sentence", sentence_line, at(sentence_line, "ration, la garde"), {}, "ration, la garde relit"},
      {"path of words", words, at(words, "ue/mobilier"), {}, "ue/mobilier/bureaux/bureau-assis-debout-reglable-en-hauteur"},
      {"path with sizes and a year", sizes, at(sizes, "0-chene/"), {}, "0-chene/plateau-stratifie-pieds-telescopiques-2024"},
  };
  std::vector<std::string> secrets;
  for (const auto& c : cases) secrets.insert(secrets.end(), c.secrets.begin(), c.secrets.end());
  const auto runs = twelve_character_runs(secrets);

  PaneRounds pane("");
  ASSERT_EQ(pane.size(), "80x24");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.shown, std::string::npos);
    // The line padded so that its row break falls where it shows from: the
    // screen shows the transcript's last 20 rows once ready, the last three
    // being the end marker's, the reply's and the last line's.
    std::string line = c.line;
    const std::size_t pad = (kColumns - c.shown % kColumns) % kColumns;
    line.insert(line.find(' ') + 1, pad, ' ');
    const std::size_t shown = c.shown + pad;
    ASSERT_EQ(shown % kColumns, 0u);
    const std::size_t tail_rows = (text_display_width(line.substr(shown)) + kColumns - 1) / kColumns;
    std::vector<std::string> lines = {"Contribution de codex : relire les alertes.", line};
    for (std::size_t i = tail_rows; i < 17; ++i) lines.push_back(fmt::format("Point {} : relu.", i));
    const std::string last = fmt::format("Fin de codex ({}).", c.name);
    lines.push_back(last);
    auto got = pane.ask(lines);
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    pane.expect_kept(last);
    if (!c.kept.empty()) pane.expect_kept(c.kept);
  }
  pane.rig.expect_kept_nowhere(runs);
  std::size_t leaked = 0;
  for (const auto& text : pane.kept_texts()) leaked += runs_found(text, runs);
  EXPECT_EQ(leaked, 0u);
}

// A password's value in a pane agent's answer, as the screen shows it: after
// "password=", at 100 columns, with the value on the name's row, opening the
// next row, or after a blank in the name row's last column; after the French
// "mot de passe :", words between the name and its colon too, at 80 columns,
// on one row or across a break; a key after "token:" and a blank in the last
// column. No part of a value is stored, shown, returned or passed on to the
// synthesis; sentences about a password are kept.
TEST(RunOrch, SlowPasswordsInAPanesAnswerAreKeptNowhere) {
  const std::string values[] = {"Tq7!mZ2#vL9@pX4rK8&w", "Hb3$nW8*eR5^cY1(jU6)", "Pm4+sD9?fG2;kL7=zX5!",
                                "Wn8@qE3#rT6$yU1&iO4*", "Zc5&vB2!nM7#aS4@dF9+", "Ky6^hJ1*gF8!dS3#aQ7&",
                                "Rb2#xN7!cV4@zM9$lK5^"};
  std::string sk = "sk-proj-";
  for (std::uint32_t seed = 5; sk.size() < 164; seed = seed * 1664525u + 1013904223u)
    sk += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(seed >> 24) % 64];
  const std::string head = "Contribution de codex : acces de recette.";
  const std::string change = "Changez le mot de passe : il expire dans trente jours.";
  const std::string rule = "Le mot de passe doit compter au moins douze caractères, dont un chiffre.";
  const std::string fin = "Fin de codex.";
  // A line whose first row ends with `words`, then a blank in its last column
  // when `blank`, the value opening the next row.
  const auto at_break = [](std::size_t columns, std::string lead, const std::string& words, const std::string& value,
                           bool blank) {
    while (text_display_width(lead) + text_display_width(words) + (blank ? 1 : 0) < columns) lead += ' ';
    return lead + words + (blank ? " " : "") + value;
  };
  struct Case {
    std::size_t columns;
    std::vector<std::string> lines;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {80,
       {head, "Mot de passe : " + values[0], at_break(80, "Recette :", "Mot de passe :", values[1], true),
        "Le mot de passe administrateur est : " + values[2],
        at_break(80, "Serveur :", "Le mot de passe administrateur est :", values[3], true), change, rule, fin},
       {values[0], values[1], values[2], values[3]}},
      {100,
       {head, at_break(100, "Base de recette :", "password=", values[4], true),
        at_break(100, "Base de production :", "password=", values[5], false), "Connexion : password=" + values[6],
        at_break(100, "Service :", "token:", sk, true), change, rule, fin},
       {values[4], values[5], values[6], sk.substr(8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    PaneRounds pane("");
    pane.tmux.tmux({"resize-window", "-t", pane.pane, "-x", std::to_string(c.columns), "-y", "24"});
    ASSERT_EQ(pane.size(), fmt::format("{}x24", c.columns));
    auto got = pane.ask(c.lines);
    ASSERT_TRUE(got.ok) << got.value;
    const auto runs = twelve_character_runs(c.secrets);
    pane.rig.expect_kept_nowhere(runs);
    EXPECT_EQ(runs_found(got.value.dump(), runs), 0u) << got.value;
    for (const auto& text : pane.kept_texts()) EXPECT_EQ(runs_found(text, runs), 0u);
    for (const auto& own : {head, change, rule, fin}) pane.expect_kept(own);
  }
}

}  // namespace
}  // namespace corvane
