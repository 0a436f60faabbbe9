/*
 * Turns a task and a team into a fingerprinted plan and stores it once as a JSON receipt. The
 * builder plans the lots and hashes them; the digest then names the receipt file, so the same
 * inputs lead back to the same path. Writing serialises first, compares with a receipt already
 * present, and otherwise seals through a temporary file and a move that never replaces. The bytes
 * at the final path decide between success and refusal, whoever wrote them.
 */
#include "runner/core/work_plan.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Writes the length as eight bytes, highest first, then the field: five characters give seven zero
// bytes, 05 and the text. Without the prefix, "ab" then "c" would hash like "a" then "bc".
void feed(std::string& buffer, std::string_view field) {
  const std::uint64_t n = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>((n >> shift) & 0xff));
  buffer.append(field);
}

// Success when the file holds exactly `bytes`, else `mismatch`.
Result<void> compare_receipt(const std::filesystem::path& path, std::string_view bytes, std::string_view mismatch) {
  auto read = read_file_bounded(path, bytes.size(), true);
  if (!read) return std::unexpected(read.error().display());
  // Reading is capped at the expected size, so `over_limit` is what catches a longer file that
  // begins with the right bytes.
  if (read->over_limit || read->bytes != bytes) return std::unexpected(std::string(mismatch));
  return {};
}

// Does not follow links, so a dangling symlink counts as present. A status that cannot be read
// counts as absent; the later move still refuses to replace anything.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

// Field order and count are part of the fingerprint: altering either gives existing plans new
// digests and new receipt names. `kind` and `solo` count here although the receipt does not show
// them.
std::string runner_plan_digest(std::string_view task, bool experimental, std::span<const WorkAssignment> plan) {
  std::string buffer;
  feed(buffer, kWorkPlanIdentity);
  feed(buffer, text_trim_ws(task));
  feed(buffer, experimental ? "judged_artifact" : "consultation");
  for (const auto& a : plan) {
    feed(buffer, std::to_string(a.ordinal));
    feed(buffer, std::to_string(a.total));
    feed(buffer, a.agent);
    feed(buffer, lot_kind_id(a.kind));
    feed(buffer, a.role);
    feed(buffer, a.scope);
    feed(buffer, a.deliverable);
    feed(buffer, a.solo ? "1" : "0");
  }
  return sha256_hex(buffer);
}

WorkPlanBinding runner_build_work_plan_v2(std::string_view task, std::span<const std::string> team,
                                          bool experimental) {
  const auto plan = runner_plan_lots(task, team);
  WorkPlanBinding binding;
  binding.task_sha256 = sha256_hex(text_trim_ws(task));
  // Hashed from the plan itself, before the copies below narrow ordinal and total.
  binding.sha256 = runner_plan_digest(task, experimental, plan);
  for (const auto& lot : plan) {
    WorkAssignment a = lot;
    a.ordinal = static_cast<std::uint32_t>(lot.ordinal);
    a.total = static_cast<std::uint32_t>(lot.total);
    binding.assignments.push_back(std::move(a));
  }
  binding.assignment_count = static_cast<std::uint32_t>(plan.size());
  binding.assignment_contracts_distinct = runner_contracts_distinct(plan);
  return binding;
}

// Digests sharing their first 16 digits share a name; the receipt holds the full digest, so the
// byte comparison still tells them apart.
std::string runner_plan_receipt_name(const WorkPlanBinding& binding) {
  return fmt::format("work-plan-{}.json", std::string_view(binding.sha256).substr(0, 16));
}

namespace {

// Written only: the binding is read back by its digest, never from this form.
constexpr FieldCodec kAssignments = written_codec<std::vector<WorkAssignment>, &work_assignments_json>();
constexpr RecordField kBindingFields[] = {
    CORVANE_RECORD_FIELDS_CAMEL(WorkPlanBinding, identity, sha256, task_sha256, assignment_count,
                                assignment_contracts_distinct),
    record_field<&WorkPlanBinding::assignments>("assignments", kAssignments)};
constexpr RecordTable<WorkPlanBinding> kBinding{{.fields = kBindingFields, .name = "WorkPlanBinding"}};

}  // namespace

Json runner_work_plan_json(const WorkPlanBinding& binding) { return record_to_json(kBinding, binding); }

Result<std::string> runner_plan_receipt_bytes(const WorkPlanBinding& binding) {
  try {
    // The strict handler throws on text that is not UTF-8, such as a bad agent name, instead of
    // altering it.
    return runner_work_plan_json(binding).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(std::string("sérialisation du plan de travail impossible"));
  }
}

Result<void> runner_write_plan_receipt(const std::filesystem::path& folder, const WorkPlanBinding& binding) {
  auto bytes = runner_plan_receipt_bytes(binding);
  if (!bytes) return std::unexpected(bytes.error());
  const auto final_path = folder / runner_plan_receipt_name(binding);
  // Only a shortcut for a receipt already there: one may still appear after this check, which the
  // sealing step handles.
  if (path_exists(final_path))
    return compare_receipt(final_path, *bytes, "un reçu de plan incompatible existe déjà pour cette empreinte");
  return runner_seal_plan_receipt(folder, binding, *bytes);
}

Result<void> runner_seal_plan_receipt(const std::filesystem::path& folder, const WorkPlanBinding& binding,
                                      std::string_view bytes) {
  const auto final_path = folder / runner_plan_receipt_name(binding);
  // The same folder as the receipt, so the move stays within one directory.
  const auto temp = folder / fmt::format(".work-plan-{}-{}.tmp", std::string_view(binding.sha256).substr(0, 16),
                                         unique_timestamp_nanos());
  if (auto w = write_file_once(temp, bytes); !w) {
    // A name already taken is someone else's file: leave it.
    if (w.error().kind() != ErrorKind::AlreadyExists) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
    }
    return std::unexpected(w.error().display());
  }
  auto moved = move_no_replace(temp, final_path);
  if (moved) {
    sync_dir(folder);
    return {};
  }
  std::error_code ec;
  // The temporary file goes first, whatever made the move fail. If a receipt now stands at the
  // final path, equal bytes count as success; the move's own error is reported only when nothing
  // is there.
  std::filesystem::remove(temp, ec);
  if (path_exists(final_path))
    return compare_receipt(final_path, bytes, "collision de reçu de plan avec un contenu différent");
  return std::unexpected(moved.error().display());
}

}  // namespace corvane
