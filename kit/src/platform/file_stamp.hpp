#pragma once
// What one look at a file finds: which entry it is (device, inode and kind),
// its size and its modification and change times. Every write moves the
// change time, whatever path it took, a hard link included; two changes
// within one tick of the file system's clock may still share it.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace corvane {

inline std::int64_t timespec_nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  std::int64_t changed = 0;

  static FileStamp of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, timespec_nanos(st.st_mtim),
                     timespec_nanos(st.st_ctim)};
  }
  bool operator==(const FileStamp&) const = default;
  // The same entry, whatever its content.
  bool same_entry(const FileStamp& other) const {
    return device == other.device && inode == other.inode && mode == other.mode;
  }
};

}  // namespace corvane
