// The resume checks of a plan state: a run id serves one run only, and a
// stored state is taken up again only on provably the same inputs.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "execution_profile/policy.hpp"
#include "platform/clock.hpp"
#include "workplan/state.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The absolute path the system gives once every link and relative part is
// resolved; the project digest is compared between runs, so it must be the
// same for one folder every time.
Result<std::string> canonical_project(const fs::path& project) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(project.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(
        fmt::format("projet cible non résolu : {}", IoError::from_errno(errno).display()));
  }
  return std::string(resolved.get());
}

// The last component of the folder as configured: "app" for "work/app/";
// "project" when there is none ("/", "..", "").
std::string project_name(const PlanRunConfig& config) {
  if (config.project_id) return *config.project_id;
  std::string text = config.project_path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string last = fs::path(text).filename().string();
  if (last.empty() || last == "." || last == ".." || last == "/") return "project";
  return last;
}

Result<PlanState> resume_state(const fs::path& path, const PlanRunConfig& config, std::string_view plan_digest,
                               const std::string& project_digest, const std::string& policy_digest) {
  auto state = plan_state_load(path);
  if (!state) return state;
  if (state->plan_digest != plan_digest) {
    return std::unexpected(std::string("reprise refusée : le Work Plan a changé"));
  }
  if (state->run_id != config.run_id) {
    return std::unexpected(std::string("reprise refusée : identifiant d'état incohérent"));
  }
  if (state->project_digest != project_digest) {
    return std::unexpected(std::string("reprise refusée : le projet cible a changé"));
  }
  if (state->execution_policy_sha256.empty()) {
    state->execution_policy_sha256 = policy_digest;
  } else if (state->execution_policy_sha256 != policy_digest) {
    return std::unexpected(std::string("reprise refusée : la politique d'exécution a changé"));
  }
  const auto& tasks = config.plan.tasks;
  bool same_tasks = state->tasks.size() == tasks.size();
  for (std::size_t i = 0; same_tasks && i < tasks.size(); ++i) {
    same_tasks = state->tasks[i].task_id == tasks[i].id;
  }
  if (!same_tasks) return std::unexpected(std::string("reprise refusée : liste des tâches incohérente"));

  const std::uint64_t now = unix_now_secs();
  for (auto& task : state->tasks) {
    if (task.status != PlanTaskState::Running) continue;
    task.status = PlanTaskState::Failed;
    task.reason = "interrupted";
    task.phase = "interrupted";
    task.updated_at = now;
    task.deadline_at.reset();
    task.finished_at = now;
  }
  return state;
}

}  // namespace

Result<PlanState> plan_state_prepare(const PlanRunConfig& config, std::string_view plan_digest) {
  auto path = plan_state_path(config.home, config.run_id);
  if (!path) return std::unexpected(std::string("identifiant de plan invalide"));
  auto canonical = canonical_project(config.project_path);
  if (!canonical) return std::unexpected(canonical.error());
  const std::string project_digest = plan_project_digest(*canonical);
  auto policy_digest = execution_policy_sha256(config.policy);
  if (!policy_digest) return std::unexpected(policy_digest.error());

  if (config.resume) return resume_state(*path, config, plan_digest, project_digest, *policy_digest);

  // Anything at the path, a damaged file or a dangling link included, keeps
  // the run id taken.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(*path, ec))) {
    return std::unexpected(fmt::format("un état existe déjà pour {} ; utilise la reprise ou un nouvel identifiant",
                                       config.run_id));
  }
  const std::uint64_t now = unix_now_secs();
  PlanState state;
  state.run_id = config.run_id;
  state.plan_digest = plan_digest;
  state.project = project_name(config);
  state.project_digest = project_digest;
  state.execution_policy_sha256 = *policy_digest;
  state.tasks.reserve(config.plan.tasks.size());
  for (const auto& task : config.plan.tasks) state.tasks.push_back(plan_task_status_new(task.id));
  state.started_at = now;
  state.updated_at = now;
  state.completed = false;
  if (auto saved = plan_state_save(config.home, state); !saved) return std::unexpected(saved.error());
  return state;
}

}  // namespace corvane
