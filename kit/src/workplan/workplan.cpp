/*
 * Checks a parsed plan and works out the order in which its tasks run. Validation goes through the
 * plan's own fields, then each task, gathering French fault texts instead of stopping at the
 * first, and ends by running the ordering for its dependency faults. The lookups that fall back
 * from a task's list to the plan's feed validation, so paths and gates are checked as they apply
 * to each task. Run ids have a separate, stricter check.
 */
#include "workplan/workplan.hpp"

#include <array>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "models/models.hpp"
#include "pilot/gate/gate.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 6> kDomains = {"planification", "code",  "revue",
                                                      "redaction",     "idees", "extraction"};

// A task id lives in the plan state's 120-character token form: a longer one
// would not read back as itself (its run could never resume) and two long ids
// could merge.
constexpr std::size_t kMaxTaskIdBytes = 120;

bool portable_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// An empty text passes, so callers that need a value test for that themselves.
bool portable_text(std::string_view text) {
  for (char c : text) {
    if (!portable_char(c)) return false;
  }
  return true;
}

// Takes relative paths split by '/', and refuses ".." only as a whole piece: src/../x fails while
// a..b passes. Empty pieces are accepted, as in src/ or a//b.
bool portable_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string joined_domains() {
  std::string out;
  for (auto d : kDomains) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

}  // namespace

// The id becomes a file name with .state or .stop added, so dots and slashes are refused. The
// length counts bytes.
Result<void> plan_validate_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 120) {
    return std::unexpected(std::string("identifiant de plan invalide"));
  }
  for (char c : run_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string("identifiant de plan invalide"));
  }
  return {};
}

// Counts each task's unmet dependencies and releases a task when its count reaches 0. For b
// (depends on a), a, c in file order the counts are 1, 0, 0: a and c are queued, a releases b, and
// the result is a, c, b.
Result<std::vector<std::string>> workplan_order_tasks(const WorkPlan& plan) {
  const auto& tasks = plan.tasks;
  // An id names its first task; a repeated id (refused by validation) still
  // orders each of its tasks once.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < tasks.size(); ++i) index.emplace(tasks[i].id, i);
  std::vector<std::size_t> unmet(tasks.size(), 0);
  std::vector<std::vector<std::size_t>> dependents(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    for (const auto& dep : tasks[i].depends_on) {
      auto found = index.find(dep);
      if (found == index.end()) {
        return std::unexpected("tâche « " + tasks[i].id + " » dépend d'un id inconnu « " + dep + " »");
      }
      // A dependency listed twice is recorded twice on both sides, so the count still reaches 0
      // and the task is queued once.
      dependents[found->second].push_back(i);
      ++unmet[i];
    }
  }
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (unmet[i] == 0) ready.push_back(i);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    const std::size_t at = ready.front();
    ready.pop_front();
    order.push_back(tasks[at].id);
    for (std::size_t d : dependents[at]) {
      if (--unmet[d] == 0) ready.push_back(d);
    }
  }
  // Tasks on a cycle, or waiting behind one, never reach 0 and are missing from the order. A task
  // that depends on itself is the smallest case.
  if (order.size() != tasks.size()) {
    return std::unexpected(std::string("cycle de dépendances détecté"));
  }
  return order;
}

// Returns a reference into the plan or the task, so both must outlive its use.
const std::vector<std::string>& workplan_task_allowed_paths(const WorkPlan& plan, const WorkPlanTask& task) {
  return task.allowed_paths.empty() ? plan.allowed_paths : task.allowed_paths;
}

const std::vector<std::string>& workplan_task_gates(const WorkPlan& plan, const WorkPlanTask& task) {
  return task.gate.empty() ? plan.gate : task.gate;
}

std::vector<std::string> workplan_validate(const WorkPlan& plan) {
  std::vector<std::string> faults;
  if (text_trim_ws(plan.version).empty()) faults.emplace_back("version manquante");
  if (text_trim_ws(plan.mission).empty()) faults.emplace_back("mission manquante");
  if (plan.tasks.empty()) faults.emplace_back("aucune tâche");

  std::unordered_set<std::string> seen_ids;
  for (const auto& task : plan.tasks) {
    const std::string& id = task.id;
    const std::string head = "tâche « " + id + " »";
    // The first match wins, giving one id fault per task. A blank id is not recorded, so two blank
    // ids are not also called duplicates.
    if (text_trim_ws(id).empty()) {
      faults.emplace_back("tâche sans id");
    } else if (!seen_ids.insert(id).second) {
      faults.push_back("id dupliqué : " + id);
    } else if (!portable_text(id) || id.size() > kMaxTaskIdBytes) {
      faults.push_back("id de tâche non portable : " + id);
    }
    if (text_trim_ws(task.agent).empty()) faults.push_back(head + " sans agent responsable");
    if (!task.routing.empty() && task.routing != "fixed" && task.routing != "budget") {
      faults.push_back(head + " : routing doit valoir fixed ou budget");
    }
    if (!task.task_class.empty() && task.task_class != "simple" && task.task_class != "hard") {
      faults.push_back(head + " : task_class doit valoir simple ou hard");
    }
    // Starts with the main agent, so naming it again as a fallback counts as a duplicate.
    std::unordered_set<std::string> agents{task.agent};
    for (const auto& entry : task.fallback_agents) {
      if (entry.empty() || !portable_text(entry)) {
        faults.push_back(head + " : agent de secours non portable « " + entry + " »");
      } else if (!agents.insert(entry).second) {
        faults.push_back(head + " : agent de secours dupliqué « " + entry + " »");
      }
    }
    if (task.routing == "budget" && task.fallback_agents.empty()) {
      faults.push_back(head + " : routing budget sans agent de secours");
    }
    if (task.gate.empty() && plan.gate.empty()) {
      faults.push_back(head + " sans commande de vérification (gate)");
    }
    if (task.allowed_paths.empty() && plan.allowed_paths.empty()) {
      faults.push_back(head + " sans chemin autorisé");
    }
    // Exactly 20 passes, and so does 0, which stands for the run's default.
    if (task.max_turns > 20) faults.push_back(head + " dépasse la limite de 20 tours");
    if (!task.domaine.empty() &&
        std::find(kDomains.begin(), kDomains.end(), task.domaine) == kDomains.end()) {
      faults.push_back(head + " : domaine inconnu « " + task.domaine + " » (" + joined_domains() + ")");
    }
    // A domain alone does not ask for a model choice; it takes a model or an effort.
    if (!task.modele.empty() || !task.effort.empty()) {
      auto choice = models_choose_auto(task.agent, task.modele, task.domaine, task.effort);
      if (!choice) faults.push_back(head + " : " + choice.error());
    }
    if (task.target) {
      if (auto t = tmux_validate_target(*task.target); !t) faults.push_back(head + " : " + t.error());
    }
    // Walks the effective list, so a bad path in the plan's list is reported once for each task
    // that inherits it.
    for (const auto& path : workplan_task_allowed_paths(plan, task)) {
      if (!portable_path(path)) faults.push_back(head + " : chemin non portable « " + path + " »");
    }
    for (const auto& gate : workplan_task_gates(plan, task)) {
      if (auto g = pilot_validate_gate_command(gate); !g) {
        faults.push_back(head + " : gate invalide (" + g.error() + ")");
      }
    }
  }
  // Runs even after other faults and adds at most one text, since the ordering stops at its first
  // unknown id.
  if (auto order = workplan_order_tasks(plan); !order) faults.push_back(order.error());
  return faults;
}

}  // namespace corvane
