#pragma once
// Helpers shared by the benchmark programs.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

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

// A home filled by `fill(path)` on first use and kept for the whole run: one
// per call site, since every lambda is its own type.
template <class Fill>
const BenchHome& home_filled_once(std::string_view tag, Fill fill) {
  static const BenchHome home(tag);
  static const bool filled = (fill(home.path), true);
  (void)filled;
  return home;
}

// Writes `count` files into `dir` (created); `make(i)` answers the name and
// the bytes of the i-th.
template <class Make>
void write_numbered_files(const std::filesystem::path& dir, int count, Make make) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const auto [name, text] = make(i);
    if (!write_file_in_place(dir / name, text, 0600, false)) std::abort();
  }
}

// Calls `list()` once an iteration; an answer of another size than `expected`
// fails the run with `short_text`.
template <class List>
void measure_listing(benchmark::State& state, std::size_t expected, const char* short_text, List list) {
  for (auto _ : state) {
    auto listed = list();
    if (listed.size() != expected) state.SkipWithError(short_text);
    benchmark::DoNotOptimize(listed);
  }
}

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

// The floor of a reader: the lines of `text` cut out one by one, nothing
// parsed. Returns how many there are.
inline std::size_t split_lines(std::string_view text) {
  std::size_t lines = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    benchmark::DoNotOptimize(rest.substr(0, lf));
    ++lines;
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }
  return lines;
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
