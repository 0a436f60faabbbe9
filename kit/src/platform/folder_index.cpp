/*
 * Gives the folder index its adjustable wall clock, a one-pass directory reader and an extension
 * test; a folder that fails to open lists as empty.
 */
#include "platform/folder_index.hpp"

#include <dirent.h>

#include <atomic>
#include <ctime>

namespace corvane {
namespace {

// Nanoseconds, shared by the whole process; a later store replaces the offset, never adds to it.
std::atomic<std::int64_t> g_clock_ahead{0};

}  // namespace

std::int64_t folder_index_now_nanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + g_clock_ahead.load();
}

FolderIndexClockAheadForTests::FolderIndexClockAheadForTests(std::chrono::nanoseconds ahead) {
  g_clock_ahead.store(ahead.count());
}

FolderIndexClockAheadForTests::~FolderIndexClockAheadForTests() { g_clock_ahead.store(0); }

FolderListing::FolderListing(const std::filesystem::path& folder) : stream_(::opendir(folder.c_str())) {}

FolderListing::~FolderListing() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

const char* FolderListing::next() {
  if (stream_ == nullptr) return nullptr;
  while (const dirent* entry = ::readdir(static_cast<DIR*>(stream_))) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // An entry reported as DT_UNKNOWN counts as not regular, so a watched index does not keep that
    // listing.
    regular_ = entry->d_type == DT_REG;
    // Points into the stream's own storage: use or copy it before the next call.
    return entry->d_name;
  }
  return nullptr;
}

int FolderListing::fd() const { return stream_ == nullptr ? -1 : ::dirfd(static_cast<DIR*>(stream_)); }

bool file_name_has_extension(std::string_view name, std::string_view extension) {
  const auto dot = name.rfind('.');
  // In ".." the last dot sits at 1, so dot == 0 alone would miss it.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  return name.substr(dot) == extension;
}

}  // namespace corvane
