#pragma once
// The file work of a local construction inside one project: places reached
// from the root without following a symbolic link, exclusive backups, and
// targets put back exactly as they were.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane::local_construct_detail {

// The canonical project folder; "racine projet : {error}" when it has none.
Result<std::filesystem::path> project_root(const std::filesystem::path& project);

// Walks `relative` from `root` without following links: missing parent
// folders are created, a link among the components (the last one included)
// is refused. Returns whether the last component exists.
IoResult<bool> prepare_place(const std::filesystem::path& root, const std::filesystem::path& relative);

// "{file name}.corvane-bak" beside the target ("file" when the name is
// missing or not UTF-8).
std::filesystem::path backup_path(const std::filesystem::path& target);

// A target that a construction changed, with what it held before.
struct TouchedTarget {
  std::filesystem::path root;
  std::string relative;  // as given, for messages
  std::filesystem::path path;
  std::filesystem::path backup;
  std::optional<std::string> original;  // none: the file did not exist
};

// Writes `content` over the target under `root`. Refusals, with their
// prefixes: "cible : " (folders, links), "backup : " (the backup copy, made
// exclusively: an existing one is never replaced), then `write_prefix` when
// the write fails; a failed write puts the target back before returning.
Result<TouchedTarget> touch_target(const std::filesystem::path& root, std::string_view relative,
                                   std::string_view content, std::string_view write_prefix);

// The target as it was (its old bytes, or no file) and the backup removed
// (an error there is ignored), reached again without following a link (a
// gate may have changed the folders); "restauration {relative} : {error}" when the
// target cannot be put back.
Result<void> restore_target(const TouchedTarget& target);

// The change kept: the backup removed, an error ignored.
void keep_target(const TouchedTarget& target);

// Puts back every target, last first; the failed restores joined with
// " ; ", empty when all went back.
std::string restore_every(const std::vector<TouchedTarget>& targets);
// The same after an error: `error`, then " ; " and the failed restores.
std::string restore_all(const std::vector<TouchedTarget>& targets, std::string error);

}  // namespace corvane::local_construct_detail
