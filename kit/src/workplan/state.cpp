/*
 * Keeps the state of plan runs as small text files, one per run, and computes the digests that
 * identify a plan and its project. Saving turns a PlanState into "key=value" header lines followed
 * by one tab-separated "task=" line per task; loading splits the text again and refuses it at the
 * first invalid part. Writer and reader share the column order and the state names, so a change to
 * one needs the same change in the other. Listing and lookup go through one folder index shared by
 * the whole process, while plan_state_load reads a single file directly.
 */
#include "workplan/state.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "platform/enum_names.hpp"
#include "platform/files.hpp"
#include "platform/fnv1a.hpp"
#include "platform/folder_index.hpp"
#include "platform/text.hpp"

namespace corvane {

std::filesystem::path plan_states_dir(const std::filesystem::path& home) { return home / "pilot" / "plans"; }

namespace {

// For the list of tried agents this limit covers the joined text as a whole, not each name.
constexpr std::size_t kTokenMax = 120;
// These words are stored in the files, so renaming one makes existing states fail with an unknown
// status. The array holds no enum values and can only be paired with PlanTaskState by position.
constexpr std::array<std::string_view, 4> kTaskStates = {"pending", "running", "succeeded", "failed"};

// Hashes a sequence of items rather than one joined text: the separator makes "ab","c" differ from
// "a","bc", and 0xFF cannot occur inside valid UTF-8. An absent optional hashes like an empty
// string, and an empty list adds nothing.
class Fnv1a64 {
 public:
  // Every item ends with the separator byte 0xFF.
  void item(std::string_view bytes) { hash_ = fnv1a64_update(fnv1a64_update(hash_, bytes), "\xFF"); }
  void item(std::uint64_t number) { item(std::string_view(fmt::format_int(number).c_str())); }
  void items(const std::vector<std::string>& list) {
    for (const auto& entry : list) item(entry);
  }
  // Without this overload, a std::string argument would convert equally well to a string_view and
  // to an optional, and the call would be ambiguous.
  void item(const std::string& text) { item(std::string_view(text)); }
  void item(const std::optional<std::string>& text) { item(text ? std::string_view(*text) : std::string_view()); }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kFnv1aOffsetBasis;
};

std::string join_agents(const std::vector<std::string>& agents) {
  std::string joined;
  for (const auto& a : agents) {
    if (!joined.empty()) joined += ':';
    joined += a;
  }
  return sanitize_state_token(joined);
}

// Supplies the phase when a task line has none. A task still marked running in a stored file reads
// as "interrupted"; the other states keep their own name.
std::string_view derived_phase(PlanTaskState state) {
  switch (state) {
    case PlanTaskState::Pending: return "pending";
    case PlanTaskState::Running: return "interrupted";
    case PlanTaskState::Succeeded: return "succeeded";
    case PlanTaskState::Failed: return "failed";
  }
  return "pending";
}

// The value of the first line that begins with `key=`; empty when none.
std::string_view header_value(const std::vector<std::string_view>& lines, std::string_view key) {
  for (auto line : lines) {
    // The "=" must follow the key directly, so asking for "project" skips "project_digest=...",
    // where that position holds "_". The length test comes first so that the index stays inside
    // the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// Empty pieces are kept, so n separators give n + 1 pieces and column numbers stay fixed even when
// a value is empty. The pieces are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

Result<PlanTaskStatus> read_task_line(std::string_view rest) {
  const auto cols = split(rest, '\t');
  // The first 7 columns are required and the rest may be missing, so shorter lines still load. The
  // upper limit of 15 also keeps the timestamp index below within its four slots.
  if (cols.size() < 7 || cols.size() > 15) {
    return std::unexpected(std::string("ligne de tâche d'état invalide"));
  }
  PlanTaskStatus task;
  // The order here must match the last four columns plan_state_to_text writes: column 11 is
  // started_at and column 13, at index 2, is deadline_at.
  std::array<std::optional<std::uint64_t>*, 4> stamps = {&task.started_at, &task.updated_at,
                                                         &task.deadline_at, &task.finished_at};
  for (std::size_t col = 11; col < cols.size(); ++col) {
    auto value = text_parse_u64(cols[col]);
    if (!value) return std::unexpected(fmt::format("timestamp de tâche invalide à la colonne {}", col));
    // Zero stands for "not set", mirroring the value_or(0) of the writer, so a real timestamp of 0
    // cannot be stored.
    if (*value != 0) *stamps[col - 11] = *value;
  }
  auto status = plan_task_state_from_name(cols[2]);
  if (!status) return std::unexpected(std::string("statut de tâche inconnu"));
  auto attempts = text_parse_u32(cols[4]);
  if (!attempts) return std::unexpected(std::string("attempts invalides"));
  auto turns = text_parse_u32(cols[5]);
  if (!turns) return std::unexpected(std::string("turns invalides"));
  auto gate_runs = text_parse_u32(cols[6]);
  if (!gate_runs) return std::unexpected(std::string("gate_runs invalides"));

  task.task_id = cols[0];
  task.agent = cols[1];
  task.status = *status;
  task.reason = cols[3];
  task.attempts = *attempts;
  task.turns = *turns;
  task.gate_runs = *gate_runs;
  if (cols.size() > 7) {
    for (auto piece : split(cols[7], ':')) {
      if (!piece.empty()) task.agents_tried.emplace_back(piece);
    }
  }
  if (cols.size() > 8) task.vendor = cols[8];
  // A missing column, or any word other than "true", counts as not quiesced.
  task.writer_quiesced = cols.size() > 9 && cols[9] == "true";
  task.phase = cols.size() > 10 && !cols[10].empty() ? std::string(cols[10]) : std::string(derived_phase(*status));
  return task;
}

Result<std::filesystem::path> plans_file(const std::filesystem::path& home, std::string_view run_id,
                                         std::string_view extension) {
  // The id is validated before it becomes part of a file name, and a refused id returns its error
  // without a path being built.
  if (auto ok = plan_validate_id(run_id); !ok) return std::unexpected(ok.error());
  return plan_states_dir(home) / (std::string(run_id) + std::string(extension));
}

}  // namespace

std::string_view plan_task_state_name(PlanTaskState state) { return enum_name(kTaskStates, state); }

std::optional<PlanTaskState> plan_task_state_from_name(std::string_view name) {
  return enum_from_name<PlanTaskState>(kTaskStates, name);
}

PlanTaskStatus plan_task_status_new(std::string task_id) {
  PlanTaskStatus task;
  task.task_id = std::move(task_id);
  return task;
}

std::string workplan_digest(const WorkPlan& plan) {
  // Both the order and the choice of items define the digest: moving or adding one changes the
  // result for existing plans, and digests already stored in state files would no longer match.
  Fnv1a64 h;
  h.item(plan.version);
  h.item(plan.mission);
  h.item(plan.cloud_tokens_max);
  h.item(plan.max_duration_min);
  h.item(plan.budget_threshold);
  h.items(plan.allowed_paths);
  h.items(plan.gate);
  for (const auto& t : plan.tasks) {
    h.item(t.id);
    h.item(t.role);
    h.item(t.agent);
    h.items(t.fallback_agents);
    h.item(t.routing);
    h.item(t.task_class);
    h.item(t.objective);
    h.item(t.target);
    h.item(t.input);
    h.item(t.output);
    h.item(std::uint64_t{t.max_turns});
    // Hashed only when set, so a plan without the flag gets the same digest as if the field did
    // not exist.
    if (t.require_agent_run) h.item(std::string_view("require_agent_run=true"));
    h.items(t.depends_on);
    h.items(t.allowed_paths);
    h.items(t.gate);
  }
  return fmt::format("fnv1a64:{:016x}", h.value());
}

std::string plan_project_digest(std::string_view canonical_path) {
  // A path that is not valid UTF-8 is converted first, so the hash always runs over valid text.
  const std::uint64_t hash = text_is_valid_utf8(canonical_path) ? fnv1a64(canonical_path)
                                                                 : fnv1a64(text_utf8_lossy(canonical_path));
  return fmt::format("fnv1a64:{:016x}", hash);
}

// The file format has no escaping, and a tab or line break inside a value would shift columns or
// start a new line. For this reason the free texts pass through here before they are written.
std::string sanitize_state_token(std::string_view text) { return keep_identifier_chars(text, kTokenMax); }

Result<std::filesystem::path> plan_state_path(const std::filesystem::path& home, std::string_view run_id) {
  return plans_file(home, run_id, ".state");
}

Result<std::filesystem::path> plan_stop_path(const std::filesystem::path& home, std::string_view run_id) {
  return plans_file(home, run_id, ".stop");
}

std::string plan_state_to_text(const PlanState& state) {
  std::string out;
  out.reserve(512 + state.tasks.size() * 160);
  auto header = [&](std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
  };
  header("schema", kPlanStateSchema);
  header("run_id", sanitize_state_token(state.run_id));
  header("plan_digest", sanitize_state_token(state.plan_digest));
  header("project", sanitize_state_token(state.project));
  header("project_digest", sanitize_state_token(state.project_digest));
  header("execution_policy_sha256", sanitize_state_token(state.execution_policy_sha256));
  header("started_at", fmt::format_int(state.started_at).c_str());
  header("updated_at", fmt::format_int(state.updated_at).c_str());
  header("completed", state.completed ? "true" : "false");
  for (const auto& t : state.tasks) {
    // All 15 columns are written, with 0 for an absent timestamp. The order is the one
    // read_task_line indexes by number, so a new column belongs at the end, together with a higher
    // column limit there.
    fmt::format_to(std::back_inserter(out), "task={}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n",
                   sanitize_state_token(t.task_id), sanitize_state_token(t.agent),
                   plan_task_state_name(t.status), sanitize_state_token(t.reason), t.attempts, t.turns,
                   t.gate_runs, join_agents(t.agents_tried), sanitize_state_token(t.vendor),
                   t.writer_quiesced ? "true" : "false", sanitize_state_token(t.phase),
                   t.started_at.value_or(0), t.updated_at.value_or(0), t.deadline_at.value_or(0),
                   t.finished_at.value_or(0));
  }
  return out;
}

Result<PlanState> plan_state_from_text(std::string_view text) {
  auto lines = split(text, '\n');
  // One CR before each LF belongs to the line break.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].ends_with('\r')) lines[i].remove_suffix(1);
  }
  const auto schema = header_value(lines, "schema");
  // The older V3 schema is still read, but the writer emits only the current one, so saving a
  // loaded V3 state moves it to the current schema.
  if (schema != kPlanStateSchema && schema != kPlanStateSchemaV3) {
    return std::unexpected(std::string("schéma d'état de plan inconnu"));
  }
  PlanState state;
  for (auto line : lines) {
    if (!line.starts_with("task=")) continue;
    auto task = read_task_line(line.substr(5));
    // One bad task line refuses the whole state instead of dropping that task silently.
    if (!task) return std::unexpected(task.error());
    state.tasks.push_back(std::move(*task));
  }
  auto started = text_parse_u64(header_value(lines, "started_at"));
  if (!started) return std::unexpected(std::string("started_at invalide"));
  auto updated = text_parse_u64(header_value(lines, "updated_at"));
  if (!updated) return std::unexpected(std::string("updated_at invalide"));
  state.run_id = header_value(lines, "run_id");
  state.plan_digest = header_value(lines, "plan_digest");
  state.project = header_value(lines, "project");
  state.project_digest = header_value(lines, "project_digest");
  state.execution_policy_sha256 = header_value(lines, "execution_policy_sha256");
  state.started_at = *started;
  state.updated_at = *updated;
  // A missing line reads as not completed.
  state.completed = header_value(lines, "completed") == "true";
  return state;
}

Result<std::filesystem::path> plan_state_save(const std::filesystem::path& home, const PlanState& state) {
  auto path = plan_state_path(home, state.run_id);
  if (!path) return path;
  // The folder must exist before the write. Both failures come back as text, and the path is
  // returned only once the file has been written.
  if (auto made = ensure_dirs_below(home, path->parent_path()); !made) {
    return std::unexpected(fmt::format("dossier des états de plan indisponible : {}", made.error().display()));
  }
  // The old file stays in place until the new one is renamed over it: a crash
  // or a failed rename never leaves the run without its state.
  if (auto written = write_file_whole(*path, plan_state_to_text(state)); !written) {
    return std::unexpected(fmt::format("écriture de l'état de plan impossible : {}", written.error().display()));
  }
  return path;
}

namespace {

Result<PlanState> plan_state_from_bytes(const std::string& bytes) {
  // The encoding is checked before any parsing, so every text field of a loaded state is valid
  // UTF-8.
  if (!text_is_valid_utf8(bytes)) return std::unexpected(std::string("état de plan illisible : texte non UTF-8"));
  return plan_state_from_text(bytes);
}

// The plans folder's states as last read: only the files that changed are
// read again.
FolderIndex<PlanState>& plan_state_index() {
  // Created on first use and kept until the process ends, so every listing and lookup reuses the
  // same cached states.
  static FolderIndex<PlanState> index;
  return index;
}

// Nothing when the file cannot be read; an empty state when it holds none.
std::optional<std::optional<PlanState>> load_listed_state(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto state = plan_state_from_bytes(*bytes);
  // The outer optional is filled and the inner one empty: the file was read but holds no valid
  // state. Returning nullopt here would instead report it as unreadable.
  if (!state) return std::optional<PlanState>();
  return std::optional<PlanState>(std::move(*state));
}

}  // namespace

Result<PlanState> plan_state_load(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(fmt::format("lecture de l'état de plan impossible : {}", bytes.error().display()));
  return plan_state_from_bytes(*bytes);
}

namespace {

// The states plan_state_list_files lists, in its order, handed to `fn` while
// the index is held: no state copied.
void visit_listed_states(const std::filesystem::path& home, std::size_t limit,
                         const std::function<void(std::span<const PlanState* const>)>& fn) {
  // Newest first by updated_at. The count is cut to the number of states found, because taking
  // more than a span holds is undefined. The pointers handed over are meant for use inside `fn`
  // only.
  plan_state_index().visit_sorted(
      plan_states_dir(home), [](std::string_view name) { return file_name_has_extension(name, ".state"); },
      load_listed_state, [](const PlanState* a, const PlanState* b) { return a->updated_at > b->updated_at; },
      [&](std::span<const PlanState* const> sorted) { fn(sorted.first(std::min(sorted.size(), limit))); });
}

}  // namespace

std::vector<PlanState> plan_state_list_files(const std::filesystem::path& home, std::size_t limit) {
  std::vector<PlanState> states;
  // A limit of 0 answers at once, without touching the folder or the index.
  if (limit == 0) return states;
  visit_listed_states(home, limit, [&](std::span<const PlanState* const> listed) {
    states.reserve(listed.size());
    // Copied here because the caller keeps the states after the index has been released.
    for (const PlanState* state : listed) states.push_back(*state);
  });
  return states;
}

std::optional<PlanState> plan_state_find_listed(const std::filesystem::path& home, std::string_view run_id,
                                                std::size_t limit) {
  std::optional<PlanState> found;
  if (limit == 0) return found;
  visit_listed_states(home, limit, [&](std::span<const PlanState* const> listed) {
    // Only the `limit` most recent states are searched, so an older run is not found even if its
    // file exists. The match is on the run_id stored in the state, not on the file name, and only
    // the hit is copied.
    auto hit = std::find_if(listed.begin(), listed.end(), [&](const PlanState* s) { return s->run_id == run_id; });
    if (hit != listed.end()) found = **hit;
  });
  return found;
}

}  // namespace corvane
