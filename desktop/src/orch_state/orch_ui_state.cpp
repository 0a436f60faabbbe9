/*
 * Keeps the orchestra screen's state as one JSON file below the home folder. Parsing checks
 * members and types, and normalizing then limits, filters and redacts the contents; reads and
 * writes both pass through these rules. A read never reports an error: a missing, oversized,
 * malformed or foreign-schema file gives the default state, while a write hands its failure to the
 * caller. A read also turns a state left in progress into an interrupted one when the caller says
 * no mission is running.
 */
#include "orch_state/orch_ui_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "diagnostics/redact.hpp"
#include "lib/command_args.hpp"
#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// Normalizing turns a status outside this list into "idle", so a new status has to be added here
// or it is lost at the next read or write.
constexpr std::array<std::string_view, 10> kStatuses = {
    "idle", "draft", "preflight", "queued", "running",
    "cancelling", "cancelled", "interrupted", "succeeded", "failed"};
constexpr std::array<std::string_view, 4> kLevels = {"info", "success", "warning", "error"};

// The tables write the state; the reader keeps its own code for the page
// argument errors' words, which no table says, and takes its keys from them.
constexpr RecordTexts kTexts{.shape = "{0} illisible", .member = "{0} illisible"};
// The order is part of the parsing: event_from_json takes member 0 as the timestamp and members 1
// to 3 as texts.
constexpr RecordField kEventRecordFields[] = {
    record_field<&OrchUiEvent::timestamp>("timestamp"), record_field<&OrchUiEvent::level>("level"),
    record_field<&OrchUiEvent::code>("code"), record_field<&OrchUiEvent::message>("message")};
constexpr RecordTable<OrchUiEvent> kEventRecord{
    {.fields = kEventRecordFields, .name = "OrchUiEvent", .texts = &kTexts}};
// orch_ui_state_from_json picks members by position, for example m[3] for selectedAgents, so
// reordering this table means changing that function too. lastEvent must stay at the end, since
// the required members are counted as all but the last.
constexpr RecordField kStateRecordFields[] = {
    record_field<&OrchUiState::schema>("schema"), record_field<&OrchUiState::project_id>("projectId"),
    record_field<&OrchUiState::task>("task"), record_field<&OrchUiState::selected_agents>("selectedAgents"),
    record_field<&OrchUiState::status>("status"), record_field<&OrchUiState::updated_at>("updatedAt"),
    record_field<&OrchUiState::last_event>("lastEvent", kEventRecord)};
constexpr RecordTable<OrchUiState> kStateRecord{
    {.fields = kStateRecordFields, .name = "OrchUiState", .texts = &kTexts}};

// All four members are required here, unlike in the state, where the last one may be absent.
Result<OrchUiEvent> event_from_json(const Json& value) {
  auto members = record_members(value, kEventRecord, RecordArrayForm::Prefix, kEventRecord.fields.size());
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  OrchUiEvent ev;
  auto ts = read_arg_u64(*m[0]);
  if (!ts) return std::unexpected(ts.error());
  ev.timestamp = *ts;
  std::string* texts[] = {&ev.level, &ev.code, &ev.message};
  // The offset of one skips the timestamp: i = 0 reads member 1 into level, and i = 2 reads member
  // 3 into message.
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = read_arg_text(*m[i + 1]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  return ev;
}

// Runs before the redaction, so a NUL in the middle of a credential does not break up the text
// that has to be recognised.
std::string strip_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

// The match is exact and case-sensitive: "Running" is not "running" and gives the fallback.
template <std::size_t N>
std::string_view known_or(std::string_view word, const std::array<std::string_view, N>& known,
                          std::string_view fallback) {
  for (auto k : known)
    if (k == word) return k;
  return fallback;
}

// The state a load reads: the file, or when it is missing the backup that
// an older version of the writer, killed between moving the file aside and
// putting the new one in its place, left as the only copy.
IoResult<BoundedRead> read_state_bytes(const fs::path& home) {
  const fs::path path = orch_ui_state_path(home);
  auto bytes = read_file_bounded(path, kOrchUiStateMaxBytes);
  // Only a missing file leads to the backup. Other read errors, and a file that is present but
  // oversized or malformed, are passed on, so an old backup never hides them.
  if (bytes || bytes.error().kind() != ErrorKind::NotFound) return bytes;
  fs::path backup = path;
  backup += ".bak";
  return read_file_bounded(backup, kOrchUiStateMaxBytes);
}

}  // namespace

// The limit counts kept characters, not characters read: "a b!c" with n = 2 gives "ab". Bytes of
// non-ASCII characters fall outside the ranges and are dropped.
std::string sanitize_identifier(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

// White space is never an identifier character, so no trimming is needed.
std::string orch_ui_sanitize_id(std::string_view text) { return keep_identifier_chars(text, kOrchUiIdMaxChars); }

OrchUiState orch_ui_state_default() {
  OrchUiState s;
  s.schema = std::string(kOrchUiStateSchema);
  s.status = "idle";
  return s;
}

// Never fails: unusable content is dropped or replaced by a fallback. The schema is overwritten
// without being compared, so a caller that cares about it must check it first. updated_at is left
// as given.
OrchUiState orch_ui_state_normalize(OrchUiState state) {
  state.schema = std::string(kOrchUiStateSchema);
  state.project_id = orch_ui_sanitize_id(state.project_id);
  // Redacted before the cut, so no key is kept cut short of its shape.
  state.task = truncate_chars(diag_redact_credentials(strip_nul(state.task)), kOrchUiTaskMaxChars);
  std::vector<std::string> team;
  for (const auto& raw : state.selected_agents) {
    std::string id = orch_ui_sanitize_id(raw);
    auto agent = agent_catalog_find(id);
    // The lookup uses the cleaned id, and the entry is dropped without an error when the catalog
    // does not know it or lists it as a GPU worker.
    if (!agent || agent->kind == AgentKind::GpuWorker) continue;
    team.push_back(std::move(id));
  }
  // std::unique removes only neighbouring duplicates, hence the sort first: b, a, b becomes a, b.
  // The order in which the agents were selected is not kept.
  std::sort(team.begin(), team.end());
  team.erase(std::unique(team.begin(), team.end()), team.end());
  state.selected_agents = std::move(team);
  state.status = std::string(known_or(state.status, kStatuses, "idle"));
  if (state.last_event) {
    auto& ev = *state.last_event;
    ev.level = std::string(known_or(ev.level, kLevels, "info"));
    ev.code = orch_ui_sanitize_id(ev.code);
    ev.message = diag_redact_text(ev.message);
  }
  return state;
}

// Checks types and presence, not values: an unknown status or another schema still parses here and
// is dealt with by the callers.
Result<OrchUiState> orch_ui_state_from_json(const Json& value) {
  // Every member but the last event is required.
  auto members = record_members(value, kStateRecord, RecordArrayForm::Prefix, kStateRecord.fields.size() - 1);
  if (!members) return std::unexpected(members.error());
  const auto& m = *members;
  OrchUiState s;
  std::string* texts[] = {&s.schema, &s.project_id, &s.task};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = read_arg_text(*m[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  if (!m[3]->is_array()) return std::unexpected(json_type_mismatch(*m[3], "a sequence"));
  for (const auto& item : *m[3]) {
    auto t = read_arg_text(item);
    if (!t) return std::unexpected(t.error());
    s.selected_agents.push_back(std::move(*t));
  }
  auto status = read_arg_text(*m[4]);
  if (!status) return std::unexpected(status.error());
  s.status = std::move(*status);
  auto updated = read_arg_u64(*m[5]);
  if (!updated) return std::unexpected(updated.error());
  s.updated_at = *updated;
  // An absent member is a null pointer and an explicit JSON null is a value; both mean there is no
  // last event.
  if (m[6] && !m[6]->is_null()) {
    auto ev = event_from_json(*m[6]);
    if (!ev) return std::unexpected(ev.error());
    s.last_event = std::move(*ev);
  }
  return s;
}

Json orch_ui_state_to_json(const OrchUiState& state) { return record_to_json(kStateRecord, state); }

std::string orch_ui_state_file_text(const OrchUiState& state) {
  return record_pretty(kStateRecord, state);
}

fs::path orch_ui_state_path(const fs::path& home) { return home / "orchestra" / "ui-state.json"; }

OrchUiState orch_ui_state_read(const fs::path& home, OrchUiReadOptions options) {
  auto bytes = read_state_bytes(home);
  if (!bytes || bytes->over_limit) return orch_ui_state_default();
  auto parsed = json_parse_strict(bytes->bytes);
  if (!parsed) return orch_ui_state_default();
  auto state = orch_ui_state_from_json(*parsed);
  // The schema has to be compared before normalizing, which would stamp the current one on any
  // state.
  if (!state || state->schema != kOrchUiStateSchema) return orch_ui_state_default();
  OrchUiState s = orch_ui_state_normalize(std::move(*state));
  // Only these three statuses depend on a live mission; "draft" or "preflight" is returned
  // unchanged even when none is running.
  const bool left_running = s.status == "running" || s.status == "queued" || s.status == "cancelling";
  // For example, a stored "running" with mission_running false becomes "interrupted", and the new
  // warning replaces any earlier last event. Only the returned copy changes; storing it is up to
  // the caller.
  if (left_running && !options.mission_running) {
    s.status = "interrupted";
    s.last_event = OrchUiEvent{unix_now_secs(), "warning", std::string(kOrchInterruptedCode),
                               std::string(kOrchInterruptedMessage)};
  }
  return s;
}

// Normalizes a copy and returns exactly what was written, so the caller can show it without
// reading the file again.
Result<OrchUiState> orch_ui_state_write(const fs::path& home, const OrchUiState& state) {
  OrchUiState s = orch_ui_state_normalize(state);
  const fs::path folder = home / "orchestra";
  if (auto made = ensure_dirs_below(home, folder); !made) return std::unexpected(made.error().display());
  // The previous file keeps its name until the new one replaces it: a kill
  // at any point leaves one of the two for the next load.
  auto written = write_file_keeping_reader_view(orch_ui_state_path(home), orch_ui_state_file_text(s),
                                                TempPrefix{".ui-state-"});
  if (!written) return std::unexpected(written.error().display());
  return s;
}

}  // namespace corvane
