#pragma once
// The ready notification of a published export, `notification.json`, and
// the delivery event journal: every valid notification of every export of
// every delivery, numbered by one sequence over the whole state home. The
// journal has no file of its own; publications are serialised by the lease
// "delivery-events" taken in <home>/deliveries. Every failure is one French
// text that callers pass on unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct DeliveryExport;

inline constexpr std::string_view kDeliveryNotificationSchema = "corvane.delivery-notification.v1";
inline constexpr std::string_view kDeliveryReadyEventName = "corvane.delivery.ready";
inline constexpr std::string_view kDeliveryEventsLease = "delivery-events";
inline constexpr std::string_view kDeliveryNotificationFile = "notification.json";
// One budget of directory entries for a whole journal walk, both levels.
inline constexpr std::size_t kDeliveryEventsEntryBudget = 4096;
inline constexpr std::size_t kDeliveryNotificationMaxBytes = 4096;
// A copy of the newest notification in the state home: a publication takes
// its sequence from it while the notification it copies is in place and the
// same, and walks the whole journal otherwise. Only a cache: the
// notifications stay the journal, and a missing or stale copy costs one walk.
inline constexpr std::string_view kDeliveryEventsLatestFile = "delivery-events-latest.json";

namespace delivery_events {

// The delivery event of one notification.json.
struct Record {
  std::string schema{kDeliveryNotificationSchema};
  std::string name{kDeliveryReadyEventName};
  std::string event_id;
  std::uint64_t sequence = 0;
  std::uint64_t occurred_at = 0;
  std::string delivery_id;
  std::string artifact_sha256;
  std::string patch_sha256;

  // The eight members in writing order.
  Json to_json() const;
  // As stored: indented by two spaces, no final line end.
  std::string pretty() const;
  // One object (or an array of the eight values), each member exactly once,
  // no other member, then only white space.
  static Result<Record> deserialize(std::string_view bytes);

  bool operator==(const Record&) const = default;
};

}  // namespace delivery_events

// One entry of a journal folder, never a link.
struct DeliveryEventsEntry {
  std::string name;  // the file name, invalid UTF-8 replaced
  std::filesystem::path path;
};

// The event identity: SHA-256 of the compact array of the seven fixed values
// (schema, name, sequence, occurred_at, delivery_id, artifact_sha256,
// patch_sha256), 64 lowercase hexadecimal digits.
std::string delivery_events_fixed_json(const delivery_events::Record& record);

std::filesystem::path delivery_events_latest_path(const std::filesystem::path& home);

// Publishes a new export: under the lease, the next sequence follows the
// greatest of the journal (as the copy of the newest notification names it,
// or as a walk finds it), notification.json is written into the staging
// folder and the staging folder is renamed to the final one (never over an
// existing one).
Result<void> delivery_events_publish_ready(const std::filesystem::path& home, const std::filesystem::path& staging,
                                           const std::filesystem::path& final_dir, const DeliveryExport& manifest);
// The same with the publication time given (whole Unix seconds); 0, a clock
// before 1970, is refused before anything is written.
Result<void> delivery_events_publish_ready_at(const std::filesystem::path& home,
                                              const std::filesystem::path& staging,
                                              const std::filesystem::path& final_dir,
                                              const DeliveryExport& manifest, std::uint64_t occurred_at);

// Checks the notification of an export that already exists against its
// manifest; an export without one passes.
Result<void> delivery_events_match_notification(const std::filesystem::path& export_dir,
                                                const DeliveryExport& manifest);

// Every valid notification, by ascending sequence.
Result<std::vector<delivery_events::Record>> delivery_events_read_journal(const std::filesystem::path& home);

// The entries of one folder in listing order, each taking one unit of
// `budget`; a missing folder gives none.
Result<std::vector<DeliveryEventsEntry>> delivery_events_scan_dir(const std::filesystem::path& folder,
                                                                  std::size_t& budget);

// Reads one notification and checks it against the folders it should lie in.
Result<delivery_events::Record> delivery_events_read_notification(const std::filesystem::path& path,
                                                                  std::string_view expected_delivery_id,
                                                                  std::string_view expected_artifact_sha256);

// Publishes the record as a new file (temporary file, then a move that never
// replaces an existing one).
Result<void> delivery_write_event_json(const std::filesystem::path& target, const delivery_events::Record& record);

}  // namespace corvane
