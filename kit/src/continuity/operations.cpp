/*
 * Moves the continuity record of a run through its life, from building to waiting and back, until
 * it succeeds, is blocked or is cancelled. Each change goes through one guarded path: take the
 * locks, load the file, let a small lambda accept or refuse the current status and edit the copy
 * in memory, validate, then save. Single loads read the file directly, while listings, counts and
 * the next due run go through a shared in-memory index of the folder. Times come from the caller,
 * so nothing here reads a clock.
 */
#include "continuity/operations.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/swept_store.hpp"
#include "platform/files.hpp"
#include "platform/folder_index.hpp"
#include "platform/lease.hpp"
#include "platform/saturating.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Answered once a holder of the mutex has thrown; writers in this process then keep getting it.
constexpr std::string_view kPoisoned = "verrou de continuite indisponible";
// One text for several causes: a bad id, a missing, unreadable or invalid file, and a file that
// holds another run's id.
constexpr std::string_view kUnknown = "continuite inconnue";
// A record is well under a kilobyte; anything this large is not one.
constexpr std::size_t kRecordReadMax = 1 << 20;

// Keep the size equal to the number of words. With fewer words than the size, the array would be
// filled up with empty strings, and an empty reason would then count as resumable.
constexpr std::array<std::string_view, 14> kResumableReasons = {
    "max_turns",         "agent_error",         "engine_busy",           "interrupted",
    "total_timeout",     "agent_timeout",       "quota_exhausted",       "resume_gate_red",
    "duration_exceeded", "model_unavailable",   "process_interrupted",   "session_unavailable",
    "resources_unavailable", "client_attention_required"};

// Carries no data, because what the mutex guards is the files on disk. The type only selects the
// process-wide mutex.
struct ContinuityLock {};
PoisonMutex<ContinuityLock>& continuity_mutex() { return process_mutex<ContinuityLock>(); }

// Appends the current status name to the text, so `text` must end with its own space: "continuite
// non reprenable depuis " gives "continuite non reprenable depuis building".
std::unexpected<std::string> refused(std::string_view text, ContinuityStatus status) {
  return std::unexpected(fmt::format("{}{}", text, continuity_status_name(status)));
}

// The mutex, then the folder and the lease; the lease goes first on every
// path.
template <class T, class F>
Result<T> with_continuity_locks(const fs::path& home, F&& body) {
  return diag_with_swept_store<T>(continuity_mutex(), kPoisoned, home, continuity_dir(home), kContinuityLeaseName,
                                  body);
}

// What a guarded change makes of the record it was given.
enum class Step { Write, Keep, Leave };

// As transition() below, but the change may keep the record as it stands
// (answered unchanged) or leave it alone (answered nothing); no write then.
template <class F>
Result<std::optional<ContinuityState>> transition_or_keep(const fs::path& home, std::string_view run_id,
                                                          F&& change) {
  return with_continuity_locks<std::optional<ContinuityState>>(
      home, [&]() -> Result<std::optional<ContinuityState>> {
        auto state = continuity_load(home, run_id);
        // A file whose own run id differs from its name would be saved under
        // another name, leaving this one as it was: no record for this id.
        if (!state || state->run_id != text_trim_ws_view(run_id)) return std::unexpected(std::string(kUnknown));
        // The change edits only this copy in memory, so a refusal can return at once with nothing
        // to undo on disk.
        Result<Step> step = change(*state);
        if (!step) return std::unexpected(step.error());
        if (*step == Step::Leave) return std::optional<ContinuityState>();
        if (*step == Step::Write) {
          // Catches what the guards don't look at, such as a time before the record's creation:
          // resuming at 99 a run created at 100 passes the status guard and is refused here,
          // before the save.
          if (auto valid = continuity_validate(*state); !valid) return std::unexpected(valid.error());
          if (auto saved = continuity_save(home, *state); !saved) return std::unexpected(saved.error());
        }
        return std::optional<ContinuityState>(std::move(*state));
      });
}

// Loads the record afresh under the locks, applies one guarded change,
// validates and replaces the file. A refusal leaves the file as it was.
template <class F>
Result<ContinuityState> transition(const fs::path& home, std::string_view run_id, F&& change) {
  auto done = transition_or_keep(home, run_id, [&](ContinuityState& s) -> Result<Step> {
    if (Result<void> guard = change(s); !guard) return std::unexpected(guard.error());
    return Step::Write;
  });
  if (!done) return std::unexpected(done.error());
  // Both layers hold a value here: the lambda above answers Write on success, and only Leave gives
  // an empty optional.
  return std::move(**done);
}

// Without a probe no run counts as live; the test on `live` also avoids calling an empty
// std::function, which would throw.
bool is_live(const ContinuityRunLive& live, const ContinuityState& s) { return live && live(s); }

// The delay depends on the retries already spent, and the count itself is left alone since only a
// resume spends one. With 1 retry made and now = 2000, the next retry is at 2010. The reason is
// redacted before it reaches the file.
void to_waiting(ContinuityState& s, std::string_view reason, std::uint64_t now) {
  s.status = ContinuityStatus::WaitingResources;
  s.updated_at = now;
  s.last_reason = diag_redact_text(reason);
  s.next_retry_at = saturating_add_u64(now, continuity_waiting_delay(s.retry_count));
}

// Clears the retry time, and replaces the old reason even when none is given, so a closed run
// doesn't keep the reason of its last wait.
void to_final(ContinuityState& s, ContinuityStatus status, std::optional<std::string_view> reason,
              std::uint64_t now) {
  s.status = status;
  s.updated_at = now;
  s.next_retry_at = 0;
  s.last_reason = reason ? diag_redact_text(*reason) : std::string();
}

std::optional<ContinuityState> load_file(const fs::path& path) {
  auto read = read_file_bounded(path, kRecordReadMax);
  if (!read || read->over_limit) return std::nullopt;
  return continuity_parse(read->bytes);
}

}  // namespace

// The shift is limited before it is applied, since shifting a 64-bit value by 64 or more is
// undefined. Three retries give 5 << 3 = 40; six give 320, which the cap brings down to 300.
std::uint64_t continuity_waiting_delay(std::uint32_t retry_count) {
  return std::min<std::uint64_t>(std::uint64_t{5} << std::min<std::uint32_t>(retry_count, 6), 300);
}

Result<fs::path> continuity_create(const fs::path& home, const ContinuityState& state) {
  ContinuityState record = state;
  // Validated before the locks are taken, so an invalid record touches neither the folder nor the
  // lease.
  if (auto valid = continuity_validate(record); !valid) return std::unexpected(valid.error());
  return with_continuity_locks<fs::path>(home, [&]() -> Result<fs::path> {
    std::error_code ec;
    // Checked under the locks, so two creators can't both find the name free. symlink_status
    // doesn't follow links, so even a dangling link takes the name.
    if (fs::exists(fs::symlink_status(continuity_state_path(home, record.run_id), ec))) {
      return std::unexpected(std::string("un run de continuite avec cet identifiant existe deja"));
    }
    return continuity_save(home, record);
  });
}

Result<ContinuityState> continuity_mark_waiting(const fs::path& home, std::string_view run_id,
                                                std::string_view reason, std::uint64_t now) {
  return transition(home, run_id, [&](ContinuityState& s) -> Result<void> {
    // A run already waiting is refused too, so a second stop can't push back its retry time or
    // replace its reason.
    if (s.status != ContinuityStatus::Building) return refused("continuite non suspendable depuis ", s.status);
    to_waiting(s, reason, now);
    return {};
  });
}

Result<ContinuityState> continuity_resume(const fs::path& home, std::string_view run_id, std::uint64_t now) {
  return transition(home, run_id, [&](ContinuityState& s) -> Result<void> {
    if (s.status != ContinuityStatus::WaitingResources) {
      return refused("continuite non reprenable depuis ", s.status);
    }
    // Only the budget is checked, not next_retry_at: a resume before the retry time is accepted.
    // Callers that must respect the time ask continuity_is_retry_due first.
    if (s.retry_count >= s.max_retries) return std::unexpected(std::string("budget de reprises epuise"));
    s.status = ContinuityStatus::Building;
    s.retry_count += 1;
    s.updated_at = now;
    s.next_retry_at = 0;
    s.last_reason.clear();
    return {};
  });
}

Result<ContinuityState> continuity_defer_retry(const fs::path& home, std::string_view run_id,
                                               std::string_view reason, std::uint64_t now) {
  // Spends no retry and doesn't look at the budget. It only moves the retry time, so a deferral at
  // 5000 gives 5005 whatever the retry count.
  return transition(home, run_id, [&](ContinuityState& s) -> Result<void> {
    if (s.status != ContinuityStatus::WaitingResources) {
      return refused("continuite non differable depuis ", s.status);
    }
    s.updated_at = now;
    s.last_reason = diag_redact_text(reason);
    s.next_retry_at = saturating_add_u64(now, kContinuityDeferDelay);
    return {};
  });
}

Result<ContinuityState> continuity_finish(const fs::path& home, std::string_view run_id, bool succeeded,
                                          std::optional<std::string_view> reason, std::uint64_t now) {
  return transition(home, run_id, [&](ContinuityState& s) -> Result<void> {
    if (continuity_status_is_final(s.status)) return refused("continuite deja terminale : ", s.status);
    to_final(s, succeeded ? ContinuityStatus::Succeeded : ContinuityStatus::Blocked, reason, now);
    return {};
  });
}

Result<ContinuityState> continuity_cancel(const fs::path& home, std::string_view run_id, std::uint64_t now) {
  return transition(home, run_id, [&](ContinuityState& s) -> Result<void> {
    if (continuity_status_is_final(s.status)) return refused("continuite deja terminale : ", s.status);
    // This word is not among the resumable reasons.
    to_final(s, ContinuityStatus::Cancelled, "human_cancelled", now);
    return {};
  });
}

Result<std::optional<ContinuityState>> continuity_mark_interrupted_run(const fs::path& home, std::string_view run_id,
                                                                       std::uint64_t now,
                                                                       const ContinuityRunLive& live) {
  auto marked = transition_or_keep(home, run_id, [&](ContinuityState& s) -> Result<Step> {
    // The status is tested first, so `live` is asked only about a record that is still building.
    if (s.status != ContinuityStatus::Building || is_live(live, s)) return Step::Leave;
    to_waiting(s, "process_interrupted", now);
    return Step::Write;
  });
  if (!marked) return std::unexpected(marked.error());
  return marked;
}

Result<std::vector<ContinuityState>> continuity_mark_interrupted(const fs::path& home, std::uint64_t now,
                                                                 const ContinuityRunLive& live) {
  std::vector<ContinuityState> moved;
  // The list is a snapshot taken without the locks. Each run is then loaded and checked again
  // under them, so one that has left building since is skipped. After a failure the caller gets
  // only the error, though the runs moved before it stay moved on disk.
  for (const auto& run_id : continuity_building_run_ids(continuity_list_states(home, kContinuityListMax))) {
    auto marked = continuity_mark_interrupted_run(home, run_id, now, live);
    if (!marked) return std::unexpected(marked.error());
    if (*marked) moved.push_back(std::move(**marked));
  }
  return moved;
}

Result<std::optional<ContinuityState>> continuity_close_to_match(const fs::path& home, std::string_view run_id,
                                                                 ContinuityStatus ending,
                                                                 std::optional<std::string_view> reason,
                                                                 std::uint64_t now, const ContinuityRunLive& live) {
  if (!continuity_status_is_final(ending)) {
    return std::unexpected(fmt::format("fin de continuite invalide : {}", continuity_status_name(ending)));
  }
  return transition_or_keep(home, run_id, [&](ContinuityState& s) -> Result<Step> {
    // Comes before the live test, so a record already closed is answered even if `live` would hold
    // for it.
    if (continuity_status_is_final(s.status)) return Step::Keep;
    if (is_live(live, s)) return Step::Leave;
    // Replaces whatever reason the caller gave, so that the record reads as continuity_cancel
    // would leave it.
    if (ending == ContinuityStatus::Cancelled) reason = "human_cancelled";
    to_final(s, ending, reason, now);
    return Step::Write;
  });
}

std::optional<ContinuityState> continuity_load(const fs::path& home, std::string_view run_id) {
  // The path is built from the validated id, not the raw text: " b7 " loads b7.json, and
  // "../continuity/b7" is refused before it can become a path.
  auto id = continuity_validate_id(run_id);
  if (!id) return std::nullopt;
  return load_file(continuity_state_path(home, *id));
}

namespace {

// The folder's records as last read: only the files that changed are read
// again.
FolderIndex<ContinuityState>& record_index() {
  // One index for the whole process, built on first use; the language makes that first
  // construction thread-safe.
  static FolderIndex<ContinuityState> index;
  return index;
}

// Nothing when the file cannot be read; an empty record when it is too
// large or holds no valid record.
std::optional<std::optional<ContinuityState>> load_record(const fs::path& path) {
  auto read = read_file_bounded(path, kRecordReadMax);
  if (!read) return std::nullopt;
  if (read->over_limit) return std::optional<ContinuityState>();
  // A failed parse still fills the outer optional and leaves only the inner one empty, which keeps
  // it distinct from a failed read.
  return continuity_parse(read->bytes);
}

bool wanted_record(std::string_view name) { return file_name_has_extension(name, ".json"); }

// Every valid record, most recently updated first (equal ones in listing
// order), handed to `fn` while the index is held: no record copied.
void visit_sorted_records(const fs::path& home,
                          const std::function<void(std::span<const ContinuityState* const>)>& fn) {
  record_index().visit_sorted(
      continuity_dir(home), wanted_record, load_record,
      [](const ContinuityState* a, const ContinuityState* b) { return a->updated_at > b->updated_at; }, fn);
}

// The first `limit` records of visit_sorted_records, copied.
std::vector<ContinuityState> sorted_records(const fs::path& home, std::size_t limit) {
  std::vector<ContinuityState> states;
  visit_sorted_records(home, [&](std::span<const ContinuityState* const> sorted) {
    // first() is undefined beyond the span's size, hence the min. The copies are made inside the
    // callback, while the pointers are still held valid by the index.
    sorted = sorted.first(std::min(sorted.size(), limit));
    states.reserve(sorted.size());
    for (const ContinuityState* state : sorted) states.push_back(*state);
  });
  return states;
}

}  // namespace

std::vector<ContinuityState> continuity_list_all(const fs::path& home) { return sorted_records(home, SIZE_MAX); }

std::vector<ContinuityState> continuity_list_states(const fs::path& home, std::size_t limit) {
  return sorted_records(home, std::min(limit, kContinuityListMax));
}

std::size_t continuity_count_readable(const fs::path& home) {
  std::size_t count = 0;
  visit_sorted_records(home, [&](std::span<const ContinuityState* const> sorted) { count = sorted.size(); });
  return count;
}

std::optional<ContinuityState> continuity_next_due(const fs::path& home) {
  std::optional<ContinuityState> due;
  visit_sorted_records(home, [&](std::span<const ContinuityState* const> sorted) {
    // Newest first, so the first unfinished record found is the one wanted. An unfinished run
    // behind 200 more recent records is not seen. The return leaves only the lambda.
    for (const ContinuityState* state : sorted.first(std::min(sorted.size(), kContinuityListMax))) {
      if (state->status == ContinuityStatus::WaitingResources || state->status == ContinuityStatus::Building) {
        due = *state;
        return;
      }
    }
  });
  return due;
}

bool continuity_is_retry_due(const ContinuityState& state, std::uint64_t now) {
  // With next_retry_at at 1005, 1004 is too early and 1005 is due. The reason matters as well: a
  // run put off with a word outside the list is not due at any time.
  return state.status == ContinuityStatus::WaitingResources && state.retry_count < state.max_retries &&
         now >= state.next_retry_at && stop_reason_is_resumable(state.last_reason);
}

std::vector<std::string> continuity_building_run_ids(std::vector<ContinuityState> states) {
  // The list is taken by value so that the ids can be moved out of it.
  std::vector<std::string> ids;
  for (auto& state : states) {
    if (state.status == ContinuityStatus::Building) ids.push_back(std::move(state.run_id));
  }
  return ids;
}

bool stop_reason_is_resumable(std::string_view reason) {
  const std::string_view word = text_trim_ws_view(reason);
  return std::find(kResumableReasons.begin(), kResumableReasons.end(), word) != kResumableReasons.end();
}

Result<fs::path> continuity_resolve_plan_file(const fs::path& home, const ContinuityState& state) {
  // Checked again: a record built by hand must not point outside the home.
  auto plan = continuity_check_plan_path(state.plan_file);
  if (!plan) return std::unexpected(plan.error());
  const fs::path path = home / *plan;
  std::error_code ec;
  // The error_code overload doesn't throw on a system error; it answers false, which gives the
  // same refusal as a missing file.
  if (!fs::is_regular_file(path, ec)) return std::unexpected(std::string("Work Plan de reprise introuvable"));
  return path;
}

Result<void> continuity_run_locked_for_tests(const std::function<void()>& fn) {
  // An exception in `fn` comes back as the kPoisoned error, and the mutex then refuses later
  // writers.
  return continuity_mutex().with([&](ContinuityLock&) { fn(); }, kPoisoned);
}

}  // namespace corvane
