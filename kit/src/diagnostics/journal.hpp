#pragma once
// The diagnostic journal: the program's log.
//
// Every long-running activity records what happens to it as one
// DiagnosticEvent, appended as one compact JSON line to
// <home>/diagnostics/events.jsonl. Once that file reaches 2 MiB it becomes
// the single older generation events.1.jsonl before the next line is
// written. Messages always pass diag_redact_text, identifiers keep only
// [A-Za-z0-9-_.:] (at most 120), and the two privacy flags are always false.
//
// Writing:
//   auto ev = diag_event_new("plan", "error", "plan_task_failed", text);
//   ev = diag_event_with_run_id(std::move(ev), run_id);
//   ev.terminal = true;
//   (void)diag_append_event(home, std::move(ev));   // callers decide what a failure means
//
// Appends are serialised by one process-wide mutex, then by the
// cross-process lease "events" in <home>/diagnostics. Reading
// (diag_read_events) takes neither and never fails: what cannot be read is
// left out, line by line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kDiagEventSchema = "corvane-diagnostic-event-v1";
inline constexpr std::size_t kDiagIdentifierMax = 120;
// events.jsonl moves aside before the next append once it holds this many bytes.
inline constexpr std::uint64_t kDiagRotateBytes = 2'097'152;
inline constexpr std::size_t kDiagReadMax = 200;

struct DiagnosticEvent {
  std::string schema;
  std::string event_id;        // "e" + process-wide nanosecond counter
  std::uint64_t timestamp = 0;  // Unix seconds
  std::string component;
  std::string level;  // debug, info, warning, error
  std::string code;
  std::optional<std::string> run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent;
  std::optional<std::string> state;
  std::optional<std::uint64_t> deadline_at;  // Unix seconds, set by callers
  std::string message;                       // redacted French text
  bool terminal = false;
  bool retryable = false;
  bool raw_content_stored = false;
  bool personal_paths_stored = false;

  bool operator==(const DiagnosticEvent&) const = default;
};

// Selection for the reader; each present value must equal the event's
// sanitised field exactly.
struct DiagnosticEventFilter {
  std::optional<std::string> run_id;
  std::optional<std::string> component;
  std::optional<std::string> level;
};

// Builder. component and code fall back to "unknown" when nothing survives
// the identifier reduction; the level falls back to "info".
DiagnosticEvent diag_event_new(std::string_view component, std::string_view level,
                               std::string_view code, std::string_view message);
// Each setter reduces its value; an empty result (or no value) leaves the
// field absent.
DiagnosticEvent diag_event_with_run_id(DiagnosticEvent event, std::string_view run_id);
DiagnosticEvent diag_event_with_project_id(DiagnosticEvent event, std::optional<std::string_view> project_id);
DiagnosticEvent diag_event_with_task_id(DiagnosticEvent event, std::optional<std::string_view> task_id);
DiagnosticEvent diag_event_with_agent(DiagnosticEvent event, std::optional<std::string_view> agent);
DiagnosticEvent diag_event_with_state(DiagnosticEvent event, std::string_view state);

// Sanitises an event (reduction, level, redaction, privacy flags), or nothing
// when its schema, event_id, component or code cannot stand.
std::optional<DiagnosticEvent> diag_event_validate(DiagnosticEvent event);

// Appends one line. Errors: "événement diagnostic invalide", "verrou du
// journal diagnostic indisponible", the lease's own text, or a system text.
Result<void> diag_append_event(const std::filesystem::path& home, DiagnosticEvent event);

// One error-level event in one call.
Result<void> diag_record_error(const std::filesystem::path& home, std::string_view component,
                               std::string_view code, std::optional<std::string_view> run_id,
                               std::optional<std::string_view> project_id, std::string_view message,
                               bool retryable);

// One event of a run in one call: its run, project, state, flags and
// deadline, for components that journal every step of a record.
struct DiagRunEvent {
  std::string_view component, level, code, state, message;
  std::string_view run_id, project_id;
  bool terminal = false;
  bool retryable = false;
  std::optional<std::uint64_t> deadline_at;
};
Result<void> diag_record_run_event(const std::filesystem::path& home, const DiagRunEvent& run_event);

// The newest events (at most min(max(limit, 1), 200)) of both generations,
// newest first: sorted by timestamp, then event_id byte-wise.
std::vector<DiagnosticEvent> diag_read_events(const std::filesystem::path& home, std::size_t limit,
                                              const DiagnosticEventFilter& filter = {});
// What diag_read_events gives for `limit` without a filter and with the
// level "error", from one read of the two generations.
struct DiagnosticWindows {
  std::vector<DiagnosticEvent> recent;
  std::vector<DiagnosticEvent> errors;
};
DiagnosticWindows diag_read_windows(const std::filesystem::path& home, std::size_t limit);

// "debug", "info", "warning" or "error" exactly; anything else is "info".
std::string_view diag_normalize_level(std::string_view level);

std::string io_error_to_string(const IoError& error);

// Record mapping: the seventeen keys in declared order, null for absent
// optional fields.
Json diag_event_to_json(const DiagnosticEvent& event);
// One journal line, line feed included.
std::string diag_event_line(const DiagnosticEvent& event);
// One journal line (without its line end) back to an event, or nothing when
// it is not a well-formed event object. The result is not yet validated.
std::optional<DiagnosticEvent> diag_event_parse_line(std::string_view line);
// The same into an existing event, reusing its storage; false when the line
// is unreadable (the event is then left in an unspecified state).
bool diag_event_parse_line_into(std::string_view line, DiagnosticEvent& event);

// Removes what killed writers left in `folder` of the state home: the
// temporary files named by `prefixes` (`sweep_stale_temp_files`) older than
// the lease stale time, each journalled once ("stale_temp_removed") as it
// goes. Returns how many went.
std::size_t diag_sweep_stale_temps(const std::filesystem::path& home, const std::filesystem::path& folder,
                                   std::span<const std::string_view> prefixes = kOwnFolderTempPrefixes);
// The same for the entries whose name `named` takes (`sweep_stale_entries`).
std::size_t diag_sweep_stale_entries(const std::filesystem::path& home, const std::filesystem::path& folder,
                                     const std::function<bool(std::string_view)>& named);

std::filesystem::path diag_dir(const std::filesystem::path& home);
std::filesystem::path diag_current_file(const std::filesystem::path& home);
std::filesystem::path diag_older_file(const std::filesystem::path& home);

}  // namespace corvane
