#include "platform/folder_index.hpp"

#include <atomic>
#include <ctime>

namespace corvane {
namespace {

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

}  // namespace corvane
