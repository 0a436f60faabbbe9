// The construction run: one to three files, several of them written and
// judged together by one gate run.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "local_construct/local_construct.hpp"
#include "local_construct/project_files.hpp"
#include "pilot/gate/gate.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
using namespace local_construct_detail;
namespace fs = std::filesystem;

namespace {

std::string multi_file_objective(std::string_view objective, std::string_view target,
                                 const std::vector<std::string>& targets) {
  return fmt::format(
      "{}\n\nContexte multi-fichiers : produis UNIQUEMENT le fichier `{}` (les autres chemins de ce lot seront "
      "générés séparément : {}).",
      text_trim_ws_view(objective), target, fmt::join(targets, ", "));
}

// Writes every staged file over its target under the resolved project and
// judges the set with one gate run. Any error puts back every target already
// touched.
Result<GateRun> write_and_judge(const LocalConstructRequest& request, const std::vector<std::string>& targets,
                                const std::vector<std::string>& contents, std::vector<TouchedTarget>& touched) {
  const fs::path& root = request.project;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto one = touch_target(root, targets[i], contents[i], fmt::format("écriture {} : ", targets[i]));
    if (!one) return std::unexpected(restore_all(touched, one.error()));
    touched.push_back(std::move(*one));
  }
  auto gates = pilot_validate_gates(root, request.gates);
  if (!gates) return std::unexpected(restore_all(touched, gates.error()));
  auto gate = pilot_run_gates(*gates, request.gate_time_limit, std::nullopt);
  if (!gate) return std::unexpected(restore_all(touched, gate.error()));
  return gate;
}

// What a construction may create in the project: the staged copies and the
// folders on their way or on a target's way that did not exist yet. Noted
// before the first write; a refused construction takes all of it away, one
// whose targets were put back (gate failed, dry run) only the folders made
// for its targets, so the project is as it was but for its stage.
class StageTrail {
 public:
  enum class Keep { Nothing, Stage };

  StageTrail(const fs::path& root, const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
      note(root, fs::path(kLocalStageDir) / target, true);
      note(root, fs::path(target), false);
    }
    std::ranges::sort(folders_, [](const Folder& a, const Folder& b) {
      return std::distance(a.path.begin(), a.path.end()) > std::distance(b.path.begin(), b.path.end());
    });
  }

  // Only what this construction made: a folder that is no longer empty
  // (someone else's file in it) stays.
  void undo(Keep keep) const {
    if (keep == Keep::Nothing) {
      for (const auto& file : files_) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(file.c_str());
      }
    }
    for (const auto& folder : folders_) {
      if (keep == Keep::Stage && folder.staged) continue;
      (void)::rmdir(folder.path.c_str());
    }
  }

 private:
  struct Folder {
    fs::path path;
    bool staged;  // on the way to a staged copy
  };

  void note(const fs::path& root, const fs::path& relative, bool staged) {
    std::vector<fs::path> parts;
    for (const auto& part : relative) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    fs::path at = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      at /= parts[i];
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0) continue;
      if (i + 1 < parts.size()) {
        if (std::ranges::find(folders_, at, &Folder::path) == folders_.end()) folders_.push_back({at, staged});
      } else if (staged) {
        files_.push_back(at);
      }
    }
  }

  std::vector<fs::path> files_;
  std::vector<Folder> folders_;  // deepest first
};

// `request.project` is the resolved root: every turn and the combined write
// work below it, whatever the caller's folder names by then.
Result<std::vector<LocalConstructOutcome>> build_checked(const LocalConstructRequest& request,
                                                         const std::vector<std::string>& targets) {
  if (targets.size() == 1) {
    LocalConstructRequest one = request;
    one.relative_path = targets.front();
    auto outcome = local_construct_file_turns(one);
    if (!outcome) return std::unexpected(outcome.error());
    return std::vector<LocalConstructOutcome>{std::move(*outcome)};
  }

  std::vector<LocalConstructOutcome> outcomes;
  std::vector<std::string> contents;
  for (const auto& target : targets) {
    LocalConstructRequest one = request;
    one.relative_path = target;
    one.dry_run = true;
    one.objective = multi_file_objective(request.objective, target, targets);
    auto outcome = local_construct_file_turns(one);
    if (!outcome) return std::unexpected(outcome.error());
    auto staged = read_file_bounded(outcome->staged_path, SIZE_MAX - 1, /*no_follow=*/true);
    if (!staged) return std::unexpected(fmt::format("lecture staging {} : {}", target, staged.error().display()));
    contents.push_back(std::move(staged->bytes));
    outcomes.push_back(std::move(*outcome));
  }
  if (request.dry_run) return outcomes;

  std::vector<TouchedTarget> touched;
  auto gate = write_and_judge(request, targets, contents, touched);
  if (!gate) return std::unexpected(gate.error());
  if (gate->passed) {
    for (const auto& t : touched) keep_target(t);
  } else {
    if (auto failed = restore_every(touched); !failed.empty()) return std::unexpected(failed);
  }
  for (auto& outcome : outcomes) {
    outcome.promoted = gate->passed;
    outcome.dry_run = false;
    outcome.gate = clone_gate_run(*gate);
    if (outcome.gate_runs < std::numeric_limits<std::uint32_t>::max()) ++outcome.gate_runs;
  }
  return outcomes;
}

}  // namespace

Result<std::vector<LocalConstructOutcome>> local_construct_build(const LocalConstructRequest& request,
                                                                 const std::vector<std::string>& targets) {
  if (targets.empty()) return std::unexpected(std::string("aucun chemin cible"));
  if (targets.size() > kLocalConstructMaxTargets)
    return std::unexpected(std::string("maximum 3 fichiers par construction locale"));
  auto sorted = targets;
  std::sort(sorted.begin(), sorted.end());
  if (std::unique(sorted.begin(), sorted.end()) != sorted.end())
    return std::unexpected(std::string("chemins en double dans la construction multi-fichiers"));
  // No model is asked, and nothing is staged, before every target and the
  // gate passed.
  for (const auto& target : targets) {
    if (auto ok = local_construct_check_path(target, request.allowed_prefixes); !ok) return std::unexpected(ok.error());
  }
  auto root = project_root(request.project);
  if (!root) return std::unexpected(root.error());
  if (auto gates = pilot_validate_gates(*root, request.gates); !gates) return std::unexpected(gates.error());

  // Resolved once: a link re-pointed while the model answers does not move
  // the writes.
  LocalConstructRequest resolved = request;
  resolved.project = *root;
  const StageTrail trail(*root, targets);
  auto outcomes = build_checked(resolved, targets);
  if (!outcomes) {
    trail.undo(StageTrail::Keep::Nothing);
  } else if (std::ranges::none_of(*outcomes, &LocalConstructOutcome::promoted)) {
    trail.undo(StageTrail::Keep::Stage);
  }
  return outcomes;
}

}  // namespace corvane
