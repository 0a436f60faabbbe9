#pragma once
// Helpers shared by the benchmark programs.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"

namespace corvane::bench {

// A private state home under this user's temporary folder, removed at the end.
struct BenchHome {
  std::filesystem::path path;
  explicit BenchHome(std::string_view tag) {
    auto tmp = user_private_temp_dir();
    if (!tmp) std::abort();
    auto dir = make_private_temp_dir(*tmp, tag);
    if (!dir) std::abort();
    path = *dir;
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The entries of a folder as readdir gives them, nothing else looked at.
inline std::size_t bare_listing(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) std::abort();
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The floor of a listing: every file of the folder read whole, nothing
// parsed. Returns the bytes read.
inline std::size_t read_folder_raw(const std::filesystem::path& dir) {
  std::size_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto text = read_file(entry.path());
    if (text) bytes += text->size();
  }
  return bytes;
}

// The fastest of 20 runs of `f`, in seconds: the baseline a ratio counter
// divides by.
template <class F>
double best_seconds(F f) {
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace corvane::bench
