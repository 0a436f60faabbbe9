/*
 * Checks the consent commands the page uses for autonomous mode, from the request to what stays on
 * disk. AutonomyHome points CORVANE_HOME at a temporary home with one saved project, "atelier"; a
 * test then sends commands by name through `call` and compares the JSON answer with the policy and
 * grant loaded back from that home. The last test skips the commands and calls
 * autonomy_status_view with chosen times, so that expiry can be checked to the second. The French
 * texts are compared literally, so rewording one in the commands means changing it here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "autonomy/operations.hpp"
#include "autonomy_commands/autonomy_view.hpp"
#include "continuity/operations.hpp"
#include "execution_profile/policy.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::call;

// `env` is declared after `home` because it takes its path. Members are destroyed in reverse, so
// the variable is let go before the directory it names.
struct AutonomyHome {
  testing::TempDir home;
  testing::TempDir project_dir;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};

  AutonomyHome() {
    ProjectProfile p = testing::app_profile("atelier", "Atelier", project_dir.path());
    p.configured = true;
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_TRUE(project_save(home.path(), p));
  }
  const fs::path& path() const { return home.path(); }
};

// The keys must match those the registered handlers read: projectId, allowedAgents and
// durationSecs.
Json enable_args(std::string project, std::vector<std::string> agents, std::uint64_t secs) {
  Json a = Json::object();
  a["projectId"] = std::move(project);
  Json list = Json::array();
  for (auto& s : agents) list.push_back(std::move(s));
  a["allowedAgents"] = std::move(list);
  a["durationSecs"] = secs;
  return a;
}

Json project_arg(std::string project) {
  Json a = Json::object();
  a["projectId"] = std::move(project);
  return a;
}

// Hashes the policy as it stands at the call, so call it again after a policy change. A home
// without a policy file works too: loading then gives a policy in recommend-only mode.
std::string current_policy_sha(const fs::path& home) {
  return execution_policy_sha256(execution_policy_load(home).value()).value();
}

TEST(AutonomyCommands, StatusWithoutGrantIsClosedAndEmptyIdIsRefused) {
  AutonomyHome h;
  const auto a = call("autonomy_status", project_arg("  atelier "));
  ASSERT_TRUE(a.ok) << a.value.dump();
  // Comparing the whole text also pins the key order and the zero values sent when there is no
  // grant. The id comes back without the spaces it was sent with.
  EXPECT_EQ(a.value.dump(),
            R"({"configured":false,"active":false,"projectId":"atelier","expiresAt":0,"transitionsUsed":0,)"
            R"("maxTransitions":0,"allowedAgents":[],"policySha256":")" +
                current_policy_sha(h.path()) + R"(","detail":"Mode autonome fermé pour cet atelier"})");
  const auto blank = call("autonomy_status", project_arg(" \t"));
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "sélectionne un projet avant le mode autonome");
}

TEST(AutonomyCommands, EnableClampsTheDurationAndSwitchesThePolicy) {
  // Asked and granted seconds: 0 is raised to 900, 3600 is kept, and 10,000,000 is cut to 604,800,
  // which is seven days.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 900}, {3600, 3600}, {10'000'000, 604'800}};
  for (const auto& [asked, granted] : cases) {
    // A new home for each case, since enabling switches the policy and the next line needs the
    // mode still unswitched.
    AutonomyHome h;
    ASSERT_EQ(execution_policy_load(h.path())->mode_change, kModeRecommendOnly);
    const std::uint64_t before = unix_now_secs();
    // "Codex" and "codex" become one agent and " fable " loses its spaces, hence the two names
    // expected below.
    const auto a = call("autonomy_enable", enable_args(" atelier", {"Codex", "codex", " fable "}, asked));
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(execution_policy_load(h.path())->mode_change, kModeAdapterConfirmed);
    const auto grant = autonomy_load_grant(h.path(), "atelier").value();
    // The command reads the clock itself, so the test compares the length of the grant and not its
    // end time.
    EXPECT_EQ(grant.expires_at - grant.issued_at, granted) << asked;
    EXPECT_GE(grant.issued_at, before);
    EXPECT_EQ(grant.max_retries, 8);
    EXPECT_FALSE(grant.run_id.has_value());
    EXPECT_EQ(grant.permissions, (AutonomyPermissions{true, true, true, true, true, true}));
    EXPECT_EQ(a.value["configured"], true);
    EXPECT_EQ(a.value["active"], true);
    EXPECT_EQ(a.value["maxTransitions"], 16);
    EXPECT_EQ(a.value["expiresAt"], grant.expires_at);
    EXPECT_EQ(a.value["allowedAgents"], Json::parse(R"(["codex","fable"])"));
    EXPECT_EQ(a.value["policySha256"], current_policy_sha(h.path()));
    EXPECT_EQ(a.value["detail"], "Reprises, replis et changements de profil bornés sont autorisés");
  }
}

TEST(AutonomyCommands, EnableRefusals) {
  AutonomyHome h;
  auto unknown = call("autonomy_enable", enable_args("ailleurs", {"codex"}, 3600));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "projet autonome introuvable");
  // The project is looked up before the policy is touched, so this refusal leaves no policy file.
  EXPECT_FALSE(fs::exists(h.path() / "execution-policy.json"));

  // No agent left: the policy is switched, no grant written.
  auto none = call("autonomy_enable", enable_args("atelier", {" ", ""}, 3600));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "consentement autonome hors bornes");
  // The mode is saved before the grant is checked, so a refused agent list does not undo the
  // switch.
  EXPECT_EQ(execution_policy_load(h.path())->mode_change, kModeAdapterConfirmed);
  EXPECT_FALSE(autonomy_load_grant(h.path(), "atelier"));

  // A build of the project waiting for resources: nothing is written.
  const fs::path policy_file = h.path() / "execution-policy.json";
  // The previous case wrote this file. Without removing it, the check that the refusal writes no
  // policy would fail.
  fs::remove(policy_file);
  auto state = continuity_new_state("run-1", "j-1", "atelier", "generated-plans/run-1.toml", {"codex"},
                                    std::string(64, 'a'), 100)
                   .value();
  ASSERT_TRUE(continuity_create(h.path(), state));
  ASSERT_TRUE(continuity_mark_waiting(h.path(), "run-1", "quota_exhausted", 110));
  auto engaged = call("autonomy_enable", enable_args("atelier", {"codex"}, 3600));
  EXPECT_FALSE(engaged.ok);
  EXPECT_EQ(engaged.value, "une mission est déjà engagée ; son contrat ne peut pas être élargi après le GO");
  EXPECT_FALSE(fs::exists(policy_file));
  EXPECT_FALSE(autonomy_load_grant(h.path(), "atelier"));
  // Once that build is settled the consent may be given.
  ASSERT_TRUE(continuity_cancel(h.path(), "run-1", 120));
  EXPECT_TRUE(call("autonomy_enable", enable_args("atelier", {"codex"}, 3600)).ok);
}

TEST(AutonomyCommands, DisableRevokesAndAPolicyEditNeedsANewConsent) {
  AutonomyHome h;
  auto missing = call("autonomy_disable", project_arg("atelier"));
  // Disabling without a grant is an error and not a silent success.
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "consentement autonome introuvable");

  ASSERT_TRUE(call("autonomy_enable", enable_args("atelier", {"codex"}, 3600)).ok);
  auto policy = execution_policy_load(h.path()).value();
  // Flips a setting that enabling never writes. The policy hash changes while the grant keeps the
  // old one: still configured, no longer active.
  policy.allow_local = !policy.allow_local;
  ASSERT_TRUE(execution_policy_save(h.path(), policy));
  auto edited = call("autonomy_status", project_arg("atelier"));
  ASSERT_TRUE(edited.ok);
  EXPECT_EQ(edited.value["configured"], true);
  EXPECT_EQ(edited.value["active"], false);
  // The view reports the hash of the current policy, not the one the grant was given for.
  EXPECT_EQ(edited.value["policySha256"], current_policy_sha(h.path()));
  EXPECT_EQ(edited.value["detail"], "Politique modifiée ; nouveau consentement requis");
  // The mode is already switched, so the edited policy is kept as it is and the new grant is tied
  // to its hash.
  EXPECT_EQ(call("autonomy_enable", enable_args("atelier", {"codex"}, 3600)).value["active"], true);

  auto off = call("autonomy_disable", project_arg(" atelier "));
  ASSERT_TRUE(off.ok) << off.value.dump();
  EXPECT_EQ(off.value["active"], false);
  EXPECT_EQ(off.value["detail"], "Consentement autonome révoqué");
  // Asked again, because the revocation must come from the stored grant and not only from the
  // answer to the disable command.
  EXPECT_EQ(call("autonomy_status", project_arg("atelier")).value["detail"], "Consentement autonome révoqué");
}

TEST(AutonomyStatusView, DetailOrderAtTheEdges) {
  testing::TempDir home;
  // Taken while the home has no policy file. The view computes the same hash later, so the policy
  // never explains an inactive grant here.
  const std::string policy = current_policy_sha(home.path());
  AutonomyGrantRequest r;
  r.project_id = "atelier";
  r.policy_sha256 = policy;
  r.allowed_agents = {"codex"};
  r.now = 1'000;
  // Granted at 1,000 for 900 seconds, so the grant ends at 1,900: 1,899 is the last active second.
  r.duration_secs = 900;
  r.max_retries = 8;
  r.max_transitions = 16;
  r.permissions = {true, true, true, true, true, true};
  ASSERT_TRUE(autonomy_store_grant(home.path(), autonomy_create_grant(r).value()));
  EXPECT_EQ(autonomy_status_view(home.path(), "atelier", 1'899)->active, true);
  // The expiry second itself is expired.
  EXPECT_EQ(autonomy_status_view(home.path(), "atelier", 1'900)->detail, "Consentement autonome expiré");
  // Revoked and expired: the revocation is told.
  ASSERT_TRUE(autonomy_revoke_grant(home.path(), "atelier", 1'100));
  EXPECT_EQ(autonomy_status_view(home.path(), "atelier", 5'000)->detail, "Consentement autonome révoqué");
  // A damaged grant file reads as none.
  testing::write_text(autonomy_grant_path(home.path(), "atelier"), "{\"schema\":1}");
  const auto damaged = autonomy_status_view(home.path(), "atelier", 1'100).value();
  // This tells damaged from revoked: a revoked grant that can still be read stays configured.
  EXPECT_FALSE(damaged.configured);
  EXPECT_EQ(damaged.detail, "Mode autonome fermé pour cet atelier");
  // An unreadable policy fails the view with its text.
  testing::write_text(home.path() / "execution-policy.json", "pas du json");
  EXPECT_FALSE(autonomy_status_view(home.path(), "atelier", 1'100));
}

}  // namespace
}  // namespace corvane
