/*
 * Turns a Work Plan binding file into one JSON row, or into nothing. mcp_work_plan_identity reads
 * the file within a size bound, checks its encoding, syntax, identity and fingerprints, then has
 * each assignment checked and rebuilt by assignment_row. mcp_assignment_rows drops invalid
 * elements; the identity path compares sizes afterwards, so there a single bad assignment rejects
 * the whole file.
 */
#include "mcp/work_plan_rows.hpp"

#include "mcp/conventions.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// 64 ASCII hexadecimal digits, given back in lower case.
std::optional<std::string> fingerprint(const Json& binding, std::string_view key) {
  const Json* value = json_find(binding, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  // One spelling for each fingerprint, so rows can be compared as text: "B0F9" at the end comes
  // out as "b0f9".
  return ascii_lower(text);
}

// Each element is judged alone: repeated ordinals, or a total that differs from the array's
// length, do not reject it.
std::optional<Json> assignment_row(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = json_find(element, key);
    return value ? json_string(*value) : std::nullopt;
  };
  // A missing key and a value of the wrong kind look the same to the caller: 1.0 and "2" both give
  // nothing.
  auto count_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Json* value = json_find(element, key);
    return value ? json_u64(*value) : std::nullopt;
  };
  const auto agent = text_of("agent");
  if (!agent) return std::nullopt;
  // The emptiness test below applies to this reduced name: " fable " becomes "fable" and passes,
  // while "é" leaves nothing and is refused.
  const std::string reduced = keep_identifier_chars(*agent, kMcpIdentifierMax);
  const auto ordinal = count_of("ordinal");
  const auto total = count_of("total");
  if (!ordinal || !total) return std::nullopt;
  // Keeps 1 <= ordinal <= total <= 16: 2 of 2 passes, 3 of 2 and 0 of 2 do not.
  if (*total > kMcpWorkPlanMaxAssignments || *total < *ordinal || *total == 0 || *ordinal == 0 ||
      reduced.empty()) {
    return std::nullopt;
  }
  const auto role = text_of("role");
  const auto scope = text_of("scope");
  const auto deliverable = text_of("deliverable");
  if (!role || !scope || !deliverable) return std::nullopt;
  Json row = Json::object();
  row["agent"] = reduced;
  row["ordinal"] = *ordinal;
  row["total"] = *total;
  // Texts that are too long are shortened, not refused: a role of 200 characters keeps 120. Only a
  // missing one rejects the element.
  row["role"] = mcp_bounded_text(*role, kMcpAssignmentRoleChars);
  row["scope"] = mcp_bounded_text(*scope, kMcpAssignmentScopeChars);
  row["deliverable"] = mcp_bounded_text(*deliverable, kMcpAssignmentDeliverableChars);
  return json_sorted_keys(row);
}

}  // namespace

std::vector<Json> mcp_assignment_rows(const Json& assignments) {
  std::vector<Json> rows;
  if (!assignments.is_array()) return rows;
  for (const auto& element : assignments) {
    if (auto row = assignment_row(element)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<Json> mcp_work_plan_identity(WorkPlanCandidate candidate) {
  // Bounded again here: the file may have grown since its size was checked.
  auto read = read_file_bounded(candidate.path, kMcpWorkPlanMaxBytes, /*no_follow=*/true);
  // A file over the limit is refused outright, since its first bytes alone would not be the whole
  // binding.
  if (!read || read->over_limit || !text_is_valid_utf8(read->bytes)) return std::nullopt;
  auto binding = json_parse_strict(read->bytes);
  if (!binding || !binding->is_object()) return std::nullopt;

  const Json* identity = json_find(*binding, "identity");
  if (!identity || !identity->is_string() || identity->get_ref<const std::string&>() != kWorkPlanIdentity) {
    return std::nullopt;
  }
  auto sha256 = fingerprint(*binding, "sha256");
  auto task_sha256 = fingerprint(*binding, "taskSha256");
  if (!sha256 || !task_sha256) return std::nullopt;
  const Json* assignments = json_find(*binding, "assignments");
  if (!assignments || !assignments->is_array() || assignments->empty() ||
      assignments->size() > kMcpWorkPlanMaxAssignments) {
    return std::nullopt;
  }
  auto rows = mcp_assignment_rows(*assignments);
  // Fewer rows than elements means at least one was invalid, and a partial plan is not shown.
  if (rows.size() != assignments->size()) return std::nullopt;

  const Json* distinct = json_find(*binding, "assignmentContractsDistinct");
  Json list = Json::array();
  for (auto& row : rows) list.push_back(std::move(row));
  Json row = Json::object();
  row["run_id"] = keep_identifier_chars(candidate.run_id, kMcpIdentifierMax);
  row["identity"] = kWorkPlanIdentity;
  row["sha256"] = std::move(*sha256);
  row["task_sha256"] = std::move(*task_sha256);
  // Counted from the rows themselves; the file's own assignmentCount is not consulted. This must
  // come before `list` is moved from below.
  row["assignment_count"] = list.size();
  // Absent or not a boolean reads as false, so the text "true" does too; the type is tested before
  // get<bool>, which would throw on it.
  row["assignment_contracts_distinct"] = distinct && distinct->is_boolean() && distinct->get<bool>();
  row["assignments"] = std::move(list);
  row["raw_task_included"] = false;
  row["raw_prompts_included"] = false;
  row["raw_outputs_included"] = false;
  return json_sorted_keys(row);
}

}  // namespace corvane
