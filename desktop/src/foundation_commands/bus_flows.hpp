#pragma once
// The messages of the file bus as flows between agents: direct messages of
// <home>/bus and broadcasts of <home>/bus/global, oldest first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::size_t kBusFlowBodyChars = 360;

struct BusFlow {
  std::string from;     // sender, lower case
  std::string to;       // recipient, lower case; "tous" for a broadcast
  std::string ts;       // the message id ending the file name
  std::string subject;
  std::uint64_t chars = 0;  // characters of the whole body, without its credential lines
  std::string body;         // its first 360 characters
};

// Appends one flow per message file of `folder` ("TO-*.md", or "GLOBAL-*.md"
// for the broadcast folder), in listing order. A folder that cannot be listed
// adds nothing; a file that cannot be read counts as empty. A body loses the
// lines that hold or name a credential, as an agent's answer does.
void bus_flows_collect(const std::filesystem::path& folder, bool broadcast, std::vector<BusFlow>& out);

// Direct then broadcast messages of the state home, stably sorted by `ts`
// compared byte by byte. The home layout is created first, errors ignored.
std::vector<BusFlow> bus_flows_list(const std::filesystem::path& home);

Json bus_flow_json(const BusFlow& flow);

}  // namespace corvane
