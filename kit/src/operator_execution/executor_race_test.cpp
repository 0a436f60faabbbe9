/*
 * Runs a Python process that replaces one execution record 1200 times while one thread updates it
 * and three threads read it. An atomic flag, raised when the Python process ends, stops the other
 * loops. The counters are judged after the threads are joined, so the plain integers of the
 * updating thread are no longer being written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::sample_execution;

// An outside executor that keeps replacing the record by rename while this
// process marks cancellations: a reader never finds the execution missing or
// torn.
TEST(OperatorExecutionRace, ReadersNeverMissTheRecordBesideAnExecutorReplacingIt) {
  testing::TempDir home;
  const fs::path dir = operator_execution_dir(home.path());
  fs::create_directories(dir);
  // The record must stand before the threads start, or a first read could count a miss that has
  // nothing to do with replacing.
  testing::write_text(dir / "exec-1.execution", operator_execution_to_json(sample_execution("exec-1")));
  const fs::path script = home.path() / "executor.py";
  // Each round writes a complete temporary file in the same folder and then renames it over the
  // target, so the name always leads to a whole file.
  testing::write_text(script, R"(import json, os, sys
folder, rounds = sys.argv[1], int(sys.argv[2])
target = os.path.join(folder, "exec-1.execution")
with open(target) as f:
    record = json.load(f)
for i in range(rounds):
    record["status"] = "running"
    record["stage"] = "step-%d" % i
    record["reason"] = None
    record["updated_at"] = record["created_at"] + i
    tmp = os.path.join(folder, ".py-%d.tmp" % i)
    with open(tmp, "w") as f:
        json.dump(record, f, indent=2)
    os.replace(tmp, target)
)");
  std::atomic<bool> done{false};
  std::thread executor([&] {
    const std::string cmd = fmt::format("python3 '{}' '{}' 1200", script.string(), dir.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // Set even when the command fails, as EXPECT does not leave the lambda; otherwise the other
    // threads would loop forever.
    done = true;
  });
  int updates = 0;
  int update_failures = 0;
  std::thread canceller([&] {
    while (!done) {
      auto r = operator_execution_update(home.path(), "exec-1");
      ++updates;
      if (!r) ++update_failures;
    }
  });
  std::atomic<int> reads{0};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // `r` is captured by value because the loop variable changes while the thread runs. Reader 0
    // goes through the listing, the other two through the load.
    readers.emplace_back([&, r] {
      while (!done) {
        ++reads;
        const bool found = r == 0 ? operator_execution_list(home.path(), 5).size() == 1
                                  : operator_execution_load(home.path(), "exec-1").has_value();
        if (!found) ++misses;
      }
    });
  }
  executor.join();
  canceller.join();
  for (auto& reader : readers) reader.join();
  // Guards against an empty pass: zero misses mean nothing if no read or update took place.
  EXPECT_GT(reads, 0);
  EXPECT_GT(updates, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(update_failures, 0);
  EXPECT_FALSE(fs::exists(dir / "exec-1.execution.bak"));
}

}  // namespace
}  // namespace corvane
