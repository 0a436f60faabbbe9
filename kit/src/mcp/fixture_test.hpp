/*
 * Builds plan, continuity, journey, receipt and project records with fixed default values and
 * stores them under a given home folder. The plan, continuity and journey builders return a value
 * that a test may still alter before it hands it to the matching save function, while the receipt
 * and project helpers build and store in one call. Digests and start times are constants, so two
 * runs give the same records.
 */
#pragma once
// State files of a fixture home, each written by its owner's own writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "continuity/record.hpp"
#include "journey/record.hpp"
#include "journey/transitions.hpp"
#include "pilot/receipts/receipts.hpp"
#include "projects/project.hpp"
#include "projects/test_support.hpp"
#include "testing.hpp"
#include "workplan/state.hpp"

namespace corvane::testing {

// Task ids follow the order of the pairs: two pairs give t1 and t2, each with its own state and
// profile. With no pairs the plan has no tasks.
inline PlanState plan_state(std::string run_id, std::uint64_t updated_at,
                            std::vector<std::pair<PlanTaskState, std::string>> tasks = {}) {
  PlanState s;
  s.run_id = std::move(run_id);
  s.plan_digest = "fnv1a64:0000000000000001";
  s.project = "demo";
  s.project_digest = "fnv1a64:0000000000000002";
  s.execution_policy_sha256 = std::string(64, 'c');
  s.started_at = 100;
  s.updated_at = updated_at;
  int n = 0;
  for (auto& [state, profile] : tasks) {
    PlanTaskStatus t = plan_task_status_new("t" + std::to_string(++n));
    t.status = state;
    t.vendor = profile;
    t.agent = "codex";
    s.tasks.push_back(std::move(t));
  }
  return s;
}

inline void save_plan(const std::filesystem::path& home, const PlanState& state) {
  // A failed ASSERT ends only this helper; the calling test records the failure but runs on.
  ASSERT_TRUE(plan_state_save(home, state));
}

inline ContinuityState continuity(std::string run_id, ContinuityStatus status, std::uint64_t updated_at = 200,
                                  std::string project = "demo", std::vector<std::string> agents = {"fable"}) {
  // The result is unwrapped with no failure branch, so callers must pass values that the
  // constructor accepts.
  ContinuityState s = continuity_new_state(run_id, "j-1", project, "generated-plans/" + run_id + ".toml",
                                           agents, std::string(64, 'a'), 100)
                          .value();
  // Set directly on the new record, so a test can have any status without walking through the
  // steps that lead to it.
  s.status = status;
  s.updated_at = updated_at;
  return s;
}

inline void save_continuity(const std::filesystem::path& home, const ContinuityState& state) {
  write_text(continuity_state_path(home, state.run_id), continuity_to_text(state));
}

inline JourneyState journey(std::string id, std::uint64_t expires_at, std::uint64_t updated_at = 300) {
  JourneyState j = journey_new_consulted(id, "demo", "run-c", std::string(64, '1'), std::string(64, '2'),
                                         std::string(64, '3'), 100, expires_at)
                       .value();
  j.updated_at = updated_at;
  return j;
}

inline void save_journey(const std::filesystem::path& home, const JourneyState& state) {
  // Creating a folder that exists is no error, so several journeys can be saved in one home.
  std::filesystem::create_directories(journey_dir(home));
  ASSERT_TRUE(journey_write_state(home, state));
}

inline void save_receipt(const std::filesystem::path& home, std::string run_id, std::uint64_t finished_at) {
  PilotReceipt r;
  r.run_id = run_id;
  r.agent = "codex";
  r.project = "demo";
  r.reason = "gate_green";
  r.success = true;
  r.turns = 2;
  r.gate_runs = 1;
  r.finished_at = finished_at;
  // The file is named after the run id, so receipts of different runs stay apart.
  write_text(home / "pilot" / "receipts" / (run_id + ".receipt"), pilot_receipt_text(r));
}

inline void save_project(const std::filesystem::path& home, std::string id, const std::filesystem::path& folder) {
  ASSERT_TRUE(project_save(home, app_project(std::move(id), folder)));
}

// A valid "corvane.work-plan.v2" binding with one assignment.
inline std::string binding_text(char digit = 'a') {
  // Only the first digest depends on `digit`, so two digits give bindings that differ in nothing
  // else.
  return std::string(R"({"identity":"corvane.work-plan.v2","sha256":")") + std::string(64, digit) +
         R"(","taskSha256":")" + std::string(64, 'b') +
         R"(","assignments":[{"agent":"codex","ordinal":1,"total":1,"role":"r","scope":"s","deliverable":"d"}]})";
}

}  // namespace corvane::testing
