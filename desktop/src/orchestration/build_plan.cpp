/*
 * Turns the set of bound agents into roles, renders a work plan whose tasks are chained through
 * hand-off files, and checks a parsed copy of that plan against the lists that were written. The
 * roles from build_pick_roles and the names from build_handoff_names go into build_plan_text, and
 * the same values must go to build_plan_lists_survive, since both sides rebuild the task lists
 * from them. These steps work on their arguments alone and share no state. write_new_file is
 * separate: it puts text on disk at a path where nothing exists yet.
 */
#include "orchestration/build_plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kBuilderOrder = {"grok", "codex", "fable"};
constexpr std::array<std::string_view, 4> kReviewerOrder = {"codex", "fable", "grok", "kimi"};
constexpr std::array<std::string_view, 4> kValidatorOrder = {"fable", "grok", "codex", "kimi"};
constexpr std::array<std::string_view, 4> kFallbackOrder = {"grok", "codex", "fable", "kimi"};

bool bound(const BoundSessions& sessions, std::string_view agent) {
  return sessions.find(std::string(agent)) != sessions.end();
}

// Walks the preference order, not the map, and returns the first agent that is bound and not
// excluded. With fable, grok and kimi bound and grok excluded, the reviewer order skips codex as
// unbound and gives fable. An agent missing from the order is not found here, even when it is
// bound.
template <std::size_t N>
std::optional<std::string> first_bound(const BoundSessions& sessions, const std::array<std::string_view, N>& order,
                                       std::initializer_list<std::string_view> except) {
  for (auto agent : order) {
    if (!bound(sessions, agent)) continue;
    if (std::find(except.begin(), except.end(), agent) != except.end()) continue;
    return std::string(agent);
  }
  return std::nullopt;
}

// One task of the plan with its hand-off file: what it writes is appended to
// the project's paths, and proven by a gate of its own.
struct TaskLists {
  std::vector<std::string> allowed_paths;
  std::vector<std::string> gates;
};

// Works on copies, so one task's hand-off does not leak into the next task's lists. With gates
// {"./gate.sh"} and hand-off H.md, the gates become "./gate.sh" and "test -s H.md"; the latter
// passes only when the file exists and is not empty. Both the writer and the read-back check call
// this, which keeps them in step.
TaskLists task_lists(const std::vector<std::string>& allowed_paths, const std::vector<std::string>& gates,
                     const std::string& handoff) {
  TaskLists lists{allowed_paths, gates};
  lists.allowed_paths.push_back(handoff);
  lists.gates.push_back("test -s " + handoff);
  return lists;
}

// The hand-off each task writes, in task order.
std::vector<std::string> task_handoffs(const BuildRoles& roles, const BuildHandoffNames& names) {
  std::vector<std::string> out = {names.implemented, names.review};
  if (roles.validator) out.push_back(names.validated);
  return out;
}

// The value is flattened first because the format has no escapes: a double quote or a line break
// inside it would end the entry early.
std::string entry_text(std::string_view key, std::string_view value) {
  return fmt::format("{} = \"{}\"\n", key, plan_text_single_line(value));
}
std::string entry_array(std::string_view key, const std::vector<std::string>& items) {
  return fmt::format("{} = {}\n", key, plan_text_string_array(items));
}
std::string entry_number(std::string_view key, std::uint64_t n) { return fmt::format("{} = {}\n", key, n); }

// Applies the same flattening as plan_text_string_array, so a parsed list is compared with what
// was written rather than with the raw input.
std::vector<std::string> rendered(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(plan_text_single_line(item));
  return out;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

BuildHandoffNames build_handoff_names(std::uint64_t n) {
  return {fmt::format("CORVANE-SPEC-{}.md", n), fmt::format("CORVANE-IMPLEMENTED-{}.md", n),
          fmt::format("CORVANE-REVIEW-{}.md", n), fmt::format("CORVANE-VALIDATED-{}.md", n)};
}

// With no session at all this returns an empty string instead of an error; build_pick_roles still
// refuses, because no reviewer can be found either.
std::string build_pick_builder(const BoundSessions& sessions) {
  if (auto agent = first_bound(sessions, kBuilderOrder, {})) return *agent;
  // None of the three: any bound agent, the first by name.
  return sessions.empty() ? std::string() : sessions.begin()->first;
}

// The builder is excluded, so nobody reviews their own work. With only kimi and qwen bound, kimi
// builds and there is no reviewer, since qwen is not in the reviewer order.
std::optional<std::string> build_pick_reviewer(const BoundSessions& sessions, std::string_view builder) {
  return first_bound(sessions, kReviewerOrder, {builder});
}

Result<std::string> build_require_reviewer(const std::optional<std::string>& reviewer) {
  if (!reviewer) return std::unexpected(std::string(kBuildNoReviewer));
  return *reviewer;
}

std::optional<std::string> build_pick_validator(const BoundSessions& sessions, std::string_view builder,
                                                std::string_view reviewer) {
  return first_bound(sessions, kValidatorOrder, {builder, reviewer});
}

// Candidates come in the fixed order and leave out the task's own agent. Agents holding the other
// roles stay eligible, so with grok and codex bound each is the other's fallback.
std::vector<std::string> build_fallback_agents(const BoundSessions& sessions, std::string_view agent) {
  std::vector<std::string> out;
  for (auto candidate : kFallbackOrder) {
    if (candidate != agent && bound(sessions, candidate)) out.emplace_back(candidate);
  }
  return out;
}

// The order of the three picks matters, because each one excludes the agents chosen before it. A
// missing reviewer is an error, while a missing validator just leaves the field empty.
Result<BuildRoles> build_pick_roles(const BoundSessions& sessions) {
  BuildRoles roles;
  roles.builder = build_pick_builder(sessions);
  auto reviewer = build_require_reviewer(build_pick_reviewer(sessions, roles.builder));
  if (!reviewer) return std::unexpected(reviewer.error());
  roles.reviewer = std::move(*reviewer);
  roles.validator = build_pick_validator(sessions, roles.builder, roles.reviewer);
  return roles;
}

// Characters are replaced before the split, so a NUL separates words just as a line break does.
// Backslashes pass through unchanged. Running it twice gives the same result as once, which
// matters because the mission is flattened on its own and again as part of an objective.
std::string plan_text_single_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
    else if (c == '"') c = '\'';
  }
  std::string out;
  for (auto word : text_split_ws(flat)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// A blank item still takes a place: {"src", "  "} is written as ["src", ""].
std::string plan_text_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + plan_text_single_line(items[i]) + '"';
  }
  return out + "]";
}

std::string build_plan_text(std::string_view mission_text, const std::vector<std::string>& allowed_paths,
                            const std::vector<std::string>& gates, const BuildRoles& roles,
                            const BuildHandoffNames& names, const BoundSessions& sessions) {
  const std::string mission = plan_text_single_line(text_trim_ws(mission_text));
  auto objective = [&](std::string_view pattern) {
    std::string text(pattern);
    text = replace_all(std::move(text), "{spec}", names.spec);
    text = replace_all(std::move(text), "{implemented}", names.implemented);
    text = replace_all(std::move(text), "{review}", names.review);
    text = replace_all(std::move(text), "{validated}", names.validated);
    // Last: the mission is the user's text and may itself hold braces.
    return replace_all(std::move(text), "{mission}", mission);
  };
  // Renders one task block. The fallbacks are worked out for this task's agent, and the project's
  // lists are extended with this task's own hand-off, so each block differs even where the project
  // settings are shared.
  auto task = [&](std::string_view id, std::string_view role, const std::string& agent, std::string_view goal,
                  std::string_view input, std::string_view output, const std::vector<std::string>& depends_on,
                  const std::string& handoff, std::uint64_t max_turns) {
    const TaskLists lists = task_lists(allowed_paths, gates, handoff);
    std::string t = "\n[[tasks]]\n";
    t += entry_text("id", id);
    t += entry_text("role", role);
    t += entry_text("agent", agent);
    t += entry_array("fallback_agents", build_fallback_agents(sessions, agent));
    t += entry_text("routing", "fixed");
    t += entry_text("task_class", "hard");
    t += entry_text("objective", objective(goal));
    t += entry_text("input", input);
    t += entry_text("output", output);
    t += entry_array("depends_on", depends_on);
    t += entry_array("allowed_paths", lists.allowed_paths);
    t += entry_array("gate", lists.gates);
    t += entry_number("max_turns", max_turns);
    return t;
  };

  std::string text;
  text += entry_text("version", "0.2");
  text += entry_text("mission", mission);
  text += entry_number("cloud_tokens_max", 0);
  text += entry_number("max_duration_min", 60);
  text += entry_number("budget_threshold", 0);
  text += entry_array("allowed_paths", allowed_paths);
  text += entry_array("gate", gates);
  text += entry_array("require_human_approval", {"write_files", "execute_commands"});
  // The tasks form a chain: each later one names the id of the one before in depends_on and takes
  // its hand-off as input. An id changed here must change in depends_on too, and the block order
  // must match task_handoffs, which the read-back check compares by position.
  text += task("implementation", "implementation", roles.builder,
               "Travaille dans le dossier projet indiqué par Corvane. Lis {spec}, puis implémente réellement et "
               "complètement la mission {mission}. Produis les fichiers du projet, exécute les gates, corrige "
               "jusqu'au vert, puis écris {implemented} avec les fichiers produits et validations réalisées. Une "
               "simple proposition textuelle ne satisfait pas la mission.",
               names.spec, "artefacts du projet", {}, names.implemented, 6);
  text += task("review", "reviewer", roles.reviewer,
               "Travaille dans le même dossier projet. Relis l'implémentation de la mission {mission} et "
               "{implemented}, exécute les gates, corrige les défauts observables dans les chemins autorisés, puis "
               "écris {review} avec le verdict factuel.",
               names.implemented, names.review, {"implementation"}, names.review, 4);
  // Without a validator the review is the last task, and names.validated appears nowhere in the
  // plan.
  if (roles.validator) {
    text += task("validation", "validator", *roles.validator,
                 "Travaille dans le même dossier projet. Relis la mission {mission}, {implemented} et {review}. "
                 "Exécute tous les gates indépendamment, corrige les derniers défauts observables dans les chemins "
                 "autorisés, puis écris {validated} avec le verdict final, les commandes exécutées et les "
                 "résultats. Ne valide jamais un gate rouge.",
                 names.review, names.validated, {"review"}, names.validated, 4);
  }
  return text;
}

bool build_plan_lists_survive(const WorkPlan& parsed, const std::vector<std::string>& allowed_paths,
                              const std::vector<std::string>& gates, const BuildRoles& roles,
                              const BuildHandoffNames& names) {
  // A gate such as "python3 check.py --only a,b" is split at its comma by the reader, so the
  // parsed list no longer equals the rendered one and the plan is rejected.
  if (parsed.allowed_paths != rendered(allowed_paths) || parsed.gate != rendered(gates)) return false;
  const auto handoffs = task_handoffs(roles, names);
  // Checked before the loop, which indexes parsed.tasks by hand-off position. It also catches a
  // task that was lost or added.
  if (parsed.tasks.size() != handoffs.size()) return false;
  for (std::size_t i = 0; i < handoffs.size(); ++i) {
    const TaskLists lists = task_lists(allowed_paths, gates, handoffs[i]);
    if (parsed.tasks[i].allowed_paths != rendered(lists.allowed_paths) ||
        parsed.tasks[i].gate != rendered(lists.gates))
      return false;
  }
  return true;
}

// Writes the content to a temporary file beside the target, then moves it into place without
// replacing, so the final name does not appear while the content is still being written.
Result<void> write_new_file(const fs::path& path, std::string_view content) {
  const fs::path parent = path.parent_path();
  // A bare name such as "SPEC.md" has an empty parent and is refused, as is a path that ends in a
  // separator.
  if (parent.empty() || !path.has_filename()) return std::unexpected(std::string("destination sans dossier parent"));
  if (auto made = ensure_dirs(parent); !made) return std::unexpected(made.error().display());

  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present; stat would report it as
  // missing.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(std::string("destination de préparation déjà présente"));
  // Any other error, such as a denied access, leaves it unknown whether something is there, so the
  // write stops.
  if (errno != ENOENT) return std::unexpected(IoError::last().display());

  // Placed in the target's own folder, so the later move is a plain rename within one directory.
  const fs::path tmp = parent / fmt::format(".corvane-preparation-{}.tmp", unique_timestamp_nanos());
  auto fail = [&](const IoError& e) -> Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(e.display());
  };
  // Created exclusively: an existing temporary of that name is refused, not reused.
  if (auto written = write_file_once(tmp, content); !written) {
    // A temporary that already existed was not created by this call, so it is not deleted. Other
    // failures go through fail, which removes what may be half written.
    if (written.error().kind() == ErrorKind::AlreadyExists) return std::unexpected(written.error().display());
    return fail(written.error());
  }
  // Never over a file that appeared since the check.
  if (auto moved = move_no_replace(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    // Gives the same text as the lstat check above, so a caller sees one message whether the file
    // was there before or appeared meanwhile.
    if (moved.error().kind() == ErrorKind::AlreadyExists)
      return std::unexpected(std::string("destination de préparation déjà présente"));
    return std::unexpected(moved.error().display());
  }
  return {};
}

}  // namespace corvane
