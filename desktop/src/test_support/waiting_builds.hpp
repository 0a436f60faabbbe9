#pragma once
// Test-only: builds as a GO leaves them, written through the journey and
// continuity owners into a scoped state home, then moved to any status.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autonomy/operations.hpp"
#include "continuity/operations.hpp"
#include "execution_profile/policy.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "platform/clock.hpp"
#include "projects/project.hpp"
#include "test_support/project_fixture.hpp"
#include "run_state/engine_records.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"
#include "workplan/workplan.hpp"

namespace corvane::testing {

inline std::string default_policy_sha() { return execution_policy_sha256(execution_policy_default()).value(); }

// A Work Plan of `tasks` codex tasks, as the build generates them.
inline std::string codex_plan(int tasks) {
  std::string text =
      "version = \"0.2\"\nmission = \"Reprise\"\nallowed_paths = [\"src\"]\ngate = [\"./gate.sh\"]\n"
      "require_human_approval = [\"write_files\", \"execute_commands\"]\n";
  for (int i = 1; i <= tasks; ++i) {
    text += "\n[[tasks]]\nid = \"t" + std::to_string(i) + "\"\nrole = \"implementation\"\nagent = \"codex\"\n" +
            "objective = \"mettre 42 dans src/value.txt\"\n";
  }
  return text;
}

struct BuildSpec {
  std::string run;
  ContinuityStatus status = ContinuityStatus::WaitingResources;
  std::uint32_t retries = 0;
  std::uint64_t next_retry_at = 0;
  std::string reason = "quota_exhausted";
  std::string policy_sha = default_policy_sha();
  int plan_tasks = 2;
  std::uint64_t age = 4;    // seconds since the record was written
  std::string journey = "";  // another run's journey to point at; empty: a journey of its own
};

struct RecoveryHome {
  TempDir dir;
  ScopedEnv env{"CORVANE_HOME", dir.path().string()};
  ScopedEngineRecordsForTests records;

  const std::filesystem::path& home() const { return dir.path(); }
  static std::string journey_of(const std::string& run) { return "j-" + run; }

  // Journey consulted, GO consumed, build started; continuity record with
  // the spec's status, retries, next retry and reason; its Work Plan file.
  void add(const BuildSpec& b) {
    const std::uint64_t now = unix_now_secs();
    const std::string sha(64, 'a');
    const std::string journey = b.journey.empty() ? journey_of(b.run) : b.journey;
    if (b.journey.empty()) {
      auto consulted =
          journey_new_consulted(journey, "atelier", "c-" + b.run, sha, sha, sha, now - b.age - 6, now + 3600);
      ASSERT_TRUE(consulted) << consulted.error();
      ASSERT_TRUE(journey_create(home(), *consulted));
      ASSERT_TRUE(journey_consume_go(home(), journey, b.run, now - b.age - 1));
      ASSERT_TRUE(journey_start_build(home(), journey, b.run, now - b.age));
    }
    const std::string plan = "generated-plans/" + b.run + ".toml";
    auto s = continuity_new_state(b.run, journey, "atelier", plan, {"codex"}, b.policy_sha, now - b.age);
    ASSERT_TRUE(s) << s.error();
    s->status = b.status;
    s->retry_count = b.retries;
    if (b.status != ContinuityStatus::Building) {
      s->next_retry_at = b.next_retry_at;
      s->last_reason = b.reason;
    }
    ASSERT_TRUE(continuity_create(home(), *s));
    write_text(home() / plan, codex_plan(b.plan_tasks));
  }
  void add_all(const std::vector<BuildSpec>& builds) {
    for (const auto& b : builds) add(b);
  }

  // What a cancel cut short between its two writes leaves: the journey
  // cancelled for the run, the continuity record as it was.
  void cancel_journey_only(const std::string& run) const {
    ASSERT_TRUE(journey_cancel_build(home(), journey_of(run), run, 0, 2, 0, std::nullopt));
  }

  // What an outcome cut short between its two writes leaves: the journey
  // finished for the run (a failure on t2 with `reason`), the continuity
  // record as it was.
  void finish_journey_only(const std::string& run, bool success, const std::string& reason = "") const {
    std::optional<std::string_view> why;
    if (!reason.empty()) why = reason;
    ASSERT_TRUE(journey_finish_build(home(), journey_of(run), run, success, success ? 2 : 1, 2, 3,
                                     success ? std::nullopt : std::optional<std::string_view>("t2"), why));
  }

  ContinuityState continuity(const std::string& run) const { return continuity_load(home(), run).value(); }
  JourneyState journey(const std::string& run) const { return journey_load(home(), journey_of(run)).value(); }

  // The user's consent for the project, an hour from now, on the policy
  // fingerprint given; switches as listed.
  void grant(const std::string& policy_sha, AutonomyPermissions permissions, std::uint16_t transitions = 16) const {
    AutonomyGrantRequest g;
    g.project_id = "atelier";
    g.policy_sha256 = policy_sha;
    g.allowed_agents = {"codex", "fable", "grok"};
    g.now = unix_now_secs() - 1;
    g.duration_secs = 3600;
    g.max_retries = 8;
    g.max_transitions = transitions;
    g.permissions = permissions;
    ASSERT_TRUE(autonomy_store_grant(home(), autonomy_create_grant(g).value()));
  }
  std::uint16_t transitions_used() const { return autonomy_load_grant(home(), "atelier").value().transitions_used; }

  // The plan state a build of `plan` in `project` leaves when the quota
  // stops it at its first task, a minute ago.
  void save_quota_stop(const std::string& run, const std::string& plan, const std::filesystem::path& project) const {
    PlanState stopped;
    stopped.run_id = run;
    stopped.plan_digest = workplan_digest(workplan_parse(plan));
    stopped.project = "atelier";
    stopped.project_digest = plan_project_digest(std::filesystem::canonical(project).string());
    stopped.execution_policy_sha256 = default_policy_sha();
    stopped.tasks = {plan_task_status_new("t1")};
    stopped.tasks[0].status = PlanTaskState::Failed;
    stopped.tasks[0].reason = "quota_exhausted";
    stopped.started_at = stopped.updated_at = unix_now_secs() - 60;
    ASSERT_TRUE(plan_state_save(home(), stopped));
  }

  void save_project(const std::filesystem::path& folder) const {
    ASSERT_TRUE(project_save(home(), app_profile("atelier", "Atelier", folder)));
  }
};

}  // namespace corvane::testing
