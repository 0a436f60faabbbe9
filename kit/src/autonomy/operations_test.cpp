/*
 * Takes grants from creation to exhaustion and checks both the returned value and the file left on
 * disk. The creation tests work on a request alone; the fixture tests first store a grant in a
 * temporary home, then load, revoke or spend it through the project id. Refusals are compared by
 * their full message, which tells a missing grant from one that no longer holds and from a
 * transition it does not cover. The last test forks processes that share one home, so that only
 * the lease keeps their spending in step.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "autonomy/grant_test_support.hpp"
#include "autonomy/operations.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Kind = AutonomyPermissionKind;

using autonomy_test::kNow;
using autonomy_test::kPolicy;
// The three refusals are distinct on purpose: this one is for a grant that loads but fails on
// time, policy or spent budget, the next for a switch or agent it does not cover, and the last for
// a file that loads as no grant.
constexpr std::string_view kNotAllowed = "consentement autonome absent, expiré ou périmé";
constexpr std::string_view kOutside = "transition hors consentement autonome";
constexpr std::string_view kNotFound = "consentement autonome introuvable";

// The default id matches the "proj" written into the fixture's consume().
AutonomyGrantRequest request(std::string project = "proj") { return autonomy_test::enable_request(std::move(project)); }

// Success becomes the empty string, so a table row can expect "" for acceptance, and an unexpected
// success shows up as a mismatch instead of reading an absent error.
std::string err(const Result<AutonomyGrant>& r) { return r ? "" : r.error(); }

TEST(AutonomyCreate, NormalisesItsInputs) {
  auto r = request("  Mon Projet!");
  // Two spellings fold into one "fable", "!!" has nothing left after normalisation and is dropped,
  // and the result comes out sorted: codex, fable.
  r.allowed_agents = {" Fable ", "codex", "fable", "!!"};
  // A blank run id must end up as no run at all, otherwise the grant would be bound to a run that
  // has no name.
  r.run_id = "   ";
  r.policy_sha256 = "  " + ascii_upper(kPolicy) + "\n";
  auto g = autonomy_create_grant(r);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->allowed_agents, (std::vector<std::string>{"codex", "fable"}));
  EXPECT_EQ(g->project_id, "monprojet");
  EXPECT_FALSE(g->run_id);
  EXPECT_EQ(g->policy_sha256, kPolicy);
  EXPECT_EQ(g->expires_at, kNow + 3600);
  EXPECT_EQ(g->transitions_used, 0u);
  EXPECT_FALSE(g->revoked_at);
  EXPECT_FALSE(g->grant_id.empty());
  EXPECT_EQ(g->grant_id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(autonomy_validate_grant(*g));
  r.run_id = "Run-1";
  EXPECT_EQ(autonomy_create_grant(r)->run_id, "run-1");
  // The same request sealed twice gets two ids, so a renewed grant can be told from the one it
  // replaces.
  EXPECT_NE(autonomy_create_grant(r)->grant_id, g->grant_id);
}

TEST(AutonomyCreate, Refusals) {
  struct Case {
    const char* name;
    // Applied to a fresh valid request, so each case departs from it in one field only.
    std::function<void(AutonomyGrantRequest&)> change;
    std::string expected;
  };
  const std::string bounds = "consentement autonome hors bornes";
  const Case cases[] = {
      {"agents all dropped", [](AutonomyGrantRequest& r) { r.allowed_agents = {" ", "!"}; }, bounds},
      {"nine agents",
       [](AutonomyGrantRequest& r) {
         // A0 to A8 stay distinct after lower-casing, so all nine count against the limit.
         r.allowed_agents.clear();
         for (int i = 0; i < 9; ++i) r.allowed_agents.push_back(fmt::format("A{}", i));
       },
       bounds},
      {"project dropped", [](AutonomyGrantRequest& r) { r.project_id = " ?! "; }, bounds},
      {"duration 0", [](AutonomyGrantRequest& r) { r.duration_secs = 0; }, bounds},
      {"duration 604800", [](AutonomyGrantRequest& r) { r.duration_secs = 604800; }, ""},
      {"duration 604801", [](AutonomyGrantRequest& r) { r.duration_secs = 604801; }, bounds},
      {"duration overflowing", [](AutonomyGrantRequest& r) { r.duration_secs = UINT64_MAX; }, bounds},
      {"policy short", [](AutonomyGrantRequest& r) { r.policy_sha256 = "abc"; }, bounds},
      {"retries 0", [](AutonomyGrantRequest& r) { r.max_retries = 0; }, bounds},
      {"transitions 65", [](AutonomyGrantRequest& r) { r.max_transitions = 65; }, bounds},
  };
  // The longest duration is seven days: 7 * 86400 = 604800 passes and one second more does not.
  // With UINT64_MAX, now + duration would wrap round to now - 1, so that case guards the order of
  // the bounds check and the sum.
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    EXPECT_EQ(err(autonomy_create_grant(r)), c.expected) << c.name;
  }
}

// Each test gets its own temporary home, hence its own grant files and lease.
class AutonomyOps : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_.path(); }
  // Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns
  // a value.
  AutonomyGrant store(const AutonomyGrantRequest& r) {
    auto g = autonomy_create_grant(r);
    EXPECT_TRUE(g) << g.error();
    EXPECT_TRUE(autonomy_store_grant(home(), *g));
    return *g;
  }
  // Project, run and policy are fixed to values that match request(), so a refusal comes from the
  // kind, the agent, the time or the state of the stored grant.
  Result<AutonomyGrant> consume(Kind kind = Kind::auto_resume, std::optional<std::string_view> agent = {},
                                std::uint64_t now = kNow) {
    return autonomy_consume_transition(home(), "proj", std::nullopt, kPolicy, now, kind, agent);
  }
  testing::TempDir home_;
};

TEST_F(AutonomyOps, LoadAndRevoke) {
  const AutonomyGrant g = store(request());
  // Lookups normalise the id the way creation does, so case and outer blanks do not matter.
  EXPECT_EQ(autonomy_load_grant(home(), " PROJ "), g);
  EXPECT_FALSE(autonomy_load_grant(home(), "other"));

  auto first = autonomy_revoke_grant(home(), "proj", kNow + 1);
  ASSERT_TRUE(first) << first.error();
  // A second revocation is no error: it moves the date from kNow + 1 to kNow + 2 and keeps the
  // grant id.
  auto second = autonomy_revoke_grant(home(), "Proj", kNow + 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revoked_at, kNow + 2u);
  EXPECT_EQ(second->grant_id, g.grant_id);
  EXPECT_EQ(autonomy_load_grant(home(), "proj"), *second);
  EXPECT_EQ(err(autonomy_revoke_grant(home(), "other", kNow)), kNotFound);
}

TEST_F(AutonomyOps, HandEditedGrantIsNone) {
  store(request());
  const fs::path file = autonomy_grant_path(home(), "proj");
  std::string text = testing::read_text(file);
  // Replaces exactly the 18 characters of the old setting. The text keeps its form, but the stored
  // hash no longer matches the content.
  text.replace(text.find("\"auto_retry\": true"), 18, "\"auto_retry\": false");
  testing::write_text(file, text);
  EXPECT_FALSE(autonomy_load_grant(home(), "proj"));
  EXPECT_EQ(err(autonomy_revoke_grant(home(), "proj", kNow)), kNotFound);
  EXPECT_EQ(err(consume()), kNotFound);
  // Neither refused call may rewrite the file, as that would reseal the edited content.
  EXPECT_EQ(testing::read_text(file), text);
}

// A grant copied under another project's name is no consent for it.
TEST_F(AutonomyOps, AnotherProjectsGrantIsNone) {
  store(request("b"));
  // The copy still carries a matching hash; only the project id inside it differs from the one
  // asked for.
  fs::copy_file(autonomy_grant_path(home(), "b"), autonomy_grant_path(home(), "a"));
  EXPECT_FALSE(autonomy_load_grant(home(), "a"));
  EXPECT_EQ(err(autonomy_revoke_grant(home(), "a", kNow)), kNotFound);
  EXPECT_FALSE(autonomy_load_grant(home(), "b")->revoked_at);
}

TEST_F(AutonomyOps, AllowsAndPermits) {
  auto r = request();
  const AutonomyGrant g = *autonomy_create_grant(r);
  // Expiry is exclusive: with a 3600 s grant, kNow + 3599 is still allowed and kNow + 3600 is not.
  EXPECT_TRUE(autonomy_grant_allows(g, "PROJ", std::nullopt, kPolicy, g.expires_at - 1));
  EXPECT_TRUE(autonomy_grant_allows(g, "proj", "any-run", kPolicy, kNow));
  EXPECT_FALSE(autonomy_grant_allows(g, "proj", std::nullopt, kPolicy, g.expires_at));
  EXPECT_FALSE(autonomy_grant_allows(g, "other", std::nullopt, kPolicy, kNow));
  // Unlike at creation, the fingerprint is not lower-cased here, so the caller must pass it in its
  // stored form.
  EXPECT_FALSE(autonomy_grant_allows(g, "proj", std::nullopt, ascii_upper(kPolicy), kNow));
  AutonomyGrant revoked = g;
  revoked.revoked_at = kNow;
  // Resealed so that the refusal is due to the revocation and not to a stale hash; the spent copy
  // below is resealed for the same reason.
  revoked.grant_sha256 = *autonomy_grant_sha256(revoked);
  EXPECT_FALSE(autonomy_grant_allows(revoked, "proj", std::nullopt, kPolicy, kNow));
  AutonomyGrant spent = g;
  spent.transitions_used = spent.max_transitions;
  spent.grant_sha256 = *autonomy_grant_sha256(spent);
  EXPECT_FALSE(autonomy_grant_allows(spent, "proj", std::nullopt, kPolicy, kNow));
  AutonomyGrant edited = g;
  // Left without a new hash, unlike the two copies above, so validation itself must refuse it.
  edited.max_retries = 9;
  EXPECT_FALSE(autonomy_grant_allows(edited, "proj", std::nullopt, kPolicy, kNow));

  r.run_id = "run-1";
  const AutonomyGrant bound = *autonomy_create_grant(r);
  // A grant bound to a run needs the caller to name that run; leaving it out does not count as a
  // match.
  EXPECT_FALSE(autonomy_grant_allows(bound, "proj", std::nullopt, kPolicy, kNow));
  EXPECT_TRUE(autonomy_grant_allows(bound, "proj", "RUN-1", kPolicy, kNow));
  EXPECT_FALSE(autonomy_grant_allows(bound, "proj", "run-2", kPolicy, kNow));

  AutonomyGrant some = g;
  // Not resealed, and still answered below: the permission check reads the switches and the agent
  // list without validating the grant.
  some.permissions.auto_model_switch = false;
  EXPECT_FALSE(autonomy_grant_permits(some, Kind::auto_model_switch, std::nullopt));
  EXPECT_TRUE(autonomy_grant_permits(some, Kind::auto_mode_switch, std::nullopt));
  EXPECT_TRUE(autonomy_grant_permits(some, Kind::auto_agent_failover, " Codex "));
  EXPECT_FALSE(autonomy_grant_permits(some, Kind::auto_agent_failover, "grok"));
  EXPECT_TRUE(autonomy_grant_permits(spent, Kind::auto_resume, std::nullopt));  // budget not looked at
}

TEST_F(AutonomyOps, ConsumeChecksInOrder) {
  auto r = request();
  r.permissions.auto_local_fallback = false;
  const AutonomyGrant g = store(r);
  const fs::path file = autonomy_grant_path(home(), "proj");
  const std::string before = testing::read_text(file);
  // Each call up to the file comparison breaks a single condition, so its message shows which
  // check refused it.
  EXPECT_EQ(err(consume(Kind::auto_local_fallback)), kOutside);
  EXPECT_EQ(err(consume(Kind::auto_agent_failover, "grok")), kOutside);
  EXPECT_EQ(err(consume(Kind::auto_resume, std::nullopt, g.expires_at)), kNotAllowed);
  EXPECT_EQ(err(autonomy_consume_transition(home(), "proj", std::nullopt, std::string(64, 'f'), kNow,
                                            Kind::auto_resume, std::nullopt)),
            kNotAllowed);
  EXPECT_EQ(err(autonomy_consume_transition(home(), "nope", std::nullopt, kPolicy, kNow, Kind::auto_resume,
                                            std::nullopt)),
            kNotFound);
  // Refused calls cost nothing: the file is the same byte for byte.
  EXPECT_EQ(testing::read_text(file), before);

  auto one = consume(Kind::auto_agent_failover, "FABLE");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->transitions_used, 1u);
  EXPECT_EQ(one->grant_id, g.grant_id);
  // Spending reseals the grant, otherwise the new counter would make the file load as no grant.
  EXPECT_EQ(autonomy_load_grant(home(), "proj"), *one);
}

// A fresh grant as autonomy_enable makes it: sixteen transitions, then none.
TEST_F(AutonomyOps, SixteenConsumptionsThenRefused) {
  store(request());
  for (int i = 0; i < 16; ++i) {
    // Odd turns retry without an agent and even turns switch mode for codex: all kinds draw on the
    // same counter.
    auto c = consume(i % 2 ? Kind::auto_retry : Kind::auto_mode_switch, i % 2 ? std::nullopt
                                                                                : std::optional<std::string_view>("codex"));
    ASSERT_TRUE(c) << i << " " << c.error();
    EXPECT_EQ(c->transitions_used, i + 1);
  }
  // The used-up grant still loads, so the answer is "not allowed" and not "not found".
  EXPECT_EQ(err(consume()), kNotAllowed);
  EXPECT_EQ(autonomy_load_grant(home(), "proj")->transitions_used, 16u);
}

// Eight processes spend one budget: never more than it holds.
TEST_F(AutonomyOps, ProcessesNeverOverspend) {
  store(request());
  std::vector<pid_t> pids;
  // 8 processes with 4 attempts each make 32 tries for 16 transitions, so about half must be
  // refused.
  for (int p = 0; p < 8; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child cannot report through the parent's test run, so it answers by exit status: 0 to 4
    // wins, or 100 for an unexpected error. It leaves with _exit so that the fixture's cleanup
    // does not run in the child while others still use the home.
    if (pid == 0) {
      int won = 0;
      for (int i = 0; i < 4; ++i) {
        auto c = autonomy_consume_transition(home(), "proj", std::nullopt, kPolicy, kNow,
                                             Kind::auto_resume, std::nullopt);
        if (c) {
          ++won;
        } else if (c.error() != kNotAllowed) {
          ::_exit(100);
        }
      }
      ::_exit(won);
    }
    pids.push_back(pid);
  }
  int total = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100);
    total += WEXITSTATUS(status);
  }
  // The wins counted by the children and the counter in the file must agree; a lost update would
  // let the wins exceed 16.
  EXPECT_EQ(total, 16);
  EXPECT_EQ(autonomy_load_grant(home(), "proj")->transitions_used, 16u);
  EXPECT_FALSE(fs::exists(home() / "autonomy/.autonomy-grants.lease"));
}

}  // namespace
}  // namespace corvane
