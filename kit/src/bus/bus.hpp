#pragma once
// The file message bus: one text file per message under <home>/bus (or
// bus/global for broadcasts), listed until a `.done` marker sits beside it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

struct BusMessage {
  std::string from;
  std::optional<std::string> to;  // absent for a broadcast
  std::string subject;
  std::string body;
  std::string date;  // Unix seconds in decimal
  std::uint64_t id = 0;
};

struct ParsedBusMessage {
  std::string from;
  std::string subject;
  std::string body;
};

IoResult<std::filesystem::path> home_open(const std::filesystem::path& home);

std::string bus_subject_slug(std::string_view subject);
BusMessage bus_message_new(std::string from, std::optional<std::string> to, std::string subject,
                           std::string body);
std::string bus_message_file_name(const BusMessage& message);
std::string bus_message_render(const BusMessage& message);
IoResult<std::filesystem::path> bus_message_write(const std::filesystem::path& folder,
                                                  const BusMessage& message);
IoResult<std::filesystem::path> bus_send(const std::filesystem::path& home, std::string from,
                                         std::string to, std::string subject, std::string body);
IoResult<std::vector<std::filesystem::path>> bus_list_inbox(const std::filesystem::path& home,
                                                            std::string_view agent);
std::filesystem::path bus_done_marker_path(const std::filesystem::path& message_file);
ParsedBusMessage bus_message_parse(std::string_view text);

}  // namespace corvane
