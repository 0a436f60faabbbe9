/*
 * Derives run ids and task keys by hashing, and reads a message's time back from its file name.
 */
#include "runner/core/run_ids.hpp"

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/fnv1a.hpp"
#include "platform/siphash.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string runner_run_id_at(std::string_view task, std::uint64_t stamp) {
  std::string bytes(task);
  // 0xFF occurs in no valid UTF-8 text, so it marks where the task ends and the stamp begins.
  bytes.push_back(static_cast<char>(0xFF));
  for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((stamp >> (8 * b)) & 0xff));
  return fmt::format("m{:x}", siphash13(bytes));
}

std::string runner_run_id(std::string_view task) { return runner_run_id_at(task, unique_timestamp_nanos()); }

std::string runner_task_key(std::string_view task) {
  return fmt::format("{:016x}", fnv1a64(task));
}

std::uint64_t runner_message_time_ns(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !text_is_valid_utf8(name)) return 0;
  std::string_view stem(name);
  if (!stem.ends_with(".md")) return 0;
  stem.remove_suffix(3);
  // The last dash counts, so "a-b-42.md" gives 42; a name without a dash is parsed whole.
  if (const auto dash = stem.rfind('-'); dash != std::string_view::npos) stem.remove_prefix(dash + 1);
  return text_parse_u64(stem).value_or(0);
}

}  // namespace corvane
