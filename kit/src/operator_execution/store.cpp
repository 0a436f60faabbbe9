#include "operator_execution/store.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/swept_store.hpp"
#include "operator_execution/checks.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/folder_index.hpp"
#include "platform/lease.hpp"
#include "platform/sync.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockBroken = "verrou d'execution Operator indisponible";
constexpr std::string_view kCorrupt = "execution Operator corrompue";

struct OperatorExecutionLock {};

// OPERATOR_EXECUTION_LOCK: serialises the listing and every read-change-write
// of this process.
PoisonMutex<OperatorExecutionLock>& execution_mutex() { return process_mutex<OperatorExecutionLock>(); }

// Nothing when the file cannot be read; an empty record when it holds no
// valid execution.
std::optional<std::optional<OperatorExecution>> load_execution_file(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  return operator_execution_parse(*bytes);
}

std::optional<OperatorExecution> read_execution_file(const fs::path& path) {
  return load_execution_file(path).value_or(std::nullopt);
}

using SortedVisit = std::function<void(std::span<const OperatorExecution* const>)>;

// The folder's execution files as last read, only changed files read again.
FolderIndex<OperatorExecution>& execution_index() {
  static FolderIndex<OperatorExecution> index;
  return index;
}

// Extension exactly "execution" (".execution" alone has none); every valid
// record, most recently updated first, then by execution_id descending,
// equal ones in the order the file system gives them.
void visit_sorted(const fs::path& home, const SortedVisit& visit) {
  execution_index().visit_sorted(
      operator_execution_dir(home), [](std::string_view name) { return file_name_has_extension(name, ".execution"); },
      load_execution_file,
      [](const OperatorExecution* a, const OperatorExecution* b) {
        if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
        return a->execution_id > b->execution_id;
      },
      visit);
}

// The whole sorted folder, under the mutex unless it is broken; `visit` may
// run twice when a fault breaks the mutex on the way.
void visit_sorted_locked(const fs::path& home, const SortedVisit& visit) {
  auto locked = execution_mutex().with([&](OperatorExecutionLock&) { visit_sorted(home, visit); }, kLockBroken);
  if (locked) return;
  try {
    visit_sorted(home, visit);
  } catch (...) {
    visit({});
  }
}

}  // namespace

fs::path operator_execution_dir(const fs::path& home) { return home / "operator" / "executions"; }

fs::path operator_execution_path(const fs::path& home, std::string_view execution_id) {
  std::string name(execution_id);
  name += ".execution";
  return operator_execution_dir(home) / name;
}

fs::path operator_execution_stop_path(const fs::path& home, std::string_view execution_id) {
  std::string name(execution_id);
  name += ".stop";
  return operator_execution_dir(home) / name;
}

std::optional<OperatorExecution> operator_execution_parse(std::string_view content) {
  auto execution = operator_execution_from_json(content);
  if (!execution) return std::nullopt;
  if (execution->reason) execution->reason = diag_redact_text(*execution->reason);
  if (!operator_execution_validate(*execution)) return std::nullopt;
  return std::move(*execution);
}

std::optional<OperatorExecution> operator_execution_load(const fs::path& home, std::string_view execution_id) {
  auto id = operator_execution_validate_identifier(execution_id, "execution");
  if (!id) return std::nullopt;
  return read_execution_file(operator_execution_path(home, *id));
}

std::vector<OperatorExecution> operator_execution_list(const fs::path& home, std::size_t limit) {
  std::vector<OperatorExecution> kept;
  visit_sorted_locked(home, [&](std::span<const OperatorExecution* const> sorted) {
    kept.clear();
    const std::size_t keep = std::min({limit, kOperatorExecutionListMax, sorted.size()});
    kept.reserve(keep);
    for (const OperatorExecution* execution : sorted.first(keep)) kept.push_back(*execution);
  });
  return kept;
}

std::optional<OperatorExecution> operator_execution_find_for_request(const fs::path& home,
                                                                     std::string_view request_id) {
  auto id = operator_execution_validate_identifier(request_id, "demande");
  if (!id) return std::nullopt;
  // The whole folder, not only the 200 newest: a live execution pushed out
  // by newer ones must still be found to be stopped.
  std::optional<OperatorExecution> hit;
  visit_sorted_locked(home, [&](std::span<const OperatorExecution* const> sorted) {
    hit.reset();
    auto found = std::find_if(sorted.begin(), sorted.end(),
                              [&](const OperatorExecution* e) { return e->request_id == *id; });
    if (found != sorted.end()) hit = **found;
  });
  return hit;
}

Result<fs::path> operator_execution_store(const fs::path& home, const OperatorExecution& execution) {
  return operator_execution_store_stamped(home, execution, unique_timestamp_nanos());
}

Result<fs::path> operator_execution_store_stamped(const fs::path& home, const OperatorExecution& execution,
                                                  std::uint64_t stamp) {
  if (auto valid = operator_execution_validate(execution); !valid) return std::unexpected(valid.error());
  const fs::path folder = operator_execution_dir(home);
  if (auto made = ensure_dirs_below(home, folder); !made) return std::unexpected(made.error().display());
  const fs::path target = operator_execution_path(home, execution.execution_id);
  const fs::path tmp = folder / fmt::format(".execution-{}.tmp", stamp);
  const std::string text = operator_execution_to_json(execution);
  // Created exclusively and never through a link: the executor writes this
  // folder too.
  if (auto written = write_file_keeping_reader_view(tmp, target, text); !written) {
    return std::unexpected(written.error().display());
  }
  return target;
}

Result<OperatorExecution> operator_execution_with_locks(const fs::path& home,
                                                        const std::function<Result<OperatorExecution>()>& body) {
  return diag_with_swept_store<OperatorExecution>(execution_mutex(), kLockBroken, home, operator_execution_dir(home),
                                                  kOperatorExecutionLeaseName, body);
}

Result<OperatorExecution> operator_execution_update(const fs::path& home, std::string_view execution_id) {
  return operator_execution_update_at(home, execution_id, unix_now_secs());
}

Result<OperatorExecution> operator_execution_update_at(const fs::path& home, std::string_view execution_id,
                                                       std::uint64_t now) {
  auto id = operator_execution_validate_identifier(execution_id, "execution");
  if (!id) return std::unexpected(id.error());
  // The caller decided on an unlocked read; an execution that ended since
  // stays as it ended.
  auto rewritten = operator_execution_rewrite(home, *id, true, [&](OperatorExecution& execution) {
    execution.status = std::string(operator_execution_status::cancelling);
    execution.stage = std::string(operator_execution_status::cancelling);
    execution.reason = std::string(kOperatorExecutionCancelReason);
    execution.updated_at = now;
  });
  if (!rewritten) return std::unexpected(rewritten.error());
  return std::move(rewritten->record);
}

Result<OperatorExecutionRewrite> operator_execution_rewrite(const fs::path& home, const std::string& execution_id,
                                                            bool keep_terminal,
                                                            const std::function<void(OperatorExecution&)>& change) {
  bool written = false;
  auto result = operator_execution_with_locks(home, [&]() -> Result<OperatorExecution> {
    auto bytes = read_regular_file(operator_execution_path(home, execution_id));
    if (!bytes) return fail(kOperatorExecutionNotFound);
    auto execution = operator_execution_parse(*bytes);
    // Written back under its own execution_id, a record of another name
    // would land in another execution's file.
    if (!execution || execution->execution_id != execution_id) return fail(kCorrupt);
    if (keep_terminal && operator_execution_is_terminal(*execution)) return std::move(*execution);
    change(*execution);
    if (auto stored = operator_execution_store(home, *execution); !stored) return std::unexpected(stored.error());
    written = true;
    return std::move(*execution);
  });
  if (!result) return std::unexpected(result.error());
  return OperatorExecutionRewrite{std::move(*result), written};
}

void operator_execution_lock_break_for_tests() { execution_mutex().poison(); }

}  // namespace corvane
