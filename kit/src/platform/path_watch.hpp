#pragma once
// Whether anything a look at some paths relied on may have changed since,
// told by inotify, so that a caller may keep what it made of the look
// without looking again. Each path is watched from the root down: every
// folder on the way for the entry of the next name (created, removed,
// renamed, its attributes changed), the path itself when it is a folder
// (attributes, removal, rename) and, when asked, every entry of that
// folder (written too). A watch that cannot be made (inotify unavailable,
// no watch left) and a queue that overflowed count as a change: the caller
// then looks again, as it would without the watch. A path no watch can
// answer for (relative, or through a symbolic link) is the caller's to look
// at on every pass. A change of the mount table (a mount over a folder on
// the way brings or hides what a path names, and inotify tells nothing of
// it) counts as a change too. Watches a look no longer needs are removed
// when it ends, so that their number follows what the looks rely on.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvane {

class PathWatch {
 public:
  PathWatch();
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Starts a look: what the paths watched from here on go through is told
  // by `quiet` until the next look. Forgets the paths of the last look.
  void begin_look();
  // Watches `path` for the look begun; to be called before the path is
  // looked at, so that a change during the look is told too. False when no
  // watch answers for that path (relative, or a symbolic link on the way).
  bool watch(const std::filesystem::path& path, bool entries = false);
  // Watches one file of a folder watched with its entries, so that a write
  // through another name of it (a hard link) is told too.
  void watch_file(const std::filesystem::path& file);
  // Ends the look: the watches it did not make are removed.
  void end_look();
  // True while nothing watched since the look began may have changed, the
  // mount table did not change and every watch of the look was made. Reads
  // the pending events; one poll() of the mount table, which never blocks.
  bool quiet();

 private:
  struct Watched {
    std::unordered_set<std::string> names;  // entries of interest
    bool entries = false;                   // every entry of interest
    bool looked = false;                    // on the way of the look
  };
  int watch_folder(const std::string& folder, bool self_only);
  void read_events();
  bool mounts_changed();

  int fd_ = -1;
  int mounts_fd_ = -1;  // this process's mount table, told changed by poll()
  bool changed_ = true;
  std::unordered_map<int, Watched> by_wd_;
  std::unordered_map<std::string, int> folders_;  // watched in this look
};

// Makes every watch refuse while it lives, as where inotify is unavailable;
// for tests.
class PathWatchOffForTests {
 public:
  PathWatchOffForTests();
  ~PathWatchOffForTests();
  PathWatchOffForTests(const PathWatchOffForTests&) = delete;
  PathWatchOffForTests& operator=(const PathWatchOffForTests&) = delete;
};

}  // namespace corvane
