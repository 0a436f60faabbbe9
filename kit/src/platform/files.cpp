#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/lease.hpp"

namespace corvane {

UniqueFd::~UniqueFd() {
  if (fd >= 0) ::close(fd);
}

namespace {

using Fd = UniqueFd;

IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(io_error_from_message(ErrorKind::WriteZero, "écriture nulle"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path parent_or_dot(const fs::path& p) { return dir_or_current(p.parent_path()); }

// The file at a path the program writes is a link: refused in words, not as
// the system's "too many levels of symbolic links".
IoError file_link_refused(const fs::path& path) {
  return io_error_from_message(ErrorKind::FilesystemLoop,
                               fmt::format("lien symbolique refusé à la place d'un fichier du programme : {}",
                                           path.filename().string()));
}

// The components of `path` after those of `below`; nothing when `path`
// does not lie below it. Compared as written: callers build their paths
// from the folder they pass as `below`.
std::optional<fs::path> path_below(const fs::path& below, const fs::path& path) {
  fs::path base = dir_or_current(below).lexically_normal();
  // "home/" names the folder "home".
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  const fs::path rel = path.lexically_normal().lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel == "." ? fs::path() : rel;
}

// Opens `rel` under the folder `root` one component at a time, none a link.
int walk_no_links(int root, const fs::path& rel, int flags, unsigned mode) {
  std::vector<std::string> parts;
  for (const auto& part : rel) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty()) return ::openat(root, ".", flags, mode);
  if (std::ranges::find(parts, "..") != parts.end()) {
    errno = EXDEV;
    return -1;
  }
  int dir = ::dup(root);
  if (dir < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(), flags, mode);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  return fd;
}

IoResult<void> remove_entries(int dir);

// Removes the entry `name` of the folder `dir`, a folder with all it holds.
IoResult<void> remove_entry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(IoError::last());
  Fd sub;
  sub.fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub.fd < 0) return std::unexpected(IoError::last());
  if (auto emptied = remove_entries(sub.fd); !emptied) return emptied;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  return {};
}

// The names of the entries of the open folder `dir` that `wanted` takes,
// "." and ".." aside.
template <class F>
IoResult<std::vector<std::string>> names_in(int dir, F&& wanted) {
  const int listed = ::dup(dir);
  if (listed < 0) return std::unexpected(IoError::last());
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    const IoError error = IoError::last();
    ::close(listed);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && wanted(name)) names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

IoResult<void> remove_entries(int dir) {
  auto names = names_in(dir, [](std::string_view) { return true; });
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (auto removed = remove_entry(dir, name.c_str()); !removed) return removed;
  }
  return {};
}

// `rest` is `groups` runs of ASCII digits joined by dots, and nothing else.
bool digit_groups(std::string_view rest, int groups) {
  for (int group = 0; group < groups; ++group) {
    if (group > 0) {
      if (!rest.starts_with('.')) return false;
      rest.remove_prefix(1);
    }
    const std::size_t run = std::min(rest.find_first_not_of("0123456789"), rest.size());
    if (run == 0) return false;
    rest.remove_prefix(run);
  }
  return rest.empty();
}

// The temporary names one writer draws in a folder: `lead`, then a unique
// time stamp (after the process id when `with_pid`), then ".tmp".
struct DrawnNames {
  std::string lead;
  bool with_pid = true;

  std::string draw() const {
    return with_pid ? fmt::format("{}{}.{}.tmp", lead, ::getpid(), unique_timestamp_nanos())
                    : fmt::format("{}{}.tmp", lead, unique_timestamp_nanos());
  }
  bool drew(std::string_view name) const {
    constexpr std::string_view kEnd = ".tmp";
    if (name.size() < lead.size() + kEnd.size() || !name.starts_with(lead) || !name.ends_with(kEnd)) return false;
    return digit_groups(name.substr(lead.size(), name.size() - lead.size() - kEnd.size()), with_pid ? 2 : 1);
  }
};

// What a writer draws beside `file` on its own: ".<file name>.<pid>.<n>.tmp".
DrawnNames own_names(const fs::path& file) { return {fmt::format(".{}.", file.filename().string()), true}; }

// The names a record's format fixes, else the writer's own beside `target`.
DrawnNames temp_names(const fs::path& target, std::string_view prefix) {
  return prefix.empty() ? own_names(target) : DrawnNames{std::string(prefix), false};
}

bool stamped_longer_ago_than(const timespec& at, std::chrono::seconds age) {
  const auto stamp = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return stamp <= now && now - stamp > age;
}

// A killed writer's leftovers take room and nothing else: one look now and
// then per target is enough.
constexpr std::chrono::seconds kLeftoversSweepEvery{30};

// Removes from the folder of `target` what killed writers of it left: files
// named as one of `temps` draws, untouched for the lease stale time (no live
// writer holds one that long), and links named as `backups` draws made that
// long ago. Such a link keeps a previous version as the backup and carries
// that version's own times: only its status change, which the link made,
// tells its age.
void sweep_own_leftovers(const fs::path& target, std::span<const DrawnNames> temps, const DrawnNames* backups) {
  const fs::path folder = parent_or_dot(target);
  std::string key = folder.string();
  for (const auto& names : temps) key += "\n" + names.lead;
  if (backups) key += "\n" + backups->lead;
  if (!leftovers_sweep_due(key, kLeftoversSweepEvery)) return;
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return;
  const auto is_temp = [&](std::string_view name) {
    return std::ranges::any_of(temps, [&](const DrawnNames& names) { return names.drew(name); });
  };
  const auto drawn = names_in(dir.fd, [&](std::string_view name) {
    return is_temp(name) || (backups && backups->drew(name));
  });
  if (!drawn) return;
  const auto age = std::chrono::seconds(kLeaseStaleSecs);
  for (const auto& name : *drawn) {
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!changed_longer_ago_than(st, age)) continue;
    if (!is_temp(name) && !stamped_longer_ago_than(st.st_ctim, age)) continue;
    ::unlinkat(dir.fd, name.c_str(), 0);
  }
}

// Keeps the file `target` as it stands under `backup`: a hard link made
// under a fresh name of this writer's own, then renamed over `backup`. Two
// writers never meet on the backup's name (one's unlink racing the other's
// link), and the backup is replaced in one step, never missing or half
// copied. A target already gone needs no backup. Where the file system has
// no hard links, `copy_when_no_link` copies instead.
IoResult<void> keep_backup(const fs::path& target, const fs::path& backup, bool copy_when_no_link) {
  const fs::path folder = parent_or_dot(backup);
  fs::path aside;
  for (int tries = 0;; ++tries) {
    aside = folder / own_names(backup).draw();
    if (::link(target.c_str(), aside.c_str()) == 0) break;
    const int err = errno;
    if (err == EEXIST && tries < 100) continue;
    if (err == ENOENT && tries < 100) {
      // Another writer renamed over the target between link's lookup and the
      // link itself: the target is there again at once. Gone for good (an
      // older writer moved it away): nothing to keep.
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0) return {};
      continue;
    }
    if (err == ENOENT || err == EEXIST || !copy_when_no_link) return std::unexpected(IoError::from_errno(err));
    std::error_code ec;
    if (!fs::copy_file(target, aside, fs::copy_options::none, ec)) {
      ::unlink(aside.c_str());
      return std::unexpected(IoError::from_errno(ec.value()));
    }
    break;
  }
  const bool moved = ::rename(aside.c_str(), backup.c_str()) == 0;
  auto e = IoError::last();
  // rename() leaves both names when they already link the same file (another
  // writer's backup of the same version): the fresh one goes either way.
  ::unlink(aside.c_str());
  if (!moved) return std::unexpected(e);
  return {};
}

}  // namespace

int open_no_links(const fs::path& path, int flags, unsigned mode, const fs::path& below) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef SYS_openat2
  // An absolute path without ".." needs no folder to start from: one call
  // instead of opening and closing the root around it.
  const std::string_view text = path.native();
  const bool climbs = text == ".." || text.starts_with("../") || text.ends_with("/..") ||
                      text.find("/../") != std::string_view::npos;
  if (below.empty() && path.is_absolute() && !climbs) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (opened >= 0) return static_cast<int>(opened);
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
#endif
  fs::path rel;
  Fd root;
  if (below.empty()) {
    root.fd = ::open(path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    rel = path.relative_path();
  } else {
    auto inside = path_below(below, path);
    if (!inside) {
      errno = EXDEV;
      return -1;
    }
    rel = std::move(*inside);
    root.fd = ::open(dir_or_current(below).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (root.fd < 0) return -1;
  if (rel.empty()) return walk_no_links(root.fd, rel, flags, mode);
  return open_no_links_at(root.fd, rel, flags, mode);
}

int open_no_links_at(int dir, const fs::path& relative, int flags, unsigned mode) {
  flags |= O_CLOEXEC | O_NOFOLLOW;
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long opened = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (opened >= 0) return static_cast<int>(opened);
  if (errno != ENOSYS && errno != EPERM) return -1;
#endif
  // Without openat2: walk the folders one at a time, none of them a link.
  return walk_no_links(dir, relative, flags, mode);
}

IoResult<void> ensure_dirs_below(const fs::path& below, const fs::path& dir) {
  const auto rel = path_below(below, dir);
  if (!rel) {
    return std::unexpected(io_error_from_message(
        ErrorKind::InvalidInput, fmt::format("dossier hors du dossier d'état : {}", dir.filename().string())));
  }
  if (auto made = ensure_dirs(below); !made) return made;
  Fd current;
  current.fd = ::open(dir_or_current(below).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current.fd < 0) return std::unexpected(IoError::last());
  fs::path walked;
  for (const auto& part : *rel) {
    if (part.empty() || part == ".") continue;
    walked /= part;
    if (::mkdirat(current.fd, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
    const int next = ::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const IoError error = IoError::last();
      struct stat st {};
      if (::fstatat(current.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(io_error_from_message(
            ErrorKind::FilesystemLoop,
            fmt::format("lien symbolique refusé à la place d'un dossier du programme : {}", walked.generic_string())));
      }
      return std::unexpected(error);
    }
    ::close(current.fd);
    current.fd = next;
  }
  return {};
}

IoResult<void> remove_tree(const fs::path& path) {
  const fs::path parent = parent_or_dot(path);
  Fd dir;
  dir.fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last());
  }
  return remove_entry(dir.fd, path.filename().c_str());
}

std::vector<std::string> sweep_stale_temp_files(const fs::path& below, const fs::path& folder,
                                                std::span<const std::string_view> prefixes,
                                                std::chrono::seconds older_than) {
  return sweep_stale_entries(
      below, folder,
      [&](std::string_view name) {
        return name.ends_with(".tmp") &&
               std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
      },
      older_than);
}

std::vector<std::string> sweep_stale_entries(const fs::path& below, const fs::path& folder,
                                             const std::function<bool(std::string_view)>& named_as,
                                             std::chrono::seconds older_than) {
  std::vector<std::string> removed;
  Fd dir;
  dir.fd = open_no_links(folder, O_RDONLY | O_DIRECTORY, 0, below);
  if (dir.fd < 0) return removed;
  auto named = names_in(dir.fd, named_as);
  if (!named) return removed;
  for (auto& name : *named) {
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (!changed_longer_ago_than(st, older_than)) continue;
    if (remove_entry(dir.fd, name.c_str())) removed.push_back(std::move(name));
  }
  return removed;
}

bool changed_longer_ago_than(const struct stat& st, std::chrono::seconds age) {
  return stamped_longer_ago_than(st.st_mtim, age);
}

bool leftovers_sweep_due(std::string_view key, std::chrono::seconds every) {
  using Clock = std::chrono::steady_clock;
  static std::mutex mutex;
  static std::unordered_map<std::string, Clock::time_point> last;
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  auto [at, fresh] = last.try_emplace(fmt::format("{}\n{}", ::getpid(), key), now);
  if (!fresh && now - at->second < every) return false;
  at->second = now;
  return true;
}

fs::path dir_or_current(const fs::path& dir) { return dir.empty() ? fs::path(".") : dir; }

IoResult<void> ensure_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir_or_current(dir), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

IoResult<void> write_file_whole(const fs::path& target, std::string_view bytes,
                                const WholeWrite& options) {
  const fs::path folder = parent_or_dot(target);
  const DrawnNames temps = temp_names(target, options.temp_prefix);
  {
    const DrawnNames swept[] = {own_names(target), temps};
    // A backup kept in the same folder is linked there under names of its own.
    std::optional<DrawnNames> backups;
    if (options.backup == Backup::Keep && !options.backup_path.empty() &&
        parent_or_dot(options.backup_path) == folder) {
      backups = own_names(options.backup_path);
    }
    sweep_own_leftovers(target, std::span(swept, options.temp_prefix.empty() ? 1 : 2),
                        backups ? &*backups : nullptr);
  }
  fs::path tmp;
  Fd file;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = folder / temps.draw();
    file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     options.mode);
    if (file.fd >= 0 || errno != EEXIST) break;
  }
  if (file.fd < 0) return std::unexpected(IoError::last());
  auto cleanup = [&](IoError e) -> IoResult<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(file.fd, bytes); !w) return cleanup(w.error());
  if (::fsync(file.fd) != 0) return cleanup(IoError::last());
  ::close(file.fd);
  file.fd = -1;
  if (options.backup == Backup::Keep && !options.backup_path.empty()) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      (void)keep_backup(target, options.backup_path, /*copy_when_no_link=*/true);
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return cleanup(IoError::last());
  sync_dir(folder);
  return {};
}

bool path_names_open_file(const fs::path& path, int fd) {
  struct stat named {}, opened {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

IoResult<void> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) {
    // A file system without the flag: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
    ::unlink(from.c_str());
    return {};
  }
  // A folder cannot be linked. An empty folder made at the target claims it
  // (refused when anything stands there), then the rename replaces that
  // folder, and only while it is still empty: one that something was put
  // into meanwhile is never replaced. On failure the folder made here goes.
  if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  Fd made(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  auto failed = IoError::last();
  if (made.fd >= 0 && path_names_open_file(to, made.fd)) ::rmdir(to.c_str());
  return std::unexpected(std::move(failed));
}

namespace {

// What killed writers of `target` left under the names the writers below
// draw beside it: their own, the record's (`temps`), and the backup's links.
void sweep_beside_reader_view(const fs::path& target, const DrawnNames* temps) {
  fs::path backup = target;
  backup += ".bak";
  const DrawnNames swept[] = {own_names(target), temps ? *temps : DrawnNames{}};
  const DrawnNames links = own_names(backup);
  sweep_own_leftovers(target, std::span(swept, temps ? 2 : 1), &links);
}

IoResult<void> replace_keeping_reader_view(const fs::path& tmp, const fs::path& target) {
  const fs::path folder = parent_or_dot(target);
  fs::path backup = target;
  backup += ".bak";
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto kept = keep_backup(target, backup, /*copy_when_no_link=*/false); !kept) {
      ::unlink(tmp.c_str());
      return std::unexpected(kept.error());
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto e = IoError::last();
    // The previous version never left its own name.
    ::unlink(backup.c_str());
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  // Also a backup that an older writer, killed mid-way, left beside a
  // missing target: the new file now stands in its place.
  ::unlink(backup.c_str());
  sync_dir(folder);
  return {};
}

IoResult<void> write_once_keeping_reader_view(const fs::path& tmp, const fs::path& target, std::string_view bytes,
                                              unsigned mode) {
  if (auto written = write_file_once(tmp, bytes, mode); !written) {
    if (written.error().kind() != ErrorKind::AlreadyExists) ::unlink(tmp.c_str());
    return written;
  }
  return replace_keeping_reader_view(tmp, target);
}

IoResult<void> write_drawn_keeping_reader_view(const fs::path& target, std::string_view bytes,
                                               const std::function<std::string()>& temp_name, unsigned mode) {
  const fs::path folder = parent_or_dot(target);
  for (int attempt = 0;; ++attempt) {
    auto written = write_once_keeping_reader_view(folder / temp_name(), target, bytes, mode);
    if (written || written.error().kind() != ErrorKind::AlreadyExists || attempt == 15) return written;
  }
}

}  // namespace

IoResult<void> replace_file_keeping_reader_view(const fs::path& tmp, const fs::path& target) {
  sweep_beside_reader_view(target, nullptr);
  return replace_keeping_reader_view(tmp, target);
}

IoResult<void> write_file_keeping_reader_view(const fs::path& tmp, const fs::path& target,
                                              std::string_view bytes, unsigned mode) {
  sweep_beside_reader_view(target, nullptr);
  return write_once_keeping_reader_view(tmp, target, bytes, mode);
}

IoResult<void> write_file_keeping_reader_view(const fs::path& target, std::string_view bytes,
                                              const std::function<std::string()>& temp_name,
                                              unsigned mode) {
  sweep_beside_reader_view(target, nullptr);
  return write_drawn_keeping_reader_view(target, bytes, temp_name, mode);
}

IoResult<void> write_file_keeping_reader_view(const fs::path& target, std::string_view bytes, TempPrefix temps,
                                              unsigned mode) {
  const DrawnNames names = temp_names(target, temps.prefix);
  sweep_beside_reader_view(target, &names);
  return write_drawn_keeping_reader_view(target, bytes, [&] { return names.draw(); }, mode);
}

IoResult<void> write_file_once(const fs::path& path, std::string_view bytes, unsigned mode) {
  Fd file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (file.fd < 0) return std::unexpected(IoError::last());
  if (auto w = write_all(file.fd, bytes); !w) return w;
  if (::fsync(file.fd) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult<void> write_file_in_place(const fs::path& path, std::string_view bytes, unsigned mode,
                                   bool sync) {
  Fd file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (file.fd < 0) return std::unexpected(errno == ELOOP ? file_link_refused(path) : IoError::last());
  if (auto w = write_all(file.fd, bytes); !w) return w;
  if (sync && ::fsync(file.fd) != 0) return std::unexpected(IoError::last());
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult<void> write_file_synced(const fs::path& folder, std::string_view name,
                                 std::string_view bytes) {
  return write_file_once(folder / fs::path(std::string(name)), bytes, 0600);
}

IoResult<BoundedRead> read_file_bounded(const fs::path& path, std::size_t limit, bool no_follow) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  if (file.fd < 0) return std::unexpected(IoError::last());
  BoundedRead out;
  const std::size_t want = limit + 1;
  out.bytes.resize(std::min<std::size_t>(want, 64 * 1024));
  std::size_t got = 0;
  while (got < want) {
    if (got == out.bytes.size()) out.bytes.resize(std::min(want, out.bytes.size() * 2));
    ssize_t n = ::read(file.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (got > limit) {
    out.over_limit = true;
    out.bytes.resize(limit);
  }
  return out;
}

IoResult<std::string> read_file(const fs::path& path) {
  auto r = read_file_bounded(path, SIZE_MAX - 1);
  if (!r) return std::unexpected(r.error());
  return std::move(r->bytes);
}

IoResult<std::string> read_regular_file(const fs::path& path) {
  std::string bytes;
  if (auto read = read_regular_file_into(path, bytes); !read) return std::unexpected(read.error());
  return bytes;
}

IoResult<void> read_regular_file_into(const fs::path& path, std::string& bytes) {
  const auto failed = [&bytes](IoError error) -> IoResult<void> {
    bytes.clear();
    return std::unexpected(std::move(error));
  };
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file.fd < 0) return failed(IoError::last());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed(IoError::last());
  if (!S_ISREG(st.st_mode)) {
    return failed(io_error_from_message(ErrorKind::InvalidInput, "pas un fichier ordinaire"));
  }
  // Only bytes past the kept ones are zeroed before the read overwrites them.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return {};
}

IoResult<void> append_line(const fs::path& path, std::string_view line, unsigned mode) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (file.fd < 0) return std::unexpected(errno == ELOOP ? file_link_refused(path) : IoError::last());
  std::string mended;
  std::string_view bytes = line;
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(file.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      mended.reserve(line.size() + 1);
      mended += '\n';
      mended += line;
      bytes = mended;
    }
  }
  return write_all(file.fd, bytes);
}

IoResult<TailLines> read_tail_lines(const fs::path& path, std::size_t max_lines,
                                    std::size_t max_bytes) {
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(IoError::last());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  TailLines out;
  if (size == 0 || max_lines == 0) {
    out.whole_file = size == 0;
    return out;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<std::string> chunks;  // newest first
  std::uint64_t pos = size;         // start of the last chunk read
  std::uint64_t kept_from = size;   // start of the oldest whole line kept so far
  std::size_t lines = 0;
  bool cut = false;
  const auto crosses = [&](std::uint64_t line_start) { return size - line_start > max_bytes; };
  while (pos > 0 && !cut) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pos));
    std::string chunk(len, '\0');
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(file.fd, chunk.data() + got, len - got,
                                static_cast<off_t>(pos - len + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::last());
      if (n == 0) return std::unexpected(io_error_from_message(ErrorKind::UnexpectedEof, "fichier raccourci pendant la lecture"));
      got += static_cast<std::size_t>(n);
    }
    const std::uint64_t base = pos - len;
    // The line feed that ends the file closes its last line, it starts none.
    std::size_t top = (pos == size && chunk[len - 1] == '\n') ? len - 1 : len;
    while (top > 0) {
      const void* hit = ::memrchr(chunk.data(), '\n', top);
      if (!hit) break;
      const std::size_t off = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
      const std::uint64_t line_start = base + off + 1;
      if (crosses(line_start)) {
        cut = true;
        break;
      }
      kept_from = line_start;
      if (++lines == max_lines) {
        cut = true;
        break;
      }
      top = off;
    }
    chunks.push_back(std::move(chunk));
    pos = base;
    // A line reaching back past the byte bound can only be left out.
    if (!cut && pos > 0 && crosses(pos)) cut = true;
  }
  if (!cut) {
    if (crosses(0)) {
      cut = true;
    } else {
      kept_from = 0;
    }
  }
  out.whole_file = !cut;
  out.bytes.reserve(static_cast<std::size_t>(size - kept_from));
  std::uint64_t chunk_start = pos;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    const std::uint64_t chunk_end = chunk_start + it->size();
    if (chunk_end > kept_from) {
      const std::size_t skip = kept_from > chunk_start ? static_cast<std::size_t>(kept_from - chunk_start) : 0;
      out.bytes.append(*it, skip);
    }
    chunk_start = chunk_end;
  }
  return out;
}

IoResult<void> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(io_error_from_message(
        ErrorKind::PermissionDenied, fmt::format("dossier privé refusé : {}", dir.string())));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(io_error_from_message(
        ErrorKind::PermissionDenied,
        fmt::format("dossier privé d'un autre utilisateur : {}", dir.string())));
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

IoResult<fs::path> user_private_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  fs::path dir = base / fmt::format("corvane-{}", ::geteuid());
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

IoResult<fs::path> make_private_temp_dir(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path dir = parent / fmt::format("{}{}", prefix, random_hex(16));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

}  // namespace corvane
