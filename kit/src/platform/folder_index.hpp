#pragma once
// What each file of a folder held when it was last read, kept with the
// file's identity (device, inode, size, modification and change times), so
// that a later pass over the folder reads again only the files that changed.
// It is a cache in memory only: the files stay the truth. A file is read
// again whenever its identity differs, and on every pass while its last
// change was younger than two seconds at the look that read it, since a
// rewrite within one tick of the file system's clock may keep the same
// identity; a file that could not be read is never kept. A process that
// ends takes the index with it. A watched index also keeps the folder's
// listing while inotify tells of no change to the folder or its entries
// since the pass that made it, and every file of that pass had settled, is
// a plain file of one name and could be read: a pass then looks at no file.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/file_stamp.hpp"
#include "platform/path_watch.hpp"

namespace corvane {

inline constexpr std::chrono::seconds kFolderIndexSettle{2};
// Folders one index keeps at once (the state homes a process lists, the
// latest first).
inline constexpr std::size_t kFolderIndexFoldersKept = 4;

// The wall clock the indexes age files by, in nanoseconds since the epoch.
std::int64_t folder_index_now_nanos();

// Moves every index's clock ahead while it lives, so that files settle at
// once; for tests.
class FolderIndexClockAheadForTests {
 public:
  explicit FolderIndexClockAheadForTests(std::chrono::nanoseconds ahead);
  ~FolderIndexClockAheadForTests();
  FolderIndexClockAheadForTests(const FolderIndexClockAheadForTests&) = delete;
  FolderIndexClockAheadForTests& operator=(const FolderIndexClockAheadForTests&) = delete;
};

// The entries of one folder, "." and ".." left out, read through one open
// descriptor so that each entry can be looked at relative to it.
class FolderListing {
 public:
  explicit FolderListing(const std::filesystem::path& folder);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next entry's name, null at the end, on an error or when the folder
  // could not be opened.
  const char* next();
  // Whether the entry `next` gave last is a plain file itself, not a link.
  bool regular() const { return regular_; }
  // The folder's descriptor; -1 when it could not be opened.
  int fd() const;

 private:
  void* stream_ = nullptr;  // DIR*
  bool regular_ = false;
};

// Whether `name` ends with `extension` (".json") the way a path's extension
// is read: a name whose only dot leads it, "." and ".." have none.
bool file_name_has_extension(std::string_view name, std::string_view extension);

template <class T>
class FolderIndex {
 public:
  // One wanted entry of the folder: its file name and its value, null when
  // the file holds no valid value or could not be read.
  struct Seen {
    std::string_view name;
    const T* value = nullptr;
  };
  // Reads one file and makes its value (an empty inner value: none valid in
  // it); nothing when the file could not be read.
  using Load = std::function<std::optional<std::optional<T>>(const std::filesystem::path&)>;
  // Whether the entry of that file name is one of the index's.
  using Wanted = std::function<bool(std::string_view)>;
  using Visit = std::function<void(std::span<const Seen>)>;
  // The same, with the folder's version: equal versions of one index mean
  // the same entries with the same values, so that a caller may keep what
  // it made of them.
  using VisitVersioned = std::function<void(std::span<const Seen>, std::uint64_t version)>;

  // `watched`: the listing is kept between passes while inotify tells of no
  // change (see above).
  explicit FolderIndex(bool watched = false) : watched_(watched) {}

  // Every entry of `folder` that `wanted` accepts, in the order the file
  // system gives them, handed to `visit` while the index is held. A folder
  // that cannot be listed gives none.
  void visit(const std::filesystem::path& folder, const Wanted& wanted, const Load& load, const Visit& visit) {
    visit_versioned(folder, wanted, load, [&](std::span<const Seen> seen, std::uint64_t) { visit(seen); });
  }

  // visit, with the version of what it hands over. A version is never given
  // again once anything of the folder was read again, came or went.
  void visit_versioned(const std::filesystem::path& folder, const Wanted& wanted, const Load& load,
                       const VisitVersioned& visit) {
    std::lock_guard lock(mutex_);
    Folder& index = folder_index(folder);
    if (watched_ && !index.watch) index.watch = std::make_unique<PathWatch>();
    if (index.watch && index.kept && index.watch->quiet()) {
      visit(index.last, index.version);
      return;
    }
    index.kept = false;
    // Watched before the listing: a change during the pass is told at the
    // next one.
    bool keepable = index.watch != nullptr;
    if (index.watch) {
      index.watch->begin_look();
      keepable = index.watch->watch(folder, /*entries=*/true);
    }
    const std::int64_t settled_before =
        folder_index_now_nanos() - std::chrono::nanoseconds(kFolderIndexSettle).count();
    const std::uint64_t pass = ++index.passes;
    bool changed = false;
    std::vector<Seen> seen;
    seen.reserve(index.files.size());
    std::vector<Entry*> order;
    order.reserve(index.files.size());
    FolderListing listing(folder);
    while (const char* listed = listing.next()) {
      const std::string_view name = listed;
      if (!wanted(name)) continue;
      auto at = index.files.find(name);
      if (at == index.files.end()) at = index.files.emplace(std::string(name), Entry{}).first;
      Entry& entry = at->second;
      if (index.watch) index.watch->watch_file(folder / at->first);
      changed |= look(entry, listing.fd(), folder, at->first, settled_before, load);
      keepable = keepable && listing.regular() && entry.settled && entry.single;
      entry.pass = pass;
      seen.push_back({at->first, nullptr});
      order.push_back(&entry);
    }
    if (index.watch) index.watch->end_look();
    // Files gone from the folder leave the index; the others stay where
    // `seen` and `order` point.
    changed |= std::erase_if(index.files, [&](const auto& file) { return file.second.pass != pass; }) > 0;
    if (changed || index.version == 0) index.version = ++versions_;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (order[i]->value) seen[i].value = &*order[i]->value;
    }
    if (keepable) {
      index.last = seen;
      index.kept = true;
    }
    visit(seen, index.version);
  }

  // The files' valid values as `visit` sees them, stable-sorted by `less`
  // (equal ones in the order the file system gives them), handed to `fn`
  // while the index is held: no value copied.
  template <class Less>
  void visit_sorted(const std::filesystem::path& folder, const Wanted& wanted, const Load& load, Less less,
                    const std::function<void(std::span<const T* const>)>& fn) {
    visit(folder, wanted, load, [&](std::span<const Seen> seen) {
      std::vector<const T*> values;
      values.reserve(seen.size());
      for (const auto& file : seen) {
        if (file.value) values.push_back(file.value);
      }
      std::stable_sort(values.begin(), values.end(), less);
      fn(values);
    });
  }

 private:
  struct Entry {
    std::optional<FileStamp> stamp;  // none: not kept, read again next time
    bool settled = false;
    bool single = false;  // a plain file of one name: a write shows in the folder's events
    std::optional<T> value;
    std::uint64_t pass = 0;  // the last pass that listed the file
  };
  // Names looked up by view: no string made for a file already known.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct Folder {
    std::filesystem::path folder;
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> files;
    std::uint64_t passes = 0;
    std::uint64_t version = 0;  // none yet
    std::unique_ptr<PathWatch> watch;
    bool kept = false;        // `last` stands while the watch stays quiet
    std::vector<Seen> last;   // points into `files`
  };

  // The kept entry while the file still has its identity and had settled,
  // else the file read again; its identity is taken before the read, so a
  // change during the read shows as another identity next time. Looked at
  // through the folder's descriptor, following a link as stat does. True
  // unless the kept entry served.
  static bool look(Entry& entry, int dir, const std::filesystem::path& folder, const std::string& name,
                   std::int64_t settled_before, const Load& load) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
      entry = Entry{};
      return true;
    }
    const FileStamp stamp = FileStamp::of(st);
    if (entry.settled && entry.stamp == stamp) return false;
    auto loaded = load(folder / name);
    if (!loaded) {
      entry = Entry{};
      return true;
    }
    entry = Entry{stamp, stamp.changed < settled_before, S_ISREG(st.st_mode) && st.st_nlink == 1, std::move(*loaded)};
    return true;
  }

  Folder& folder_index(const std::filesystem::path& folder) {
    auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.folder == folder; });
    if (it == folders_.end()) {
      Folder made;
      made.folder = folder;
      folders_.insert(folders_.begin(), std::move(made));
      if (folders_.size() > kFolderIndexFoldersKept) folders_.pop_back();
    } else if (it != folders_.begin()) {
      std::rotate(folders_.begin(), it, it + 1);
    }
    return folders_.front();
  }

  const bool watched_;
  std::mutex mutex_;
  std::vector<Folder> folders_;  // most recently listed first
  std::uint64_t versions_ = 0;   // the last version given, by any folder
};

}  // namespace corvane
