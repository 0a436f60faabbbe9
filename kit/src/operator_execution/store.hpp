#pragma once
// The store of Operator executions under <home>/operator/executions: paths,
// reading (redaction and validation on every read), the listing, the lookup
// by request, the whole-file replacement and the locked cancellation mark.
//
// Every file here is read as a regular file without blocking: the outside
// executor writes this folder, and a FIFO or a device left in it reads as
// unreadable instead of hanging a caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator_execution/record.hpp"
#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kOperatorExecutionListMax = 200;
inline constexpr std::string_view kOperatorExecutionLeaseName = "operator-executions";
inline constexpr std::string_view kOperatorExecutionCancelReason = "annulation demandee";
// The refusal for an execution that has no record.
inline constexpr std::string_view kOperatorExecutionNotFound = "execution Operator introuvable";

// <home>/operator/executions
std::filesystem::path operator_execution_dir(const std::filesystem::path& home);
// <home>/operator/executions/<id>.execution and <id>.stop: the suffix is
// appended (a.b gives a.b.execution); no identifier check.
std::filesystem::path operator_execution_path(const std::filesystem::path& home, std::string_view execution_id);
std::filesystem::path operator_execution_stop_path(const std::filesystem::path& home,
                                                   std::string_view execution_id);

// Mapping, `reason` redacted, validation; nothing for any failure.
std::optional<OperatorExecution> operator_execution_parse(std::string_view content);
// The file of the trimmed identifier; no lock, no comparison of the
// record's own execution_id with the one asked for.
std::optional<OperatorExecution> operator_execution_load(const std::filesystem::path& home,
                                                         std::string_view execution_id);
// Every valid "*.execution" file of the folder, most recently updated first,
// then by execution_id descending (ab before a), cut to min(limit, 200)
// after the sort. Through the folder's index (platform/folder_index.hpp):
// only the files that changed since the last listing are read. Never fails;
// goes on without the mutex when it is broken.
std::vector<OperatorExecution> operator_execution_list(const std::filesystem::path& home, std::size_t limit);
// The most recently updated execution of that request (trimmed), searched in
// the whole sorted folder, through the same index.
std::optional<OperatorExecution> operator_execution_find_for_request(const std::filesystem::path& home,
                                                                     std::string_view request_id);

// Validates and writes the record to the file of its own execution_id
// through ".execution-<n>.tmp" (created exclusively, never through a link),
// then renames it over the file, an existing file kept as "<target>.bak" by
// a hard link meanwhile so that a reader always finds one version or the
// other; the path written. Takes no lock: callers hold
// OPERATOR_EXECUTION_LOCK and the lease.
Result<std::filesystem::path> operator_execution_store(const std::filesystem::path& home,
                                                       const OperatorExecution& execution);
// The same with the temporary name's number given, so tests can put
// something in its way.
Result<std::filesystem::path> operator_execution_store_stamped(const std::filesystem::path& home,
                                                               const OperatorExecution& execution,
                                                               std::uint64_t stamp);

// Marks a cancellation request under OPERATOR_EXECUTION_LOCK and the lease:
// status and stage "cancelling", reason "annulation demandee", updated_at
// `now`. A record that is already terminal comes back unchanged and is not
// written; a file whose own execution_id is not the one asked for is
// "execution Operator corrompue".
Result<OperatorExecution> operator_execution_update(const std::filesystem::path& home,
                                                    std::string_view execution_id);
Result<OperatorExecution> operator_execution_update_at(const std::filesystem::path& home,
                                                       std::string_view execution_id, std::uint64_t now);

struct OperatorExecutionRewrite {
  OperatorExecution record;
  bool written = false;  // false: found terminal and left as it was
};
// Reads the record of `execution_id` (already validated) under both locks,
// applies `change` and stores it (validated first). With `keep_terminal` a
// record that has ended is returned as it ended and not written. Missing:
// "execution Operator introuvable"; another execution_id inside: "execution
// Operator corrompue".
Result<OperatorExecutionRewrite> operator_execution_rewrite(const std::filesystem::path& home,
                                                            const std::string& execution_id, bool keep_terminal,
                                                            const std::function<void(OperatorExecution&)>& change);

// Runs `body` under OPERATOR_EXECUTION_LOCK, then the lease
// "operator-executions" in the executions folder (created first); releases
// the lease, then the mutex. "verrou d'execution Operator indisponible" once
// the mutex is broken (a fault escaped while it was held).
Result<OperatorExecution> operator_execution_with_locks(const std::filesystem::path& home,
                                                        const std::function<Result<OperatorExecution>()>& body);

// Marks OPERATOR_EXECUTION_LOCK broken, as an escaped fault would; for tests,
// which run it in a child process.
void operator_execution_lock_break_for_tests();

}  // namespace corvane
