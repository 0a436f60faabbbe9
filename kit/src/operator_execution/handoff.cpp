/*
 * Reads the build handoff of one execution and tells whether it still fits that execution and its
 * Work Plan. Control runs from the path to the raw text, the record mapping, the validation rules
 * and last the comparison with the execution. Loading folds every failure into "nothing", so the
 * intact check looks at the path itself first to tell an absent handoff from an unusable one. No
 * state is kept between calls: each check reads the files again.
 */
#include "operator_execution/handoff.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using H = OperatorBuildHandoff;
// The order here is the order of the keys written and of the values in the array form, so moving a
// field changes the file format.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(H, schema, execution_id, request_id, request_sha256, project_id, task_sha256,
        consultation_run_id, journey_id, build_run_id, plan_file, plan_sha256, spec_sha256, team_sha256, created_at,
        journey_expires_at, raw_content_stored, personal_paths_stored, credential_stored)};
constexpr RecordTexts kTexts{.shape = "struct OperatorBuildHandoff with 18 elements",
                             .member = "struct OperatorBuildHandoff: champ `{1}` invalide"};
constexpr RecordTable<OperatorBuildHandoff> kHandoff{
    {.fields = kFields, .name = "OperatorBuildHandoff", .texts = &kTexts, .array = RecordArrayForm::Exact}};

// A regular UTF-8 file, read without blocking; nothing otherwise.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_regular_file(path);
  // The Work Plan is read through here as well: one that holds the bytes ff fe yields nothing and
  // is never hashed.
  if (!bytes || !text_is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

fs::path operator_build_handoff_path(const fs::path& home, std::string_view execution_id) {
  std::string name(execution_id);
  // Appended rather than set as an extension, since an identifier may hold dots: "exec.1" becomes
  // "exec.1.handoff".
  name += ".handoff";
  return home / "operator" / "executions" / "handoffs" / name;
}

Result<void> operator_build_handoff_validate(const OperatorBuildHandoff& h) {
  if (h.schema != kOperatorBuildHandoffSchema) return fail("schema de handoff Operator inconnu");
  const std::pair<const std::string*, std::string_view> ids[] = {
      {&h.execution_id, "execution"},
      {&h.request_id, "demande"},
      {&h.project_id, "projet"},
      {&h.consultation_run_id, "run de consultation"},
      {&h.journey_id, "consultation"},
      {&h.build_run_id, "run de construction"}};
  // Only the verdict is used and the trimmed copy is dropped, so " req-1" passes here with its
  // space still in the record.
  for (const auto& [field, subject] : ids) {
    if (auto id = operator_execution_validate_identifier(*field, subject); !id) return std::unexpected(id.error());
  }
  // Capital hexadecimal digits pass, as the rule lowers a copy; the later comparisons use the text
  // as read.
  for (const std::string* sha : {&h.request_sha256, &h.task_sha256, &h.plan_sha256, &h.spec_sha256, &h.team_sha256}) {
    if (auto r = operator_execution_validate_sha256(*sha); !r) return std::unexpected(r.error());
  }
  if (auto r = operator_execution_validate_relative_file(h.plan_file); !r) return r;
  // Equal times are refused: created at 1700000000, the earliest accepted expiry is 1700000001.
  // The current time plays no part.
  if (h.journey_expires_at <= h.created_at) return fail("chronologie de handoff Operator invalide");
  if (h.raw_content_stored || h.personal_paths_stored || h.credential_stored) {
    return fail("handoff Operator non borne");
  }
  return {};
}

Result<OperatorBuildHandoff> operator_build_handoff_from_json(std::string_view text) {
  return record_parse(kHandoff, text);
}

std::string operator_build_handoff_to_json(const OperatorBuildHandoff& handoff) {
  return record_pretty(kHandoff, handoff);
}

std::optional<OperatorBuildHandoff> operator_build_handoff_load(const fs::path& home, std::string_view execution_id) {
  // Checked before the path is built: the rule admits no "/", so the name stays inside the
  // handoffs folder.
  auto id = operator_execution_validate_identifier(execution_id, "execution");
  if (!id) return std::nullopt;
  auto text = read_utf8_file(operator_build_handoff_path(home, *id));
  if (!text) return std::nullopt;
  auto handoff = operator_build_handoff_from_json(*text);
  if (!handoff || !operator_build_handoff_validate(*handoff)) return std::nullopt;
  return std::move(*handoff);
}

OperatorBuildHandoffCheck operator_build_handoff_intact(const fs::path& home, const OperatorExecution& execution) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as absent.
  if (::stat(operator_build_handoff_path(home, execution.execution_id).c_str(), &st) != 0) return {};
  auto handoff = operator_build_handoff_load(home, execution.execution_id);
  if (!handoff) return {.present = true, .intact = false};
  // Plain string equality, without trimming or lowering. The handoff's team fingerprint is held
  // against the execution's target bindings fingerprint, a pair whose names differ.
  const bool matches = handoff->request_id == execution.request_id &&
                       handoff->request_sha256 == execution.request_sha256 &&
                       handoff->project_id == execution.project_id &&
                       handoff->task_sha256 == execution.task_sha256 &&
                       handoff->team_sha256 == execution.target_bindings_sha256;
  if (!matches) return {.present = true, .intact = false};
  // plan_file passed the relative path rule, so this stays below the home.
  auto plan = read_utf8_file(home / handoff->plan_file);
  // The `plan &&` test must come first, as a missing or unreadable plan leaves nothing to
  // dereference.
  const bool unchanged = plan && sha256_hex(*plan) == handoff->plan_sha256;
  return {.present = true, .intact = unchanged};
}

}  // namespace corvane
