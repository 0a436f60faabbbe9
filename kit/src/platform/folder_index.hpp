#pragma once
// What each file of a folder held when it was last read, kept with the
// file's identity (device, inode, size, modification and change times), so
// that a later pass over the folder reads again only the files that changed.
// It is a cache in memory only: the files stay the truth. A file is read
// again whenever its identity differs, and on every pass while its last
// change was younger than two seconds at the look that read it, since a
// rewrite within one tick of the file system's clock may keep the same
// identity; a file that could not be read is never kept. A process that
// ends takes the index with it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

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
  using Wanted = std::function<bool(const std::filesystem::path&)>;
  using Visit = std::function<void(std::span<const Seen>)>;

  // Every entry of `folder` that `wanted` accepts, in the order the file
  // system gives them, handed to `visit` while the index is held. A folder
  // that cannot be listed gives none.
  void visit(const std::filesystem::path& folder, const Wanted& wanted, const Load& load, const Visit& visit) {
    std::lock_guard lock(mutex_);
    Folder& index = folder_index(folder);
    const std::int64_t settled_before =
        folder_index_now_nanos() - std::chrono::nanoseconds(kFolderIndexSettle).count();
    std::unordered_map<std::string, Entry> fresh;
    std::vector<std::pair<const std::string*, const Entry*>> order;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      if (!wanted(path)) continue;
      auto placed = fresh.insert_or_assign(path.filename().string(), look(index, path, settled_before, load)).first;
      order.emplace_back(&placed->first, &placed->second);
    }
    // Swapping keeps the names and values where `order` points.
    index.files.swap(fresh);
    std::vector<Seen> seen;
    seen.reserve(order.size());
    for (const auto& [name, entry] : order) seen.push_back({*name, entry->value ? &*entry->value : nullptr});
    visit(seen);
  }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::optional<Stamp> stamp;  // none: not kept, read again next time
    bool settled = false;
    std::optional<T> value;
  };
  struct Folder {
    std::filesystem::path folder;
    std::unordered_map<std::string, Entry> files;
  };

  static std::int64_t nanos(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }

  // The kept entry while the file still has its identity and had settled,
  // else the file read again; its identity is taken before the read, so a
  // change during the read shows as another identity next time.
  Entry look(Folder& index, const std::filesystem::path& path, std::int64_t settled_before, const Load& load) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Entry{};
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
    if (auto known = index.files.find(path.filename().string());
        known != index.files.end() && known->second.settled && known->second.stamp == stamp) {
      return std::move(known->second);
    }
    auto loaded = load(path);
    if (!loaded) return Entry{};
    return Entry{stamp, stamp.changed < settled_before, std::move(*loaded)};
  }

  Folder& folder_index(const std::filesystem::path& folder) {
    auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.folder == folder; });
    if (it == folders_.end()) {
      folders_.insert(folders_.begin(), Folder{folder, {}});
      if (folders_.size() > kFolderIndexFoldersKept) folders_.pop_back();
    } else if (it != folders_.begin()) {
      std::rotate(folders_.begin(), it, it + 1);
    }
    return folders_.front();
  }

  std::mutex mutex_;
  std::vector<Folder> folders_;  // most recently listed first
};

}  // namespace corvane
