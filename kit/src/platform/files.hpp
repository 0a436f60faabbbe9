#pragma once
// File primitives shared by every record writer of the state home.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

struct stat;

namespace corvane {

namespace fs = std::filesystem;

// An open file descriptor, closed when it ends.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int opened) : fd(opened) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
};

enum class Backup {
  None,  // the previous version is simply replaced
  Keep,  // the previous version survives as a backup copy first
};

struct WholeWrite {
  Backup backup = Backup::None;
  fs::path backup_path;  // used with Backup::Keep
  unsigned mode = 0600;
  // For records whose format fixes their temporary names: "<prefix><n>.tmp"
  // in the target's folder, n a unique time stamp. Empty: the writer's own
  // ".<target name>.<pid>.<n>.tmp".
  std::string temp_prefix;
};

// Every whole-file writer below first removes what killed writers of the same
// target left in its folder under the names they draw there: temporary files
// untouched for the lease stale time, and links to a previous version made
// that long ago to keep it as the backup (such a link carries the target's own
// times). Nothing else goes: not the backup itself, nor a folder or a link at
// such a name, nor a name that only looks like one. A process looks at most
// once every 30 s per target, so a large folder is not listed on every save.

// Whole-file write: a unique temporary file in the target's folder (exclusive
// create, no symlink following), flushed, renamed over the target, then the
// folder flushed. A reader never sees a half-written file.
IoResult<void> write_file_whole(const fs::path& target, std::string_view bytes,
                                const WholeWrite& options = {});

// Moves a finished temporary file onto `target` in the same folder. An
// existing target is first hard-linked to "<target>.bak" and then replaced by one
// rename, so a reader without a lock always finds the old or the new file,
// even when the writer is killed at any point; the backup is deleted once the
// new file is in place. Writers racing on one target all succeed, the last
// rename standing. On failure the temporary file is deleted and the previous
// target stays as it was.
IoResult<void> replace_file_keeping_reader_view(const fs::path& tmp, const fs::path& target);
// The same from the bytes: `tmp`, in the target's folder, is created by
// write_file_once and then moved as above. A temporary file that stood in
// the way is left as it was; one this call made is gone on failure.
IoResult<void> write_file_keeping_reader_view(const fs::path& tmp, const fs::path& target,
                                              std::string_view bytes, unsigned mode = 0600);
// The same through a temporary named by `temp_name` in the target's folder,
// asked again for a fresh name while another writer holds the one it gave
// (two processes may draw the same number).
IoResult<void> write_file_keeping_reader_view(const fs::path& target, std::string_view bytes,
                                              const std::function<std::string()>& temp_name,
                                              unsigned mode = 0600);
// The same through "<prefix><n>.tmp" in the target's folder, n a unique time
// stamp: the names a record's format fixes.
struct TempPrefix {
  std::string_view prefix;
};
IoResult<void> write_file_keeping_reader_view(const fs::path& target, std::string_view bytes, TempPrefix temps,
                                              unsigned mode = 0600);

// Write-once: creates a new file holding exactly the bytes, flushed to disk.
// Never replaces an existing file (kind AlreadyExists).
IoResult<void> write_file_synced(const fs::path& folder, std::string_view name,
                                 std::string_view bytes);
IoResult<void> write_file_once(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

// Moves `from` (a file or a folder) to `to` only when `to` does not exist
// yet (kind AlreadyExists otherwise), even when another writer creates `to`
// at the same moment: a plain rename would silently replace it. Also on file
// systems without RENAME_NOREPLACE (NFS).
IoResult<void> move_no_replace(const fs::path& from, const fs::path& to);

// True when `path` (a link there not followed) names the very file or folder
// open as `fd`. While `fd` stays open its inode cannot be reused, so a folder
// made anew at that name is never taken for it.
bool path_names_open_file(const fs::path& path, int fd);

// In-place write: the file is created or truncated (never through a symlink)
// and holds exactly the bytes; flushed to disk when `sync` is set. For files
// whose name is itself a temporary or a marker.
IoResult<void> write_file_in_place(const fs::path& path, std::string_view bytes,
                                   unsigned mode = 0600, bool sync = true);

// Reads at most limit + 1 bytes, so a caller can tell "exactly at the limit"
// from "too large" without reading a huge file. Does not follow a symlink at
// the last component when no_follow is set.
struct BoundedRead {
  std::string bytes;
  bool over_limit = false;  // the file holds more than `limit` bytes
};
IoResult<BoundedRead> read_file_bounded(const fs::path& path, std::size_t limit,
                                        bool no_follow = false);

// Whole file, without bound; for small files whose size the caller controls.
IoResult<std::string> read_file(const fs::path& path);

// Whole file, without bound, from a regular file only: opened without
// blocking and checked after opening, so a FIFO or a device put at the path
// by another program fails (kind InvalidInput) instead of hanging the reader.
// Links are followed.
IoResult<std::string> read_regular_file(const fs::path& path);
// The same into `bytes`, whose storage is used again: a reader that keeps
// its buffer between calls maps and zeroes none of it again. `bytes` holds
// what was read, or nothing on a failure.
IoResult<void> read_regular_file_into(const fs::path& path, std::string& bytes);

// Appends one line (the caller ends it with its line feed) to a log file,
// created when missing. A file whose last byte is not a line feed (a writer
// died mid-line) gets one first, in the same single write, so the new line
// never continues a torn one. Callers serialise appends themselves.
IoResult<void> append_line(const fs::path& path, std::string_view line, unsigned mode = 0600);

// The last lines of a file, read backwards so that the cost follows the tail
// and not the file. A line ends with a line feed; text after the last line
// feed is a last line of its own. `bytes` starts at a line start and holds at
// most `max_lines` lines and about `max_bytes` bytes (a line that crosses the
// byte bound is left out whole).
struct TailLines {
  std::string bytes;
  bool whole_file = false;  // nothing of the file was left out
};
IoResult<TailLines> read_tail_lines(const fs::path& path, std::size_t max_lines,
                                    std::size_t max_bytes = SIZE_MAX);

// A private folder (mode 0700) created if missing; refused when it exists as
// a symlink, is not a folder or belongs to another user.
IoResult<void> ensure_private_dir(const fs::path& dir);

// This user's private folder under the system's temporary folder,
// "corvane-<uid>", made with `ensure_private_dir`: where short-lived files
// handed to other programs (prompts, control folders, spools) live.
IoResult<fs::path> user_private_temp_dir();

// A fresh private folder with a unique name under `parent`.
IoResult<fs::path> make_private_temp_dir(const fs::path& parent, std::string_view prefix);

// An entry's own last change (as lstat or fstat gives it) lies more than
// `age` in the past; a change dated in the future never does.
bool changed_longer_ago_than(const struct stat& st, std::chrono::seconds age);

// The folder a path names, where the empty path (a state home set to the
// empty text) is the working folder: what every folder operation of the
// platform goes through.
fs::path dir_or_current(const fs::path& dir);
// The folder and every missing parent; the empty path is the working folder.
IoResult<void> ensure_dirs(const fs::path& dir);

// open(2) that meets no symbolic link at any component of `path` below the
// folder `below` (which may itself be one: the user chose it); with `below`
// empty, at no component at all. openat2 with RESOLVE_NO_SYMLINKS, else a
// walk of O_NOFOLLOW opens. -1 and errno on failure: ELOOP or ENOTDIR for a
// link, EXDEV for a path that does not lie below `below`. Close-on-exec.
int open_no_links(const fs::path& path, int flags, unsigned mode = 0, const fs::path& below = {});
// The same for a path relative to the open folder `dir`, which it may not
// leave (EXDEV); one call where openat2 exists.
int open_no_links_at(int dir, const fs::path& relative, int flags, unsigned mode = 0);

// `dir` with its missing parents, where every folder below `below` (the
// state home) must be a real folder: a link standing for one is refused
// (kind FilesystemLoop, "lien symbolique refusé à la place d'un dossier du
// programme : <dir below `below`>"), never followed. `below` itself is made
// as `ensure_dirs` makes it.
IoResult<void> ensure_dirs_below(const fs::path& below, const fs::path& dir);

// Removes `path` and, for a folder, all it holds, following no link: a link
// anywhere in the tree is removed as a link. A missing path is no error.
IoResult<void> remove_tree(const fs::path& path);

// What killed writers left in `folder` (below `below`, as for
// `ensure_dirs_below`): the files whose name begins with one of `prefixes`
// and ends in ".tmp", last changed more than `older_than` ago. Each is
// removed as it stands (a link as a link, a folder with all it holds, as
// `remove_tree` does). Returns the names removed; a folder that cannot be
// read gives none.
std::vector<std::string> sweep_stale_temp_files(const fs::path& below, const fs::path& folder,
                                                std::span<const std::string_view> prefixes,
                                                std::chrono::seconds older_than);
// The same for the entries whose name `named` takes, whatever it ends in:
// the folders that work cut short left.
std::vector<std::string> sweep_stale_entries(const fs::path& below, const fs::path& folder,
                                             const std::function<bool(std::string_view)>& named,
                                             std::chrono::seconds older_than);
// The temporaries of a folder of the program's own: every dot-name ending in
// ".tmp" (".operator-<n>.tmp", ".<record>.<pid>.<n>.tmp").
inline constexpr std::array<std::string_view, 1> kOwnFolderTempPrefixes = {"."};

// Whether this process should look for leftovers under `key` now: at its
// first look, then at most once every `every`. A forked child starts afresh:
// what its parent looked at says nothing of its own turn.
bool leftovers_sweep_due(std::string_view key, std::chrono::seconds every);

// Flush a folder's entries to disk.
void sync_dir(const fs::path& dir);

}  // namespace corvane
