#pragma once
// The small derived values of a consultation run: its id (which names its
// run folder), the task key that groups runs of one task, and the time a
// bus message was written, read from its file name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// "m" and SipHash-1-3 (zero keys) of the task bytes, a 0xFF byte and the
// stamp's 8 little-endian bytes, in lowercase hexadecimal without leading
// zeros. The desktop's mission tags are made the same way.
std::string runner_run_id_at(std::string_view task, std::uint64_t stamp);
// With a fresh value of the process-wide nanosecond counter.
std::string runner_run_id(std::string_view task);

// 64-bit FNV-1a of the task bytes (untrimmed), 16 lowercase hexadecimal digits.
std::string runner_task_key(std::string_view task);

// The nanoseconds after the last "-" of a "<...>-<digits>.md" file name; 0
// when the name holds none.
std::uint64_t runner_message_time_ns(const std::filesystem::path& path);

}  // namespace corvane
