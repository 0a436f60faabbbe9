#pragma once
// The bus side of a consultation: answers to the missions a run sent. Only
// the first answer of an agent the run sent a mission to counts; every other
// message stays seen and is never read again. Nothing is marked as read, so
// runs waiting on the same inbox do not disturb one another. Primed before
// the first mission goes out: an answer may come back long before the run
// starts waiting (its pane threads still working), and must count then too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// A bus answer larger than this is read as empty (never an answer).
inline constexpr std::size_t kBusAnswerReadLimit = 1 << 20;

struct BusAnswer {
  std::string sender;
  std::string body;
  std::uint64_t message_ns = 0;  // from the file name; 0 when it holds none
};

class RunnerBusWait {
 public:
  RunnerBusWait(std::filesystem::path bus, std::string run_id, const std::vector<std::string>& recipients = {});
  // Messages already waiting are never taken as answers; a failed listing
  // leaves the seen set empty.
  void prime();
  // One more agent sent a mission: its first answer counts.
  void expect(const std::string& agent) { waiting_.insert(agent); }
  // The new answers since the last scan, in listing order.
  IoResult<std::vector<BusAnswer>> scan();
  bool done() const { return waiting_.empty(); }

 private:
  std::filesystem::path bus_;
  std::string run_id_;
  std::set<std::string> waiting_;
  std::unordered_set<std::string> seen_;
};

}  // namespace corvane
