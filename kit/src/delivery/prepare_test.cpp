// Preparing delivery missions on real deliveries: the Operator queue with its
// real firewall, managed client doubles on a private tmux server and the
// Ollama double as the local synthesizer.
#include "delivery/prepare.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "delivery/checks.hpp"
#include "delivery/test_fixture.hpp"
#include "diagnostics/journal.hpp"
#include "interactive_testing.hpp"
#include "ollama_double.hpp"
#include "operator/request.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::error_of;
using delivery_testing::Workspace;
using testing::OllamaDouble;
using testing::PrivateTmux;
using testing::ScopedEnv;

// The exact error texts are compared, which tells apart the refusals that prepare makes one after
// another.
constexpr const char* kTwoClients = "DELIVERY-MISSION: deux clients distincts requis";
constexpr const char* kReproduce = "DELIVERY-MISSION: reproduire le defaut initial avant de preparer la construction";

// Overrides the login path for the lifetime of the object and clears it on destruction, also when
// an ASSERT leaves the test early.
struct LoginPath {
  explicit LoginPath(const std::string& path) { wsl_override_login_path(path); }
  ~LoginPath() { wsl_override_login_path(std::nullopt); }
};

// A created delivery; `reproduce` publishes a failed baseline on its digest.
struct Mission {
  // The order of these members matters: the environment variable and the view need `site`, and
  // `folder` needs `view`.
  Workspace site;
  ScopedEnv home_env{"CORVANE_HOME", site.home.path().string()};
  DeliveryView view = site.create();
  fs::path folder = site.folder(view);

  // The receipt is written directly, without running any check. On a new delivery the current
  // digest is still the baseline's, which is what makes prepare accept the failure as the
  // reproduced defect.
  void reproduce() {
    delivery_testing::publish_receipt(folder, delivery_testing::consistent_receipt(
                                                  view.id, site.input().scenarios, "baseline", 10, "failed",
                                                  *view.current_sha256));
  }
  const fs::path& home() const { return site.home.path(); }
  // Lists the names and not just a count, so a test can also check how a mission file is named.
  std::vector<std::string> missions() const {
    std::vector<std::string> out;
    for (const auto& name : testing::entry_names(folder)) {
      if (name.starts_with("mission-")) out.push_back(name);
    }
    return out;
  }
  // Reads up to 200 events of this delivery and the "delivery" component, then adds one for each
  // whose code matches.
  std::size_t events(const std::string& code) const {
    std::size_t n = 0;
    for (const auto& e : diag_read_events(home(), 200, {view.id, "delivery", std::nullopt})) n += e.code == code;
    return n;
  }
};

// The teams cover a duplicate, an unknown client, wrong case, three clients and one client.
TEST(DeliveryMission, TeamAndReproducedDefectComeFirst) {
  for (const auto& team : std::vector<std::vector<std::string>>{
           {"codex", "codex"}, {"kimi", "codex"}, {"Codex", "grok"}, {"fable", "codex", "grok"}, {"fable"}}) {
    // The home does not exist and the id is malformed, yet the team error comes back, which proves
    // that the names are checked before the delivery is opened.
    EXPECT_EQ(error_of(delivery_prepare_mission_request("/nonexistent", "not-an-id", team)), kTwoClients);
  }
  Mission m;
  // The team is valid here, so the refusal comes from the delivery having no baseline receipt yet.
  EXPECT_EQ(error_of(delivery_prepare_mission_request(m.home(), m.view.id, {"fable", "codex"})), kReproduce);
  EXPECT_TRUE(m.missions().empty());
}

TEST(DeliveryMission, ChangedCopyProfileIsRefused) {
  Mission m;
  m.reproduce();
  auto profile = projects_find(m.home(), m.view.project_id).value();
  // One gate more than the delivery gate is enough, since prepare compares the whole list.
  profile.gates.push_back("make test");
  project_save(m.home(), profile).value();
  EXPECT_EQ(error_of(delivery_prepare_mission_request(m.home(), m.view.id, {"fable", "codex"})),
            "DELIVERY-PROJECT: profil de copie modifie");
}

// The Ollama double lists a model and no worker pane exists, so the clients are what the test
// leaves missing. The result must still be a value and not an error, with one journal event, no
// request and no mission file.
TEST(DeliveryMission, AnIneligibleTeamGetsThePreflightAndFilesNothing) {
  PrivateTmux tmux;  // no worker anywhere
  OllamaDouble ollama;
  ScopedEnv host("OLLAMA_HOST", ollama.host());
  ollama.script({{"models", Json::array({{{"name", "qwen2.5:latest"}}})}});
  Mission m;
  m.reproduce();
  auto report = delivery_prepare_mission_request(m.home(), m.view.id, {"fable", "codex"});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->at("schema"), "corvane.delivery-mission-preflight.v1");
  EXPECT_EQ(report->at("status"), "blocked_prerequisite");
  EXPECT_EQ(report->at("request_prepared"), false);
  EXPECT_EQ(report->at("agents"), Json::array({"fable", "codex"}));
  EXPECT_EQ(report->at("workers").size(), 2u);
  EXPECT_EQ(report->at("diagnostic_recorded"), true);
  EXPECT_EQ(m.events("DELIVERY-PREREQUISITE"), 1u);
  EXPECT_TRUE(operator_request_list_all(m.home()).empty());
  EXPECT_TRUE(m.missions().empty());
}

// Calls the report function directly with hand-made rows, so it needs no delivery, tmux or Ollama.
TEST(DeliveryMission, PreflightAdviceAndHumanAction) {
  OperatorEligibilityReport report;
  report.agents = {"fable", "codex"};
  report.blocking_codes = {"b"};
  // "authentication" is a human state and sets the flag for the team. The codex row is "ready" but
  // its last field is false, so its advice is still to check the client and its link to this copy.
  report.agent_rows = {{"fable", "subscription", "authentication", false, false, false, false},
                       {"codex", "subscription", "ready", true, true, true, false}};
  const Json out = delivery_mission_preflight("id", report, "conseil", false);
  EXPECT_EQ(out.at("human_action_required"), true);
  EXPECT_EQ(out.at("workers")[0].at("next_action"), "Se connecter dans le client, puis rafraichir.");
  EXPECT_EQ(out.at("workers")[1].at("next_action"),
            "Verifier le client dedie et son rattachement a cette copie, puis rafraichir.");
  EXPECT_EQ(out.at("next"), "conseil");
  EXPECT_EQ(out.at("synthesis_ready"), false);
  // Now "busy" replaces the human state, and the last field of the codex row turns true, which
  // changes its advice to a ready client.
  report.agent_rows = {{"fable", "subscription", "busy", false, false, false, false},
                       {"codex", "subscription", "ready", true, true, true, true}};
  const Json calm = delivery_mission_preflight("id", report, "conseil", true);
  EXPECT_EQ(calm.at("human_action_required"), false);
  EXPECT_EQ(calm.at("workers")[1].at("next_action"), "Client pret ; verifier les autres prerequis de l'equipe.");
  // Stays false even with a ready row, because this report is only for a blocked team.
  EXPECT_EQ(calm.at("ready"), false);
}

// Probes every 100 ms for up to 15 seconds. A failed probe is simply tried again, and running out
// of time records a failure without stopping the calling test.
void wait_ready(const std::string& target, const std::string& agent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = pilot_probe_pane(target, agent);
    if (probe && probe->state == "ready") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << target << " never became ready";
}

TEST(DeliveryMission, AnEligibleTeamFilesOnePendingRequestOnce) {
  PrivateTmux tmux;
  // Puts the client doubles' folder ahead of the system folders on the login path.
  LoginPath path{tmux.bin().string() + ":/usr/bin:/bin"};
  OllamaDouble ollama;
  ScopedEnv host("OLLAMA_HOST", ollama.host());
  ollama.script({{"models", Json::array({{{"name", "qwen2.5:latest"}}})}});
  Mission m;
  m.reproduce();
  const std::string copy = (m.folder / "candidate").string();
  for (const auto& [agent, client] : {std::pair{"fable", "claude"}, std::pair{"codex", "codex"}}) {
    // The session name joins the agent and the delivery's project id, and the session starts in
    // the candidate copy. Both tie the worker to this delivery and not to its source project.
    const std::string session = std::string("corvane-") + agent + "-worker-" + m.view.project_id;
    auto pane = tmux_open_worker_session_default(session, agent, (tmux.bin() / client).string(), copy);
    ASSERT_TRUE(pane) << pane.error();
    // Eligibility is judged from the live panes, so each client must have reached its ready screen
    // before prepare is called.
    wait_ready(pane->target, agent);
  }

  auto first = delivery_prepare_mission_request(m.home(), m.view.id, {"fable", "codex"});
  ASSERT_TRUE(first) << first.error();
  // An ineligible team would also return a value, so the schema is what shows that the request was
  // filed.
  ASSERT_EQ(first->at("schema"), "corvane.delivery-mission.v1") << first->dump();
  EXPECT_EQ(first->at("deduplicated"), false);
  EXPECT_EQ(first->at("task"), m.view.task);
  const auto request = operator_request_load(m.home(), first->at("request_id").get<std::string>()).value();
  EXPECT_EQ(request.status, "pending");
  EXPECT_EQ(request.intent, "consult_then_build");
  // The lifetime is the 900 seconds of kDeliveryMissionTtlSecs, counted from the creation time.
  EXPECT_EQ(request.expires_at, request.created_at + 900);
  EXPECT_EQ(first->at("expires_at"), request.expires_at);
  ASSERT_EQ(m.missions().size(), 1u);
  // "mission-.json" has 13 characters and the padded time 20, so the name must have 33.
  EXPECT_EQ(m.missions()[0].size(), std::string("mission-.json").size() + 20);
  EXPECT_EQ(m.events("DELIVERY-READY"), 1u);

  // Same team and task while the first request is still pending: the queue hands back the same
  // request, and the mission file on disk already names it, so the count stays at one.
  auto second = delivery_prepare_mission_request(m.home(), m.view.id, {"fable", "codex"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("request_id"), first->at("request_id"));
  EXPECT_EQ(second->at("deduplicated"), true);
  EXPECT_EQ(m.missions().size(), 1u);
  // Loads the view again to show that the mission file leads back to the same request.
  EXPECT_EQ(delivery_load_view(m.home(), m.view.id)->mission->at("request_id"), first->at("request_id"));
}

}  // namespace
}  // namespace corvane
