/*
 * Builds the folder layout that publication works on, deliveries/<delivery>/export-<n> for staging
 * and deliveries/<delivery>/exports/<artifact> for the result, with ids derived from small
 * integers. `publish` chains the staging, path and manifest helpers through the module, while
 * `place` bypasses it and writes a finished notification with a chosen sequence.
 */
#pragma once
// Delivery folders with published exports, for the tests of this module.
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "delivery/records.hpp"
#include "delivery_events/events.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane::delivery_events_testing {

namespace fs = std::filesystem;

// The same number gives the same 64-character lowercase digest each time, so tests can name a
// delivery or an artifact again without keeping its id.
inline std::string hex_id(int n) { return sha256_hex(fmt::format("id-{}", n)); }

inline DeliveryExport manifest_of(const std::string& delivery, const std::string& artifact,
                                  const std::string& patch = sha256_hex("patch")) {
  DeliveryExport m;
  m.delivery_id = delivery;
  m.artifact_sha256 = artifact;
  m.patch_sha256 = patch;
  return m;
}

// A staging folder holding one export file, as the export builds it.
inline fs::path make_staging(const fs::path& home, const std::string& delivery) {
  const fs::path staging = home / "deliveries" / delivery / fmt::format("export-{}", unique_timestamp_nanos());
  fs::create_directories(staging);
  // The parent of the final folder must stand before the move, as delivery_build_export also
  // ensures; the final folder itself must not.
  fs::create_directories(home / "deliveries" / delivery / "exports");
  testing::write_text(staging / "changes.patch", "diff\n");
  return staging;
}

inline fs::path final_of(const fs::path& home, const std::string& delivery, const std::string& artifact) {
  return home / "deliveries" / delivery / "exports" / artifact;
}

inline Result<void> publish(const fs::path& home, const std::string& delivery, const std::string& artifact) {
  return delivery_events_publish_ready(home, make_staging(home, delivery), final_of(home, delivery, artifact),
                                       manifest_of(delivery, artifact));
}

// A valid notification placed by hand in exports/<artifact>.
inline delivery_events::Record place(const fs::path& home, const std::string& delivery, const std::string& artifact,
                                     std::uint64_t sequence, std::uint64_t occurred_at = 1'700'000'000) {
  delivery_events::Record r;
  r.sequence = sequence;
  r.occurred_at = occurred_at;
  r.delivery_id = delivery;
  r.artifact_sha256 = artifact;
  r.patch_sha256 = sha256_hex("patch");
  // Set last: the identity covers the fields above, so a caller that changes one afterwards has to
  // compute it again.
  r.event_id = delivery_events_fixed_json(r);
  const fs::path dir = final_of(home, delivery, artifact);
  fs::create_directories(dir);
  testing::write_text(dir / "notification.json", r.pretty());
  return r;
}

// An empty text stands for success, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
inline std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error();
}

}  // namespace corvane::delivery_events_testing
