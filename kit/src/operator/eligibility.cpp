/*
 * Turns one inventory snapshot and a project profile into a verdict on whether a team may consult
 * or build. The row filters at the top decide which inventory rows count for an agent. The
 * per-agent step narrows those rows by intent and picks a target, and the report step runs it once
 * for the synthesizer and once for each accepted team member. Problems gather in one ordered set
 * while the checks keep running, so a caller sees them together. The readiness flags are derived
 * after the team loop because they rest on its counters. The record tables at the end fix the
 * written JSON.
 */
#include "operator/eligibility.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "official_cli/core/target.hpp"
#include "platform/record.hpp"
#include "platform/wsl.hpp"
#include "projects/validate.hpp"
#include "runner/selection/selection.hpp"

namespace corvane {
namespace {

bool has_target(const OperatorInventoryRow& row) { return row.target.has_value(); }

bool official_target(const OperatorInventoryRow& row) {
  return row.target && is_official_cli_target(*row.target);
}

// A row without a project matches no project id, not even an empty one. Local rows built that way
// would be lost here, so callers handling local agents must skip this test.
bool in_project(const OperatorInventoryRow& row, std::string_view project_id) {
  return row.project_id && *row.project_id == project_id;
}

// Shared by the worker list and by the write_ready flag, so both judge a single row alike. They
// can still differ in number: the flag needs one such row, while the report wants exactly one.
bool ready_managed_worker(const OperatorInventoryRow& row) {
  return has_target(row) && row.consultation_ready && row.write_ready && row.managed_worker;
}

// Gives codes such as "agent_not_consult_ready:fable", so the same problem on two agents stays two
// entries in the set.
std::string per_agent(std::string_view code, std::string_view agent) {
  return std::string(code) + ":" + std::string(agent);
}

// The project folder holds a `.git` entry (file or folder); any error counts
// as absent, and so does a path that names no absolute folder.
bool project_has_git(const ProjectProfile& project) {
  namespace fs = std::filesystem;
  const fs::path folder(wsl_path_to_windows(project.local_path));
  // A relative path would be resolved against the process's current directory and could find some
  // unrelated `.git`, so it is refused before the disk is touched.
  if (project.local_path.empty() || !folder.is_absolute()) return false;
  std::error_code ec;
  // The link itself is examined, not what it points to, so a `.git` symlink counts even when its
  // destination is gone. The error_code overload keeps a denied or broken path from throwing.
  const auto status = fs::symlink_status(folder / ".git", ec);
  return !ec && fs::exists(status);
}

}  // namespace

std::string_view operator_kind_word(AgentKind kind) {
  switch (kind) {
    case AgentKind::Cloud: return "subscription";
    case AgentKind::Local: return "local";
    case AgentKind::GpuWorker: return "excluded";
  }
  // Reached only by a value outside the listed enumerators. With no default label in the switch, a
  // compiler can still warn when a new kind is left out.
  return "excluded";
}

// Sorts the matching rows into two lists in one pass and returns only one of them. The pointers
// refer into the caller's vector, so it must outlive the result and must not grow or be reordered
// meanwhile.
std::vector<const OperatorInventoryRow*> operator_consult_candidates(
    const std::vector<OperatorInventoryRow>& rows, std::string_view project_id, std::string_view agent_id) {
  std::vector<const OperatorInventoryRow*> manual;
  std::vector<const OperatorInventoryRow*> own_official;
  const std::string own = normalize_agent_id(agent_id);
  for (const auto& row : rows) {
    if (row.agent != agent_id || !in_project(row, project_id) || !has_target(row)) continue;
    if (!row.consultation_ready || row.write_ready || row.managed_worker) continue;
    // Two separate tests, not an either-or: a row aimed at another agent's official client enters
    // neither list, so it can never serve as a manual pane.
    if (*row.target == own) own_official.push_back(&row);
    if (!official_target(row)) manual.push_back(&row);
  }
  // One own official row hides the manual panes completely. Fable with pane %7 and
  // official-cli:fable therefore has one candidate, not an ambiguous two.
  return own_official.empty() ? manual : own_official;
}

// Returns every match instead of the first, because the report treats two ready workers as
// ambiguous. The pointers live only as long as the rows passed in.
std::vector<const OperatorInventoryRow*> operator_ready_managed_workers(
    const std::vector<OperatorInventoryRow>& rows, std::string_view project_id, std::string_view agent_id) {
  std::vector<const OperatorInventoryRow*> out;
  for (const auto& row : rows) {
    if (row.agent == agent_id && in_project(row, project_id) && ready_managed_worker(row)) out.push_back(&row);
  }
  return out;
}

// Works in three steps: collect the agent's rows, narrow them to the intent, then take the first
// ready row that fits. The state falls back to a row that did not fit, so the caller learns why
// nothing was chosen. An unknown intent narrows nothing and selects nothing for a non-local agent.
OperatorAgentEligibility operator_agent_eligibility(const OperatorAgentInventory& inventory,
                                                    std::string_view project_id, const CatalogAgent& agent,
                                                    std::string_view intent) {
  const bool local = agent.kind == AgentKind::Local;
  const bool cloud = agent.kind == AgentKind::Cloud;
  const bool consult_only = intent == kOperatorConsultOnly;
  const bool build = intent == kOperatorConsultThenBuild;
  const std::string own = normalize_agent_id(agent.id);

  std::vector<const OperatorInventoryRow*> r;
  for (const auto& row : inventory.rows) {
    if (row.agent != agent.id) continue;
    // Local models are not tied to a project, so their rows count wherever they are asked for.
    if (!local && !in_project(row, project_id)) continue;
    // A build runs on managed workers, so official clients are dropped before project_bound is
    // worked out. An agent with nothing but its official client is thus unbound for a build.
    if (build && official_target(row)) continue;
    r.push_back(&row);
  }
  OperatorAgentEligibility out;
  out.id = agent.id;
  out.kind = std::string(operator_kind_word(agent.kind));
  // Taken before the narrowing below. Under consult_only, grok with only a managed worker is bound
  // to the project, yet its row is then removed and its state becomes "not_detected_for_project".
  out.project_bound = local || !r.empty();

  if (cloud && consult_only) {
    auto candidates = operator_consult_candidates(inventory.rows, project_id, agent.id);
    if (!candidates.empty()) {
      r = std::move(candidates);
    } else {
      // No usable candidate exists, so the rows left serve only to explain the state. Kimi's stuck
      // pane survives this step and reports "quota_dialog".
      std::erase_if(r, [](const OperatorInventoryRow* row) { return row->managed_worker || row->write_ready; });
    }
  } else if (cloud && build) {
    // Once a worker exists, manual panes must not supply the state. Without any worker they stay,
    // so that their state can still be reported.
    if (std::any_of(r.begin(), r.end(), [](const OperatorInventoryRow* row) { return row->managed_worker; })) {
      std::erase_if(r, [](const OperatorInventoryRow* row) { return !row->managed_worker; });
    }
  }

  const OperatorInventoryRow* selected = nullptr;
  for (const auto* row : r) {
    if (!row->consultation_ready) continue;
    // A local model needs only readiness, with no target. For other kinds this stays false unless
    // a known intent below accepts the row.
    bool fits = local;
    if (!local && has_target(*row)) {
      if (consult_only) {
        fits = !row->managed_worker && !row->write_ready && (!official_target(*row) || *row->target == own);
      } else if (build) {
        // Write readiness is not asked for here, so a worker that can consult but not yet write
        // leaves consultation_ready true and write_ready false.
        fits = row->managed_worker;
      }
    }
    if (fits) {
      selected = row;
      break;
    }
  }

  if (cloud) {
    out.write_ready = build && std::any_of(r.begin(), r.end(), [](const OperatorInventoryRow* row) {
                        return ready_managed_worker(*row);
                      });
    // Readiness is ignored on purpose of the flag: it separates a worker that exists but is not
    // ready from no worker at all, and the report picks its code by that difference.
    out.managed_worker = std::any_of(r.begin(), r.end(), [](const OperatorInventoryRow* row) {
      return row->managed_worker && has_target(*row);
    });
  }

  // The order sets the priority: a writable worker, then the chosen row, then the first leftover
  // row, then absence.
  if (out.write_ready) {
    out.state = "ready";
  } else if (selected) {
    out.state = selected->state;
  } else if (!r.empty()) {
    // The leftover row was not selected, so its own "ready" would mislead. For a build, a lone
    // ready manual pane reads "not_ready", while a dialog state passes through unchanged.
    out.state = r.front()->state == "ready" ? "not_ready" : r.front()->state;
  } else if (cloud && !inventory.tmux_available) {
    // Without tmux, finding no row does not prove that the agent has no session, so the state
    // names the probe instead of claiming absence.
    out.state = "probe_unavailable";
  } else {
    out.state = "not_detected_for_project";
  }
  out.consultation_ready = selected != nullptr;
  return out;
}

OperatorEligibilityReport operator_eligibility_report(const ProjectProfile& project,
                                                      const std::vector<std::string>& team,
                                                      std::string_view intent,
                                                      const OperatorAgentInventory& inventory) {
  const bool build = intent == kOperatorConsultThenBuild;
  const bool consult_only = intent == kOperatorConsultOnly;
  OperatorEligibilityReport report;
  report.project_id = project.id;
  report.intent = std::string(intent);
  report.project_configured = project.configured;
  report.profile_valid = project_validate(project).has_value();
  report.git_ready = project_has_git(project);
  report.write_scope_ready = !project.allowed_paths.empty();
  report.objective_gate_ready = !project.gates.empty();
  // The synthesizer is checked whether or not the team names it. If the catalog does not know it,
  // the flag keeps its false default and the blocking code below follows.
  if (auto synthesizer = agent_catalog_find(kOperatorLocalSynthesizer)) {
    report.local_synthesizer_ready =
        operator_agent_eligibility(inventory, project.id, *synthesizer, intent).consultation_ready;
  }
  const bool beyond_local = runner_team_requires_git(team);
  // Missing Git is tolerated here for a team that does not require it. A build still fails later,
  // since build_ready asks for git_ready itself.
  const bool passes_git = report.git_ready || !beyond_local;

  std::set<std::string> codes;
  if (!report.project_configured) codes.insert("project_not_configured");
  if (!report.profile_valid) codes.insert("project_profile_invalid");
  if (!report.git_ready && (build || beyond_local)) codes.insert("not_git_repository");
  if (build && !report.write_scope_ready) codes.insert("write_scope_missing");
  if (build && !report.objective_gate_ready) codes.insert("objective_gate_missing");
  if (team.empty()) codes.insert("no_ready_agent");
  if (!report.local_synthesizer_ready) codes.insert("local_synthesizer_not_ready");

  std::size_t consult_ready_members = 0, accepted = 0, cloud_members = 0, write_ready_cloud = 0, single_target = 0;
  std::vector<std::string> cloud_ids;
  for (const auto& member : team) {
    const auto agent = agent_catalog_find(member);
    if (!agent) {
      codes.insert("unknown_agent");
      continue;
    }
    // Compares the catalog id, not the spelling in the team. A repeated or unknown member is
    // skipped and leaves accepted below team.size(), which alone makes base false: {"fable",
    // "fable"} gives 1 against 2.
    if (std::find(report.agents.begin(), report.agents.end(), agent->id) != report.agents.end()) {
      codes.insert("duplicate_agent");
      continue;
    }
    ++accepted;
    report.agents.push_back(agent->id);
    auto row = operator_agent_eligibility(inventory, project.id, *agent, intent);
    if (row.consultation_ready) {
      ++consult_ready_members;
    } else {
      codes.insert(per_agent("agent_not_consult_ready", agent->id));
      for (std::string_view dialog : {"quota_dialog", "trust_dialog", "authentication", "approval_dialog"}) {
        if (row.state == dialog) codes.insert(per_agent("agent_" + std::string(dialog), agent->id));
      }
    }
    if (agent->kind == AgentKind::Cloud) {
      ++cloud_members;
      cloud_ids.push_back(agent->id);
      if (row.write_ready) {
        ++write_ready_cloud;
      } else if (build) {
        codes.insert(per_agent("agent_not_write_ready", agent->id));
        // Covers a worker that is consult-ready yet waits on an approval. If the loop above
        // already added the code, the set keeps one copy.
        if (row.state == "approval_dialog") codes.insert(per_agent("agent_approval_dialog", agent->id));
      }
      // Counts over the whole inventory, because the eligibility row keeps only the first fitting
      // target and cannot show that there were two.
      const std::size_t targets = build ? operator_ready_managed_workers(inventory.rows, project.id, agent->id).size()
                                        : operator_consult_candidates(inventory.rows, project.id, agent->id).size();
      if (targets == 1) {
        ++single_target;
      } else if (targets > 1) {
        codes.insert(per_agent(build ? "agent_worker_ambiguous" : "agent_target_ambiguous", agent->id));
      } else if (!build) {
        codes.insert(per_agent("agent_manual_session_required", agent->id));
      } else {
        codes.insert(per_agent(row.managed_worker ? "agent_worker_not_ready" : "agent_managed_worker_required",
                               agent->id));
      }
    }
    report.agent_rows.push_back(std::move(row));
  }

  // The first occurrence of a cloud member is always accepted, so cloud_ids is not empty when this
  // is true and the all_of below cannot pass on an empty list.
  const bool team_has_cloud = std::any_of(team.begin(), team.end(), [](const std::string& member) {
    const auto agent = agent_catalog_find(member);
    return agent && agent->kind == AgentKind::Cloud;
  });
  if (team_has_cloud && !inventory.tmux_available) {
    // Official clients do not need tmux, so the missing probe is forgiven for a consultation when
    // each accepted cloud agent has a ready one. A build gets no such exception.
    const bool official_stands_in =
        consult_only && std::all_of(cloud_ids.begin(), cloud_ids.end(), [&](const std::string& id) {
          return std::any_of(inventory.rows.begin(), inventory.rows.end(), [&](const OperatorInventoryRow& row) {
            return row.agent == id && row.consultation_ready && official_target(row);
          });
        });
    if (!official_stands_in) codes.insert("cloud_session_probe_unavailable");
  }

  // Must follow the tmux check, whose code it reads back from the set. A team of local models
  // passes the target test with 0 equal to 0.
  const bool base = !team.empty() && accepted == team.size() && consult_ready_members == accepted &&
                    single_target == cloud_members && !codes.contains("cloud_session_probe_unavailable") &&
                    report.profile_valid && report.project_configured && passes_git;
  report.consult_ready = base && report.local_synthesizer_ready;
  // When base holds, single_target equals cloud_members, so both arms ask for two accepted cloud
  // agents. {"fable", "qwen"} gives 1 and gets the code.
  if (build && ((base && single_target < 2) || (!base && cloud_members < 2))) {
    codes.insert("two_cloud_agents_required");
  }
  // Under consult_only no row is write_ready, so write_ready_cloud stays 0 and this is false. For
  // a build, one cloud member that cannot write blocks the whole team.
  report.build_ready = report.consult_ready && report.write_scope_ready && report.objective_gate_ready &&
                       report.git_ready && write_ready_cloud >= 2 && write_ready_cloud == cloud_members;
  report.write_mode_ready = report.build_ready;
  if (consult_only) {
    report.eligible = report.consult_ready;
  } else if (build) {
    report.eligible = report.build_ready;
  } else {
    // Eligible keeps its false default here. This is the last insertion, and codes added after the
    // copy below would be missing from the report.
    codes.insert("unknown_intent");
  }
  // std::set orders by bytes.
  report.blocking_codes.assign(codes.begin(), codes.end());
  return report;
}

namespace {

using A = OperatorAgentEligibility;
// The macro receives only member names, so renaming or reordering them here changes the written
// keys or their order.
constexpr RecordField kAgentFields[] = {
    CORVANE_RECORD_FIELDS(A, id, kind, state, consultation_ready, write_ready, managed_worker, project_bound)};
// Written only: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "{0} illisible", .member = "{0} illisible"};
constexpr RecordTable<OperatorAgentEligibility> kAgent{
    {.fields = kAgentFields, .name = "OperatorAgentEligibility", .texts = &kTexts}};

using E = OperatorEligibilityReport;
// Sixteen entries in written order, with schema first. The nested rows need the agent table, which
// therefore has to be defined above.
constexpr RecordField kReportFields[] = {
    CORVANE_RECORD_FIELDS(E, schema, project_id, intent, agents, blocking_codes),
    record_field<&E::agent_rows>("agent_rows", kAgent),
    CORVANE_RECORD_FIELDS(E, project_configured, profile_valid, git_ready, write_scope_ready, objective_gate_ready,
        local_synthesizer_ready, consult_ready, build_ready, write_mode_ready, eligible)};
constexpr RecordTable<OperatorEligibilityReport> kReport{
    {.fields = kReportFields, .name = "OperatorEligibilityReport", .texts = &kTexts}};

}  // namespace

Json operator_agent_eligibility_to_json(const OperatorAgentEligibility& row) { return record_to_json(kAgent, row); }

Json operator_eligibility_report_to_json(const OperatorEligibilityReport& report) {
  return record_to_json(kReport, report);
}

}  // namespace corvane
