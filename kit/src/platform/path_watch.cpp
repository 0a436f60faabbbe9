#include "platform/path_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

std::atomic<int> g_off_for_tests{0};

// A folder on the way: its entries coming, going, renamed or changed
// (their attributes, or their content for a watched folder's entries), and
// the folder itself changed, removed or renamed.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                      IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A file: written, its attributes (link count included) changed, removed
// or renamed, by whatever name.
constexpr std::uint32_t kFileMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The folder a path names, when it is not also on the way to another.
constexpr std::uint32_t kSelfMask = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

PathWatchOffForTests::PathWatchOffForTests() { g_off_for_tests.fetch_add(1); }
PathWatchOffForTests::~PathWatchOffForTests() { g_off_for_tests.fetch_sub(1); }

PathWatch::PathWatch()
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mounts_fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
}

void PathWatch::begin_look() {
  // What happened before the look is what the look finds.
  read_events();
  mounts_changed();
  for (auto& [wd, watched] : by_wd_) watched = Watched{};
  folders_.clear();
  // A mount table that cannot be read could hide any mount.
  changed_ = fd_ < 0 || mounts_fd_ < 0 || g_off_for_tests.load() > 0;
}

void PathWatch::end_look() {
  for (auto at = by_wd_.begin(); at != by_wd_.end();) {
    if (at->second.looked) {
      ++at;
      continue;
    }
    // Its IN_IGNORED then names no known watch and tells nothing.
    ::inotify_rm_watch(fd_, at->first);
    at = by_wd_.erase(at);
  }
}

bool PathWatch::mounts_changed() {
  if (mounts_fd_ < 0) return false;
  pollfd table{mounts_fd_, POLLPRI, 0};
  if (::poll(&table, 1, 0) <= 0 || (table.revents & (POLLPRI | POLLERR)) == 0) return false;
  // Read through, as a reader of the table would, so that the next change
  // is told again on every kernel.
  char buffer[4096];
  ::lseek(mounts_fd_, 0, SEEK_SET);
  while (::read(mounts_fd_, buffer, sizeof buffer) > 0) {
  }
  return true;
}

int PathWatch::watch_folder(const std::string& folder, bool self_only) {
  if (auto at = folders_.find(folder); at != folders_.end()) return at->second;
  // IN_MASK_ADD: one folder may be named by one path and on the way to
  // another.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                     (self_only ? kSelfMask : kFolderMask) | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    changed_ = true;
    return -1;
  }
  by_wd_[wd].looked = true;
  if (!self_only) folders_[folder] = wd;
  return wd;
}

bool PathWatch::watch(const std::filesystem::path& path, bool entries) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '/') return false;
  if (changed_) return true;  // already told: the look counts for nothing
  std::string folder = "/";
  int wd = watch_folder(folder, false);
  std::size_t at = 1;
  while (wd >= 0) {
    while (at < text.size() && text[at] == '/') ++at;
    if (at >= text.size()) break;
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string name = text.substr(at, end - at);
    at = end;
    if (name == "." || name == "..") return false;
    by_wd_[wd].names.insert(name);
    const std::string next = folder.size() == 1 ? folder + name : folder + '/' + name;
    const bool last = text.find_first_not_of('/', at) == std::string::npos;
    if (auto known = folders_.find(next); known != folders_.end()) {
      folder = next;
      wd = known->second;
      if (last && entries) by_wd_[wd].entries = true;
      continue;
    }
    // Missing, not a folder or not reachable: the watch on the folder
    // above tells when that changes.
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    folder = next;
    wd = watch_folder(folder, last && !entries);
    if (last && wd >= 0 && entries) by_wd_[wd].entries = true;
  }
  if (folder == "/" && entries && wd >= 0) by_wd_[wd].entries = true;
  return true;
}

void PathWatch::watch_file(const std::filesystem::path& file) {
  if (changed_) return;
  const int wd = ::inotify_add_watch(fd_, file.c_str(), kFileMask | IN_MASK_ADD | IN_DONT_FOLLOW);
  // Gone meanwhile: the folder's watch tells of it.
  if (wd < 0) {
    changed_ = errno != ENOENT;
    return;
  }
  by_wd_[wd].looked = true;
}

void PathWatch::read_events() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      auto watched = by_wd_.find(event.wd);
      if (event.mask & IN_Q_OVERFLOW) {
        changed_ = true;
        continue;
      }
      if (watched == by_wd_.end()) continue;  // removed when its look ended
      if (event.mask & (IN_IGNORED | IN_UNMOUNT)) {
        changed_ = true;
        if (event.mask & IN_IGNORED) by_wd_.erase(watched);
        continue;
      }
      if (event.len == 0 || name[0] == '\0') {
        // The folder itself: any change to a folder of the look counts.
        changed_ = changed_ || watched->second.looked;
        continue;
      }
      if (watched->second.entries || watched->second.names.contains(std::string(name))) changed_ = true;
    }
  }
}

bool PathWatch::quiet() {
  if (changed_) return false;
  if (g_off_for_tests.load() > 0) return false;
  read_events();
  if (mounts_changed()) changed_ = true;
  return !changed_;
}

}  // namespace corvane
