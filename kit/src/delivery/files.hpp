#pragma once
// The file primitives of a delivery folder: the id check, link refusal, the
// page path rule, the bounded reader and write-once publication. Every
// failure is one French text that callers pass on unchanged.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct CheckJob;
struct Contract;
struct DeliveryExport;
struct LocalReview;
struct Receipt;

// 64 characters of 0-9 and a-f.
bool delivery_is_id(std::string_view id);
// 20 ASCII digits.
bool delivery_is_attempt_id(std::string_view id);

// <home>/deliveries; <home>/deliveries/<id> after the id check and the link
// refusal. The folder need not exist.
std::filesystem::path delivery_root(const std::filesystem::path& home);
Result<std::filesystem::path> delivery_dir_for_id(const std::filesystem::path& home, std::string_view id);
// The same folder's path with only the identifier checked, for a caller that
// refuses links itself (an open that meets none).
Result<std::filesystem::path> delivery_path_for_id(const std::filesystem::path& home, std::string_view id);

// The temporary files of a delivery folder: every name ending in ".tmp"
// ("<record>.<n>.tmp" of the record writer, "decision-<n>.tmp").
inline constexpr std::array<std::string_view, 1> kDeliveryTempPrefixes = {""};

// Refuses a path one of whose existing prefixes is a symbolic link.
Result<void> delivery_refuse_symlink(const std::filesystem::path& path);

// The relative path of a page file ("DELIVERY-PATH: fichier HTML relatif
// explicite requis").
Result<void> delivery_check_html_path(std::string_view relative);

// A regular file's bytes, at most `limit` of them.
Result<std::string> delivery_read_file_limited(const std::filesystem::path& path, std::size_t limit);
// The same for `folder` / `name`, where `dir` holds `folder` open, opened
// without a link at any component (-1: read by path).
Result<std::string> delivery_read_file_at(int dir, const std::filesystem::path& folder, std::string_view name,
                                          std::size_t limit);

// Creates the file with exactly these bytes, flushed; never replaces one.
Result<void> delivery_write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Publishes indented JSON as a new file: a temporary file beside the target,
// then a move that never replaces an existing target. A generic value is
// written with its object keys sorted at every depth.
Result<void> delivery_write_json_new(const std::filesystem::path& target, const Json& value);
// Records keep their declared member order.
Result<void> delivery_write_json_new(const std::filesystem::path& target, const Contract& contract);
Result<void> delivery_write_json_new(const std::filesystem::path& target, const CheckJob& job);
Result<void> delivery_write_receipt_new(const std::filesystem::path& target, const Receipt& receipt);
Result<void> delivery_write_local_review(const std::filesystem::path& target, const LocalReview& review);
Result<void> delivery_write_manifest(const std::filesystem::path& target, const DeliveryExport& manifest);
// Indented text already laid out by the caller (the event record's writer).
Result<void> delivery_publish_text(const std::filesystem::path& target, std::string_view text);

}  // namespace corvane
