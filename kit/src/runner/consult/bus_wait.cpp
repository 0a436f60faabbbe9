/*
 * Picks a run's answers out of the inbox of `chef`: a path is looked at once, and its message
 * counts when the subject holds the run id and the sender is still awaited.
 */
#include "runner/consult/bus_wait.hpp"

#include "bus/bus.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "runner/core/run_ids.hpp"

namespace corvane {

RunnerBusWait::RunnerBusWait(std::filesystem::path bus, std::string run_id, const std::vector<std::string>& recipients)
    : bus_(std::move(bus)), run_id_(std::move(run_id)), waiting_(recipients.begin(), recipients.end()) {}

void RunnerBusWait::prime() {
  if (auto listed = bus_list_inbox(bus_, "chef"))
    for (const auto& path : *listed) seen_.insert(path.string());
}

IoResult<std::vector<BusAnswer>> RunnerBusWait::scan() {
  auto listed = bus_list_inbox(bus_, "chef");
  if (!listed) return std::unexpected(listed.error());
  std::vector<BusAnswer> answers;
  for (const auto& path : *listed) {
    if (!seen_.insert(path.string()).second) continue;
    std::string text;
    if (auto read = read_file_bounded(path, kBusAnswerReadLimit, true); read && !read->over_limit)
      text = text_utf8_lossy(read->bytes);
    auto message = bus_message_parse(text);
    // The run id is checked before the erase, which both tests and uses up the sender's place: a
    // message about another run must not cost an agent its one answer.
    if (message.subject.find(run_id_) == std::string::npos) continue;
    if (waiting_.erase(message.from) == 0) continue;
    answers.push_back(BusAnswer{std::move(message.from), std::move(message.body), runner_message_time_ns(path)});
  }
  return answers;
}

}  // namespace corvane
