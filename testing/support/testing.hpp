#pragma once
// Shared test helpers: temporary folders, scoped environment variables and
// the location of the test doubles.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A fresh private folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets) one environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// testing/doubles in the source tree.
std::filesystem::path doubles_dir();

// Expects `bytes` to equal the committed fixture testing/fixtures/records/<name>,
// the bytes a record writer produced when the fixture was made. With
// CORVANE_WRITE_RECORD_FIXTURES=1 in the environment the fixture is written
// instead (for a new record; an existing one is never meant to change).
void expect_record_fixture(const std::string& name, const std::string& bytes);

// Forks `processes` children that each run `threads` threads at once; each
// thread calls `body(process, thread)`, which tells whether it succeeded.
// Returns how many children reported a failure (or did not exit cleanly).
int run_contending(int processes, int threads, const std::function<bool(int process, int thread)>& body);

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);
// The names of a folder's entries (hidden ones included), sorted.
std::set<std::string> entry_names(const std::filesystem::path& dir);
// Every entry under `dir`, links not followed: its path relative to `dir`
// mapped to "dir", "link <target>" or the SHA-256 of a file's bytes. Two
// equal listings mean nothing was added, removed or changed.
std::map<std::string, std::string> tree_listing(const std::filesystem::path& dir);

// Live processes (other than this one) whose environment holds
// `name=value`: a child started under a scoped variable and all it starts.
std::size_t processes_with_env(const std::string& name, const std::string& value);
// The same once killed processes had up to ten seconds to leave /proc.
std::size_t processes_with_env_after_settling(const std::string& name, const std::string& value);

// What a run starts, watched from outside while it goes: every live process
// below this one, and every one whose environment holds `name=value` (those
// that leave for a subreaper keep it), each known by its pid and start time.
// Chromium's helpers (zygote, renderers) write over the memory that
// /proc/<pid>/environ shows, so only their descent gives them away, and only
// while their browser lives: the watch samples during the run and judges
// afterwards what it saw, wherever those processes went.
class ProcessWatch {
 public:
  ProcessWatch(std::string name, std::string value);
  // Adds the processes that match now.
  void sample();
  // Runs `work` on another thread, sampling until it returns; gives its result.
  template <class Work>
  auto during(Work&& work) {
    std::optional<decltype(work())> result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result.emplace(work());
      done = true;
    });
    while (!done) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    runner.join();
    return std::move(*result);
  }
  // How many were seen; with `part`, those whose command line holds it.
  std::size_t seen(const std::string& part = {}) const;
  // How many of those seen are still alive (zombies aside), once killed
  // ones had up to ten seconds to go.
  std::size_t alive_after_settling() const;
  // The command lines of those seen, one a line, for a failure's message.
  std::string describe() const;

 private:
  struct Seen {
    int pid;
    unsigned long long start;
    std::string cmdline;
  };
  std::size_t alive() const;
  std::string needle_;
  std::vector<Seen> seen_;
};

// Runs `body` in a forked child, which exits with what it returns (0 to 255).
int start_child(const std::function<int()>& body);
// The exit status of that child, or nothing when it has not ended within
// `bound`: then it is killed.
std::optional<int> wait_child(int pid, std::chrono::seconds bound);
// Both at once.
std::optional<int> run_in_child(const std::function<int()>& body, std::chrono::seconds bound);

// True once `done()` holds, polled every few milliseconds; false when it
// still does not after `bound`.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound);

// From now on, in this process and every process it starts, renameat2 with
// RENAME_NOREPLACE fails with EINVAL, as on a file system without that flag
// (NFS). There is no way back: for a test's own child, or through the
// launcher `corvane-without-noreplace <program> <args>...`. False when the
// filter could not be installed.
bool deny_rename_noreplace();

// A loaded machine: one spinning thread per core this process may run on,
// for as long as the object lives (so on every way out of a test).
class CpuBurners {
 public:
  CpuBurners();
  ~CpuBurners();
  CpuBurners(const CpuBurners&) = delete;
  CpuBurners& operator=(const CpuBurners&) = delete;
  std::size_t count() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace corvane::testing
