/*
 * Reads the plan text line by line into a WorkPlan, in a small TOML-like form, and has no error
 * result: lines it does not know are skipped and unreadable numbers become 0. The main function
 * splits and trims the lines and keeps the open task table; the two key setters pick the field,
 * and the small readers convert the value. Which setter runs depends only on whether a table has
 * been opened yet.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "workplan/workplan.hpp"

namespace corvane {
namespace {

// Strips quotes from each end without pairing them, so `"" x""` gives ` x` with its blank. The
// result is a view into the caller's text.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string read_text(std::string_view v) { return std::string(strip_quotes(v)); }

// An empty value means absent, so a later `target = ""` clears a target set earlier in the same
// table.
std::optional<std::string> read_optional(std::string_view v) {
  auto text = strip_quotes(v);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Brackets are optional and quotes do not protect a comma: `["a,b", c]` gives a, b and c. Pieces
// are trimmed before their quotes go, so blanks inside quotes stay, and empty pieces are dropped.
std::vector<std::string> read_list(std::string_view v) {
  while (!v.empty() && v.front() == '[') v.remove_prefix(1);
  while (!v.empty() && v.back() == ']') v.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = v.find(',');
    auto piece = strip_quotes(text_trim_ws_view(v.substr(0, comma)));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// A value that does not parse can't be told from a written 0.
std::uint64_t read_u64(std::string_view v) { return text_parse_u64(strip_quotes(v)).value_or(0); }
std::uint32_t read_u32(std::string_view v) { return text_parse_u32(strip_quotes(v)).value_or(0); }
bool read_bool(std::string_view v) { return strip_quotes(v) == "true"; }

void set_plan_key(WorkPlan& plan, std::string_view key, std::string_view value) {
  if (key == "version") plan.version = read_text(value);
  else if (key == "mission") plan.mission = read_text(value);
  else if (key == "allowed_paths") plan.allowed_paths = read_list(value);
  else if (key == "gate") plan.gate = read_list(value);
  else if (key == "require_human_approval") plan.require_human_approval = read_list(value);
  else if (key == "cloud_tokens_max") plan.cloud_tokens_max = read_u64(value);
  else if (key == "max_duration_min") plan.max_duration_min = read_u64(value);
  else if (key == "budget_threshold") plan.budget_threshold = read_u64(value);
}

// Keys such as gate and allowed_paths exist at both levels. Each match assigns, so a repeated key
// keeps its last value and lists are not merged.
void set_task_key(WorkPlanTask& task, std::string_view key, std::string_view value) {
  if (key == "id") task.id = read_text(value);
  else if (key == "role") task.role = read_text(value);
  else if (key == "agent") task.agent = read_text(value);
  else if (key == "routing") task.routing = read_text(value);
  else if (key == "task_class") task.task_class = read_text(value);
  else if (key == "domaine") task.domaine = read_text(value);
  else if (key == "modele") task.modele = read_text(value);
  else if (key == "effort") task.effort = read_text(value);
  else if (key == "objective") task.objective = read_optional(value);
  else if (key == "target") task.target = read_optional(value);
  else if (key == "input") task.input = read_optional(value);
  else if (key == "output") task.output = read_optional(value);
  else if (key == "allowed_paths") task.allowed_paths = read_list(value);
  else if (key == "gate") task.gate = read_list(value);
  else if (key == "depends_on") task.depends_on = read_list(value);
  else if (key == "fallback_agents") task.fallback_agents = read_list(value);
  else if (key == "max_turns") task.max_turns = read_u32(value);
  else if (key == "require_agent_run") task.require_agent_run = read_bool(value);
}

}  // namespace

WorkPlan workplan_parse(std::string_view text) {
  WorkPlan plan;
  std::optional<WorkPlanTask> current;
  auto read_line = [&](std::string_view raw) {
    const auto line = text_trim_ws_view(raw);
    if (line.empty() || line.front() == '#') return;
    if (line == "[[tasks]]") {
      // A new header is what ends the previous table; emplace then starts from defaults, so
      // nothing carries over from the moved task.
      if (current) plan.tasks.push_back(std::move(*current));
      current.emplace();
      return;
    }
    // Only the first = separates, so `objective = a = b` has the value `a = b`.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto key = text_trim_ws_view(line.substr(0, eq));
    const auto value = text_trim_ws_view(line.substr(eq + 1));
    if (current) set_task_key(*current, key, value);
    else set_plan_key(plan, key, value);
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      read_line(text.substr(start));
      break;
    }
    auto line = text.substr(start, lf - start);
    // Only a CR right before the LF belongs to the line break.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    read_line(line);
    start = lf + 1;
  }
  // No header follows the last table, so it has to be stored here.
  if (current) plan.tasks.push_back(std::move(*current));
  return plan;
}

}  // namespace corvane
