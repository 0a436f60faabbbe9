/*
 * Checks the two ends of preparing a run: the refusals of pilot_validate_request and the request
 * that pilot_build_request makes from the desktop settings. The refusal test starts from one valid
 * request and spoils it per table row, comparing the exact French text. The build test needs no
 * real folder, since building copies and derives values without validating them.
 */
#include "pilot/run/request.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pilot/run/start.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Everything here must pass validation, otherwise a row of the table could fail for a reason it
// did not choose. The project must therefore be an existing folder, and the contract's 600 seconds
// just cover the total timeout.
PilotRequest valid_request(const std::filesystem::path& project) {
  PilotRequest r;
  r.run_id = "pilot-20250101_1";
  r.project = project;
  r.contract.objective = "faire passer les tests";
  r.contract.agents = {"codex"};
  r.contract.allowed_paths = {"src", "tests"};
  r.contract.max_duration_secs = 600;
  r.passport.agent = "codex";
  r.passport.permissions = {"read", "write"};
  r.total_timeout = 600s;
  r.turn_timeout = 120s;
  r.gate_timeout = 60s;
  r.settle_for = 2s;
  r.poll_interval = 1s;
  r.max_turns = 5;
  return r;
}

// Folds success and failure into one string, so accepted and refused requests share the same table
// column.
std::string check(const PilotRequest& r) {
  auto ok = pilot_validate_request(r);
  return ok ? std::string("ok") : ok.error();
}

TEST(PilotValidateRequest, ChecksInOrderWithTheirTexts) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(PilotRequest&)> change;
    std::string expected;
  };
  // The refusal text quotes the path, so the expected string has to be put together at run time
  // from the temporary folder.
  const std::string missing = (dir.path() / "absent").string();
  const std::vector<Case> cases = {
      {"valid", [](PilotRequest&) {}, "ok"},
      {"empty run id", [](PilotRequest& r) { r.run_id = ""; }, "identifiant de run invalide"},
      {"blank in run id", [](PilotRequest& r) { r.run_id = "p 1"; }, "identifiant de run invalide"},
      {"dot in run id", [](PilotRequest& r) { r.run_id = "p.1"; }, "identifiant de run invalide"},
      {"accent in run id", [](PilotRequest& r) { r.run_id = "pé"; }, "identifiant de run invalide"},
      {"run id before objective",
       [](PilotRequest& r) {
         // Two fields are wrong at once; the run id is checked first, so its text must win over
         // "objectif vide".
         r.run_id = "a/b";
         r.contract.objective = "";
       },
       "identifiant de run invalide"},
      {"missing project", [&](PilotRequest& r) { r.project = dir.path() / "absent"; },
       "dossier projet introuvable : " + missing},
      {"blank objective", [](PilotRequest& r) { r.contract.objective = " \n\t\n "; }, "objectif vide"},
      {"no allowed path", [](PilotRequest& r) { r.contract.allowed_paths.clear(); },
       "aucun chemin autorisé"},
      {"absolute allowed path", [](PilotRequest& r) { r.contract.allowed_paths = {"src", "/etc"}; },
       "les chemins autorisés doivent être relatifs"},
      {"climbing allowed path", [](PilotRequest& r) { r.contract.allowed_paths = {"src/../.."}; },
       "un chemin autorisé ne peut pas remonter avec .."},
      {"20 turns", [](PilotRequest& r) { r.max_turns = 20; }, "ok"},
      {"21 turns", [](PilotRequest& r) { r.max_turns = 21; }, "max_turns doit être compris entre 1 et 20"},
      {"0 turns", [](PilotRequest& r) { r.max_turns = 0; }, "max_turns doit être compris entre 1 et 20"},
      {"zero poll", [](PilotRequest& r) { r.poll_interval = 0ns; },
       "les durées doivent être strictement positives"},
      {"zero gate", [](PilotRequest& r) { r.gate_timeout = 0ns; },
       "les durées doivent être strictement positives"},
      {"settle equal turn", [](PilotRequest& r) { r.settle_for = r.turn_timeout; },
       "settle_for doit être inférieur au timeout d'un tour"},
      {"settle just below", [](PilotRequest& r) { r.settle_for = r.turn_timeout - 1ns; }, "ok"},
      {"contract covers whole seconds",
       [](PilotRequest& r) {
         // Half a second over is tolerated because the total is cut to whole seconds before the
         // comparison: 600.5 becomes 600, which the contract covers.
         r.total_timeout = 600s + 500ms;
         r.contract.max_duration_secs = 600;
       },
       "ok"},
      {"contract too short",
       [](PilotRequest& r) {
         // The same total with one second less in the contract: 599 is below 600 and is refused.
         r.total_timeout = 600s + 500ms;
         r.contract.max_duration_secs = 599;
       },
       "la durée du pilote dépasse le contrat"},
      {"contract zero", [](PilotRequest& r) { r.contract.max_duration_secs = 0; },
       "la durée du pilote dépasse le contrat"},
  };
  for (const auto& c : cases) {
    // A fresh request per row keeps one change from leaking into the next.
    PilotRequest r = valid_request(dir.path());
    c.change(r);
    EXPECT_EQ(check(r), c.expected) << c.name;
  }
}

TEST(PilotBuildRequest, FillsTheDesktopRunAsTabled) {
  PilotStartSettings s;
  s.agent = "codex";
  s.project = "/home/u/apps/demo";
  s.objective = "corriger";
  s.allowed_paths = {"src"};
  s.gate_commands = {"make test", "npm test"};
  s.max_turns = 3;
  s.total_timeout_secs = 900;
  s.turn_timeout_secs = 300;
  s.gate_timeout_secs = 120;
  s.settle_secs = 5;

  // The start time 1000 makes the expiry easy to follow: 1000 + 900 seconds of budget + 300 of
  // margin gives the 2200 expected below.
  const auto r = pilot_build_request(s, "p42", std::filesystem::path("/h/pilot/p42.stop"), 1000);
  EXPECT_EQ(r.run_id, "p42");
  // The separator stands between the two commands, with none before the first or after the last.
  EXPECT_EQ(r.contract.criterion, "make test ; puis npm test");
  EXPECT_EQ(r.contract.agents, std::vector<std::string>{"codex"});
  // The contract's limit is taken from the total timeout, so a built request meets the duration
  // check of the validation.
  EXPECT_EQ(r.contract.max_duration_secs, 900u);
  EXPECT_EQ(r.passport.project, "demo");
  EXPECT_EQ(r.passport.role, "pilot");
  EXPECT_EQ(r.passport.permissions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(r.cancel_marker, std::filesystem::path("/h/pilot/p42.stop"));
  EXPECT_EQ(r.total_timeout, 900s);
  EXPECT_EQ(r.settle_for, 5s);
  EXPECT_EQ(r.poll_interval, 1s);
  EXPECT_TRUE(r.boundary_check);
  EXPECT_FALSE(r.require_agent_run);
  // The passport outlasts the budget by its margin.
  EXPECT_EQ(r.passport.expires_at, "2200");

  // The root keeps its single slash, nothing follows it, and the fallback name is used.
  EXPECT_EQ(pilot_project_short_name("/"), "project");
  // The trailing slash has to go first; otherwise the part after the last slash would be empty and
  // this would also give "project".
  EXPECT_EQ(pilot_project_short_name("/home/u/demo/"), "demo");
  EXPECT_TRUE(pilot_new_run_id().starts_with("p"));
  // Two ids made back to back must differ, which a plain clock reading might not guarantee.
  EXPECT_NE(pilot_new_run_id(), pilot_new_run_id());
}

}  // namespace
}  // namespace corvane
