// One construction turn on disk: stage, copy over the target, gate, keep or
// put back.
#include "local_construct/local_construct.hpp"
#include "local_construct/project_files.hpp"
#include "pilot/gate/gate.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace fs = std::filesystem;
using namespace local_construct_detail;

// Takes the first fenced block of a model answer and tries it out as a project file. Path, answer
// and project root are checked before the first write, so those refusals leave the disk as it was.
// Once touch_target has succeeded, every return goes through restore_all, restore_target or
// keep_target. The staged copy stays behind whatever the gate says.
Result<LocalConstructOutcome> local_construct_staged_turn(const LocalConstructRequest& request,
                                                          std::string_view answer) {
  if (auto ok = local_construct_check_path(request.relative_path, request.allowed_prefixes); !ok)
    return std::unexpected(ok.error());
  auto block = local_construct_first_block(answer);
  if (!block) return std::unexpected(std::string("aucun bloc de code fencé (```) trouvé dans la réponse"));
  auto root = project_root(request.project);
  if (!root) return std::unexpected(root.error());

  const fs::path relative{request.relative_path};
  const fs::path staged_relative = fs::path(kLocalStageDir) / relative;
  // Staging refuses links as well: a .corvane that is a symbolic link ends the turn here, with the
  // target still as it was.
  if (auto place = prepare_place(*root, staged_relative); !place)
    return std::unexpected("staging : " + place.error().display());
  const fs::path staged = *root / staged_relative;
  if (auto w = write_file_in_place(staged, block->body, 0644, /*sync=*/false); !w)
    return std::unexpected("écriture staging : " + w.error().display());

  // Gates run against the real tree, so the new text must be at its final path before they start.
  auto touched = touch_target(*root, request.relative_path, block->body, "copie gate : ");
  if (!touched) return std::unexpected(touched.error());

  // Validation comes after the copy, so even a refused command needs the target restored.
  auto gates = pilot_validate_gates(*root, request.gates);
  if (!gates) return std::unexpected(restore_all({*touched}, gates.error()));
  auto gate = pilot_run_gates(*gates, request.gate_time_limit, std::nullopt);
  if (!gate) return std::unexpected(restore_all({*touched}, gate.error()));

  LocalConstructOutcome outcome;
  outcome.relative_path = request.relative_path;
  outcome.staged_path = staged;
  outcome.final_path = touched->path;
  outcome.gate = std::move(*gate);
  outcome.model = request.model;
  outcome.language = block->language;
  outcome.bytes_written = block->body.size();
  outcome.turns_used = 1;
  outcome.gate_runs = 1;
  outcome.dry_run = request.dry_run;
  // A dry run is put back although its gate passed, and still reports gate.passed as true.
  if (!outcome.gate.passed || request.dry_run) {
    // Not kept: a target that cannot be put back is an error, never an
    // outcome that claims the project is as it was.
    if (auto back = restore_target(*touched); !back) return std::unexpected(back.error());
    outcome.promoted = false;
  } else {
    keep_target(*touched);
    outcome.promoted = true;
  }
  return outcome;
}

}  // namespace corvane
