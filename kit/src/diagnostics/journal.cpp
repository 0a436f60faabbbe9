#include "diagnostics/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "diagnostics/redact.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/lease.hpp"
#include "platform/record.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidEvent = "événement diagnostic invalide";
constexpr std::string_view kMutexBroken = "verrou du journal diagnostic indisponible";
constexpr std::string_view kLeaseName = "events";

struct JournalLock {};

PoisonMutex<JournalLock>& journal_mutex() { return process_mutex<JournalLock>(); }

std::optional<std::string> reduced_or_absent(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string reduced = keep_identifier_chars(*value, kDiagIdentifierMax);
  if (reduced.empty()) return std::nullopt;
  return reduced;
}

// The identifier reduction done in place (no allocation on the read path).
void reduce_in_place(std::string& text) { keep_identifier_chars_in_place(text, kDiagIdentifierMax); }

void reduce_optional(std::optional<std::string>& field) {
  if (!field) return;
  reduce_in_place(*field);
  if (field->empty()) field.reset();
}

// Steps of validation that decide whether an event stands; the message is
// left as it is (see diag_event_validate).
bool sanitize_fields(DiagnosticEvent& event) {
  if (event.schema != kDiagEventSchema) return false;
  reduce_in_place(event.event_id);
  if (event.event_id.empty()) return false;
  reduce_in_place(event.component);
  if (event.component.empty()) return false;
  const std::string_view level = diag_normalize_level(event.level);
  if (level != event.level) event.level = level;
  reduce_in_place(event.code);
  if (event.code.empty()) return false;
  reduce_optional(event.run_id);
  reduce_optional(event.project_id);
  reduce_optional(event.task_id);
  reduce_optional(event.agent);
  reduce_optional(event.state);
  event.raw_content_stored = false;
  event.personal_paths_stored = false;
  return true;
}

using D = DiagnosticEvent;
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(D, schema, event_id, timestamp, component, level, code, run_id, project_id, task_id, agent,
        state, deadline_at, message, terminal, retryable, raw_content_stored, personal_paths_stored)};
// Lines are read straight from their bytes (record_scan) and give no reason.
constexpr RecordTexts kTexts{.shape = kInvalidEvent, .member = kInvalidEvent};
constexpr ScannedRecordTable<DiagnosticEvent> kEvent{
    {.fields = kFields, .name = "DiagnosticEvent", .texts = &kTexts}};

// The newest events seen so far, at most `cap` of them, oldest on top of the
// heap. Ties on (timestamp, event_id) go to the later line (the greater
// `seq`), as a stable sort of both generations would order them. The events
// stay in their slots; the heap moves only small entries.
class NewestEvents {
 public:
  explicit NewestEvents(std::size_t cap) : cap_(cap) {
    slots_.reserve(cap);
    heap_.reserve(cap);
  }

  // Takes the event when it belongs among the newest; `scratch` then holds
  // storage to reuse for the next line.
  void offer(DiagnosticEvent& scratch, std::uint64_t seq) {
    if (heap_.size() < cap_) {
      slots_.push_back(std::move(scratch));
      heap_.push_back(Entry{slots_.back().timestamp, seq, static_cast<std::uint32_t>(slots_.size() - 1)});
      std::push_heap(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return newer(a, b); });
      return;
    }
    const Entry candidate{scratch.timestamp, seq, 0};
    if (!newer(candidate, heap_.front(), &scratch)) return;
    const auto cmp = [this](const Entry& a, const Entry& b) { return newer(a, b); };
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    Entry& slot = heap_.back();
    std::swap(slots_[slot.slot], scratch);
    slot.timestamp = candidate.timestamp;
    slot.seq = seq;
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  }

  // False when an event of this time stamp and (sanitised) id at this line
  // could not be kept, whether or not its line turns out valid.
  bool may_take(std::uint64_t timestamp, std::string_view event_id, std::uint64_t seq) const {
    if (heap_.size() < cap_) return true;
    const Entry& oldest = heap_.front();
    if (timestamp != oldest.timestamp) return timestamp > oldest.timestamp;
    if (int c = event_id.compare(slots_[oldest.slot].event_id); c != 0) return c > 0;
    return seq > oldest.seq;
  }

  // Newest first.
  std::vector<DiagnosticEvent> take() {
    std::sort(heap_.begin(), heap_.end(), [this](const Entry& a, const Entry& b) { return newer(a, b); });
    std::vector<DiagnosticEvent> out;
    out.reserve(heap_.size());
    for (const auto& entry : heap_) out.push_back(std::move(slots_[entry.slot]));
    return out;
  }

 private:
  struct Entry {
    std::uint64_t timestamp = 0;
    std::uint64_t seq = 0;
    std::uint32_t slot = 0;
  };
  // `a_event` stands in for a's slot when a is not stored yet.
  bool newer(const Entry& a, const Entry& b, const DiagnosticEvent* a_event = nullptr) const {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    const DiagnosticEvent& ea = a_event ? *a_event : slots_[a.slot];
    if (int c = ea.event_id.compare(slots_[b.slot].event_id); c != 0) return c > 0;
    return a.seq > b.seq;
  }

  std::size_t cap_;
  std::vector<DiagnosticEvent> slots_;
  std::vector<Entry> heap_;
};

bool passes(const DiagnosticEvent& event, const DiagnosticEventFilter& filter) {
  if (filter.run_id && event.run_id != filter.run_id) return false;
  if (filter.component && event.component != *filter.component) return false;
  if (filter.level && event.level != *filter.level) return false;
  return true;
}

constexpr std::string_view kWriterPrefix = R"({"schema":"corvane-diagnostic-event-v1","event_id":")";
constexpr std::string_view kWriterTimestamp = R"(","timestamp":)";

// The time stamp and event id of a line laid out as diag_event_line writes
// it, read from its first bytes only; nothing for any other layout. The id
// is returned only when the identifier reduction would keep it unchanged.
std::optional<std::pair<std::uint64_t, std::string_view>> writer_line_key(std::string_view line) {
  if (!line.starts_with(kWriterPrefix)) return std::nullopt;
  std::size_t i = kWriterPrefix.size();
  const std::size_t id_start = i;
  while (i < line.size() && is_identifier_char(line[i])) ++i;
  const std::size_t id_size = i - id_start;
  if (id_size == 0 || id_size > kDiagIdentifierMax) return std::nullopt;
  if (line.compare(i, kWriterTimestamp.size(), kWriterTimestamp) != 0) return std::nullopt;
  i += kWriterTimestamp.size();
  const std::size_t digits_start = i;
  std::uint64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const auto d = static_cast<std::uint64_t>(line[i] - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++i;
  }
  const std::size_t digits = i - digits_start;
  if (digits == 0 || (digits > 1 && line[digits_start] == '0')) return std::nullopt;
  if (i >= line.size() || line[i] != ',') return std::nullopt;
  return std::pair{value, line.substr(id_start, id_size)};
}

// One selection of a read: the events its filter passes, newest kept.
struct Selection {
  const DiagnosticEventFilter& filter;
  NewestEvents& newest;
};

void offer_line(std::string_view line, std::uint64_t seq, std::span<Selection> selections, DiagnosticEvent& scratch) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  // A line that could not be kept even if valid is not worth reading whole.
  if (auto key = writer_line_key(line);
      key && std::none_of(selections.begin(), selections.end(), [&](const Selection& s) {
        return s.newest.may_take(key->first, key->second, seq);
      }))
    return;
  if (!diag_event_parse_line_into(line, scratch) || !sanitize_fields(scratch)) return;
  // Every selection but the last that takes the event gets a copy.
  Selection* last = nullptr;
  for (Selection& s : selections) {
    if (!passes(scratch, s.filter)) continue;
    if (last) {
      DiagnosticEvent copy = scratch;
      last->newest.offer(copy, seq);
    }
    last = &s;
  }
  if (last) last->newest.offer(scratch, seq);
}

// Lines of one generation, last first, so that the newest fill the selection
// early and older lines are mostly passed over by their first bytes. A torn,
// undecodable or invalid line costs only itself; text after the last line
// feed is a last line. `seq` counts down across the generations read.
void collect_file(const fs::path& path, std::span<Selection> selections, DiagnosticEvent& scratch,
                  std::uint64_t& seq) {
  // A generation that cannot be read (or is not a regular file) holds
  // nothing. Its megabytes go to a buffer this thread keeps: freed, a block
  // that large goes back to the system in the serving process, and would be
  // mapped and zeroed afresh at every poll.
  thread_local std::string bytes;
  if (!read_regular_file_into(path, bytes)) bytes.clear();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // memrchr: the standard rfind walks byte by byte.
    const void* found = ::memrchr(rest.data(), '\n', rest.size());
    const std::size_t lf = found ? static_cast<std::size_t>(static_cast<const char*>(found) - rest.data()) : 0;
    offer_line(rest.substr(found ? lf + 1 : 0), seq--, selections, scratch);
    rest = rest.substr(0, lf);
  }
}

// Both generations, newest first, into every selection.
void collect_journal(const fs::path& home, std::span<Selection> selections) {
  DiagnosticEvent scratch;
  std::uint64_t seq = UINT64_MAX;
  collect_file(diag_current_file(home), selections, scratch, seq);
  collect_file(diag_older_file(home), selections, scratch, seq);
}

// Redacting again is the last step of validation; only the returned events
// need it, since it never decides whether an event stands.
std::vector<DiagnosticEvent> take_redacted(NewestEvents& newest) {
  std::vector<DiagnosticEvent> events = newest.take();
  for (auto& event : events) event.message = diag_redact_text(event.message);
  return events;
}

// Runs with the journal mutex and lease held.
Result<void> append_line_locked(const fs::path& home, const std::string& line) {
  const fs::path current = diag_current_file(home);
  struct stat st {};
  if (::lstat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kDiagRotateBytes) {
    const fs::path older = diag_older_file(home);
    ::unlink(older.c_str());
    if (::rename(current.c_str(), older.c_str()) != 0) {
      return std::unexpected(io_error_to_string(IoError::last()));
    }
  }

  // A torn tail left by a writer that died mid-line gets its line feed first.
  if (auto written = append_line(current, line); !written) {
    return std::unexpected(io_error_to_string(written.error()));
  }
  return {};
}

}  // namespace

namespace detail {
// Lets a test see the state after an append ended abnormally.
void diag_poison_journal_mutex() { journal_mutex().poison(); }
}  // namespace detail

std::string_view diag_normalize_level(std::string_view level) {
  if (level == "debug") return "debug";
  if (level == "warning") return "warning";
  if (level == "error") return "error";
  return "info";
}

std::string io_error_to_string(const IoError& error) { return error.display(); }

DiagnosticEvent diag_event_new(std::string_view component, std::string_view level, std::string_view code,
                               std::string_view message) {
  DiagnosticEvent event;
  event.schema = std::string(kDiagEventSchema);
  event.event_id = fmt::format("e{}", unique_timestamp_nanos());
  event.timestamp = unix_now_secs();
  event.component = keep_identifier_chars(component, kDiagIdentifierMax);
  if (event.component.empty()) event.component = "unknown";
  event.level = std::string(diag_normalize_level(level));
  event.code = keep_identifier_chars(code, kDiagIdentifierMax);
  if (event.code.empty()) event.code = "unknown";
  event.message = diag_redact_text(message);
  return event;
}

DiagnosticEvent diag_event_with_run_id(DiagnosticEvent event, std::string_view run_id) {
  event.run_id = reduced_or_absent(run_id);
  return event;
}

DiagnosticEvent diag_event_with_project_id(DiagnosticEvent event, std::optional<std::string_view> project_id) {
  event.project_id = reduced_or_absent(project_id);
  return event;
}

DiagnosticEvent diag_event_with_task_id(DiagnosticEvent event, std::optional<std::string_view> task_id) {
  event.task_id = reduced_or_absent(task_id);
  return event;
}

DiagnosticEvent diag_event_with_agent(DiagnosticEvent event, std::optional<std::string_view> agent) {
  event.agent = reduced_or_absent(agent);
  return event;
}

DiagnosticEvent diag_event_with_state(DiagnosticEvent event, std::string_view state) {
  event.state = reduced_or_absent(state);
  return event;
}

std::optional<DiagnosticEvent> diag_event_validate(DiagnosticEvent event) {
  if (!sanitize_fields(event)) return std::nullopt;
  event.message = diag_redact_text(event.message);
  return event;
}

std::string diag_event_line(const DiagnosticEvent& event) {
  std::string out;
  out.reserve(256 + event.message.size());
  record_append_compact(out, kEvent, event);
  out += '\n';
  return out;
}

std::optional<DiagnosticEvent> diag_event_parse_line(std::string_view line) {
  std::optional<DiagnosticEvent> event(std::in_place);
  if (!diag_event_parse_line_into(line, *event)) return std::nullopt;
  return event;
}

bool diag_event_parse_line_into(std::string_view line, DiagnosticEvent& event) {
  // Optional fields a line leaves out end empty: nothing of the previous
  // line stays.
  return record_scan_into(kEvent, line, event) == RecordScan::Read;
}

Json diag_event_to_json(const DiagnosticEvent& event) { return record_to_json(kEvent, event); }

namespace {

// One journal event per leftover removed from `folder`; their count.
std::size_t journal_removed(const fs::path& home, const fs::path& folder, const std::vector<std::string>& removed) {
  const fs::path shown = folder.lexically_normal().lexically_relative(dir_or_current(home).lexically_normal());
  for (const auto& name : removed) {
    (void)diag_append_event(
        home, diag_event_new("storage", "info", "stale_temp_removed",
                             fmt::format("Fichier temporaire abandonné par un écrivain interrompu supprimé : {}",
                                         (shown / name).lexically_normal().generic_string())));
  }
  return removed.size();
}

}  // namespace

std::size_t diag_sweep_stale_temps(const fs::path& home, const fs::path& folder,
                                   std::span<const std::string_view> prefixes) {
  return journal_removed(home, folder,
                         sweep_stale_temp_files(home, folder, prefixes, std::chrono::seconds(kLeaseStaleSecs)));
}

std::size_t diag_sweep_stale_entries(const fs::path& home, const fs::path& folder,
                                     const std::function<bool(std::string_view)>& named) {
  return journal_removed(home, folder,
                         sweep_stale_entries(home, folder, named, std::chrono::seconds(kLeaseStaleSecs)));
}

fs::path diag_dir(const fs::path& home) { return home / "diagnostics"; }
fs::path diag_current_file(const fs::path& home) { return diag_dir(home) / "events.jsonl"; }
fs::path diag_older_file(const fs::path& home) { return diag_dir(home) / "events.1.jsonl"; }

Result<void> diag_append_event(const fs::path& home, DiagnosticEvent event) {
  auto valid = diag_event_validate(std::move(event));
  if (!valid) return std::unexpected(std::string(kInvalidEvent));
  // The line is built before anything is locked or touched.
  const std::string line = diag_event_line(*valid);
  return with_mutex_and_lease<void>(journal_mutex(), kMutexBroken, home, diag_dir(home), kLeaseName,
                                    [&] { return append_line_locked(home, line); });
}

Result<void> diag_record_error(const fs::path& home, std::string_view component, std::string_view code,
                               std::optional<std::string_view> run_id,
                               std::optional<std::string_view> project_id, std::string_view message,
                               bool retryable) {
  DiagnosticEvent event = diag_event_new(component, "error", code, message);
  event = diag_event_with_project_id(std::move(event), project_id);
  event.retryable = retryable;
  if (run_id) event = diag_event_with_run_id(std::move(event), *run_id);
  return diag_append_event(home, std::move(event));
}

Result<void> diag_record_run_event(const fs::path& home, const DiagRunEvent& e) {
  DiagnosticEvent event = diag_event_new(e.component, e.level, e.code, e.message);
  event = diag_event_with_run_id(std::move(event), e.run_id);
  event = diag_event_with_project_id(std::move(event), e.project_id);
  event = diag_event_with_state(std::move(event), e.state);
  event.deadline_at = e.deadline_at;
  event.terminal = e.terminal;
  event.retryable = e.retryable;
  return diag_append_event(home, std::move(event));
}

std::vector<DiagnosticEvent> diag_read_events(const fs::path& home, std::size_t limit,
                                              const DiagnosticEventFilter& filter) {
  NewestEvents newest(std::clamp<std::size_t>(limit, 1, kDiagReadMax));
  Selection selection{filter, newest};
  collect_journal(home, {&selection, 1});
  return take_redacted(newest);
}

DiagnosticWindows diag_read_windows(const fs::path& home, std::size_t limit) {
  const std::size_t cap = std::clamp<std::size_t>(limit, 1, kDiagReadMax);
  const DiagnosticEventFilter all;
  const DiagnosticEventFilter errors{.level = "error"};
  NewestEvents recent(cap);
  NewestEvents newest_errors(cap);
  std::array<Selection, 2> selections{Selection{all, recent}, Selection{errors, newest_errors}};
  collect_journal(home, selections);
  return DiagnosticWindows{take_redacted(recent), take_redacted(newest_errors)};
}

}  // namespace corvane
