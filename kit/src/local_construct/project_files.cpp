/*
 * Changes files of a project in a way that can be undone. touch_target checks the way to the
 * target, saves a backup, then writes; the TouchedTarget it returns is later handed either to
 * keep_target, which drops the backup, or to restore_target, which puts the old state back. Both
 * touching and restoring go through prepare_place first, so symbolic links are looked for again
 * each time. The old bytes are also held in memory, and restoring uses those rather than the
 * backup file.
 */
#include "local_construct/project_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "local_construct/local_construct.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane::local_construct_detail {
namespace fs = std::filesystem;

namespace {

// Names the place relative to the root, so the message does not show where the project lies.
IoError link_refused(const fs::path& shown) {
  return io_error_from_message(ErrorKind::FilesystemLoop,
                               fmt::format("lien symbolique refusé dans le projet : {}", shown.generic_string()));
}

}  // namespace

// Links in the project's own path are resolved here; the refusal of links applies to what lies
// below the result.
Result<fs::path> project_root(const fs::path& project) {
  std::error_code ec;
  auto root = fs::canonical(project, ec);
  if (ec) return std::unexpected("racine projet : " + IoError::from_errno(ec.value()).display());
  return root;
}

// Expects a path already checked for "..", which is not filtered here. A path with no component
// left, such as ".", gives false.
IoResult<bool> prepare_place(const fs::path& root, const fs::path& relative) {
  std::vector<fs::path> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  fs::path at = root;
  fs::path shown;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    at /= parts[i];
    shown /= parts[i];
    struct stat st {};
    // lstat describes a link itself, where stat would describe what it points to and hide it from
    // the check below.
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(IoError::last());
      if (last) return false;
      // EEXIST is accepted because the folder may have appeared since the lstat. The second lstat
      // reads what is really there, so a link that appeared meanwhile is still refused.
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
      if (::lstat(at.c_str(), &st) != 0) return std::unexpected(IoError::last());
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(link_refused(shown));
    if (!last && !S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  return !parts.empty();
}

fs::path backup_path(const fs::path& target) {
  std::string name = target.filename().string();
  // For example src/a.txt gives src/a.txt.corvane-bak.
  if (name.empty() || !text_is_valid_utf8(name)) name = "file";
  return target.parent_path() / (name + std::string(kLocalBackupSuffix));
}

Result<TouchedTarget> touch_target(const fs::path& root, std::string_view relative, std::string_view content,
                                   std::string_view write_prefix) {
  const fs::path rel{std::string(relative)};
  auto exists = prepare_place(root, rel);
  if (!exists) return std::unexpected("cible : " + exists.error().display());
  TouchedTarget touched{root, std::string(relative), root / rel, {}, std::nullopt};
  touched.backup = backup_path(touched.path);
  if (*exists) {
    // Read for the permission bits, which the backup receives too.
    struct stat st {};
    if (::lstat(touched.path.c_str(), &st) != 0) return std::unexpected("backup : " + IoError::last().display());
    auto before = read_file_bounded(touched.path, SIZE_MAX - 1, /*no_follow=*/true);
    if (!before) return std::unexpected("backup : " + before.error().display());
    // Exclusive: a file of the user's that already bears the backup's name
    // is never replaced, and its name stops the construction here.
    auto saved = write_file_once(touched.backup, before->bytes, st.st_mode & 07777);
    if (!saved) {
      if (saved.error().kind() == ErrorKind::AlreadyExists)
        return std::unexpected(fmt::format("backup : {} existe déjà", touched.backup.filename().string()));
      return std::unexpected("backup : " + saved.error().display());
    }
    // An existing empty file gives an empty string, not nullopt; restoring then writes an empty
    // file instead of deleting it.
    touched.original = std::move(before->bytes);
  }
  auto written = write_file_in_place(touched.path, content, 0644, /*sync=*/false);
  // A failed write may have changed part of the file, so it is undone here; a failed restore is
  // appended to the message.
  if (!written) return std::unexpected(restore_all({touched}, std::string(write_prefix) + written.error().display()));
  return touched;
}

Result<void> restore_target(const TouchedTarget& target) {
  // The returned bool does not matter here, but the call also recreates parent folders that a gate
  // removed.
  if (auto place = prepare_place(target.root, fs::path(target.relative)); !place)
    return std::unexpected(fmt::format("restauration {} : {}", target.relative, place.error().display()));
  if (target.original) {
    auto back = write_file_in_place(target.path, *target.original, 0644, /*sync=*/false);
    if (!back) return std::unexpected(fmt::format("restauration {} : {}", target.relative, back.error().display()));
    std::error_code ignored;
    // Reached after the old bytes are written back; when that write fails, the backup stays on
    // disk.
    fs::remove(target.backup, ignored);
    return {};
  }
  std::error_code ec;
  // A file already gone sets no error, so it counts as restored. Folders created for the target
  // stay.
  fs::remove(target.path, ec);
  if (ec) return std::unexpected(fmt::format("restauration {} : {}", target.relative, IoError::from_errno(ec.value()).display()));
  return {};
}

void keep_target(const TouchedTarget& target) {
  // No backup was made for a new file, so a file bearing that name is not this construction's to
  // delete.
  if (!target.original) return;
  std::error_code ignored;
  fs::remove(target.backup, ignored);
}

std::string restore_every(const std::vector<TouchedTarget>& targets) {
  std::string failed;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    // A failure is noted and the loop goes on, so one stuck target does not leave the others
    // changed.
    if (auto back = restore_target(*it); !back) failed += (failed.empty() ? "" : " ; ") + back.error();
  }
  return failed;
}

std::string restore_all(const std::vector<TouchedTarget>& targets, std::string error) {
  const std::string failed = restore_every(targets);
  if (!failed.empty()) error += " ; " + failed;
  return error;
}

}  // namespace corvane::local_construct_detail
