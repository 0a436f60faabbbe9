#include "delivery_events/events.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "delivery/files.hpp"
#include "delivery/records.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalUnavailable = "DELIVERY-EVENT: journal inaccessible";
constexpr std::string_view kNotificationUnavailable = "DELIVERY-EVENT: notification inaccessible";
constexpr std::string_view kUnreadable = "DELIVERY-EVENT: notification illisible";
constexpr std::string_view kIncoherent = "DELIVERY-EVENT: notification incoherente";

using delivery_events::Record;
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(Record, schema, name, event_id, sequence, occurred_at, delivery_id, artifact_sha256,
        patch_sha256)};
constexpr RecordTexts kTexts{.shape = kUnreadable, .member = kUnreadable, .unknown = kUnreadable};
constexpr ScannedRecordTable<Record> kRecord{{.fields = kFields, .name = "Record", .texts = &kTexts,
                                              .refuse_unknown = true, .array = RecordArrayForm::Exact}};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

enum class Presence { Absent, Present, Unknown };

Presence presence_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
  return (errno == ENOENT || errno == ENOTDIR) ? Presence::Absent : Presence::Unknown;
}

}  // namespace

namespace delivery_events {

Json Record::to_json() const { return record_to_json(kRecord, *this); }

std::string Record::pretty() const { return record_pretty(kRecord, *this); }

Result<Record> Record::deserialize(std::string_view bytes) {
  // Every journal walk reads every notification: the object form is read
  // straight from the bytes.
  Record r;
  switch (record_scan_into(kRecord, bytes, r)) {
    case RecordScan::Read: return r;
    case RecordScan::Refused: return fail(kUnreadable);
    case RecordScan::NotAnObject: break;
  }
  auto parsed = json_parse_strict(bytes);
  if (!parsed) return fail(kUnreadable);
  return record_from_json(kRecord, *parsed);
}

}  // namespace delivery_events

std::string delivery_events_fixed_json(const Record& record) {
  std::string text = "[";
  json_append_string(text, record.schema);
  text += ',';
  json_append_string(text, record.name);
  text += ',';
  text += std::to_string(record.sequence);
  text += ',';
  text += std::to_string(record.occurred_at);
  text += ',';
  json_append_string(text, record.delivery_id);
  text += ',';
  json_append_string(text, record.artifact_sha256);
  text += ',';
  json_append_string(text, record.patch_sha256);
  text += ']';
  return sha256_hex(text);
}

Result<void> delivery_write_event_json(const fs::path& target, const Record& record) {
  return delivery_publish_text(target, record.pretty());
}

Result<std::vector<DeliveryEventsEntry>> delivery_events_scan_dir(const fs::path& folder, std::size_t& budget) {
  if (auto refused = delivery_refuse_symlink(folder); !refused) return std::unexpected(refused.error());
  switch (presence_of(folder)) {
    case Presence::Absent: return std::vector<DeliveryEventsEntry>{};
    case Presence::Unknown: return fail(kJournalUnavailable);
    case Presence::Present: break;
  }
  Dir dir(::opendir(folder.c_str()));
  if (!dir.get()) return fail(kJournalUnavailable);
  std::vector<DeliveryEventsEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail("DELIVERY-EVENT: entree inaccessible");
      break;
    }
    const std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (budget == 0) return fail("DELIVERY-EVENT: journal trop volumineux");
    --budget;
    fs::path path = folder / std::string(raw);
    // The entry's own metadata, never what a link points at.
    bool link = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return fail("DELIVERY-EVENT: entree inaccessible");
      link = S_ISLNK(st.st_mode);
    }
    if (link) return fail("DELIVERY-EVENT: lien refuse");
    entries.push_back({text_utf8_lossy(raw), std::move(path)});
  }
  return entries;
}

Result<Record> delivery_events_read_notification(const fs::path& path, std::string_view expected_delivery_id,
                                                 std::string_view expected_artifact_sha256) {
  auto bytes = delivery_read_file_limited(path, kDeliveryNotificationMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = Record::deserialize(*bytes);
  if (!record) return record;
  const Record& r = *record;
  const bool valid = r.schema == kDeliveryNotificationSchema && r.name == kDeliveryReadyEventName &&
                     r.sequence > 0 && r.occurred_at > 0 && delivery_is_id(expected_delivery_id) &&
                     delivery_is_id(expected_artifact_sha256) && delivery_is_id(r.patch_sha256) &&
                     r.delivery_id == expected_delivery_id && r.artifact_sha256 == expected_artifact_sha256 &&
                     r.event_id == delivery_events_fixed_json(r);
  if (!valid) return fail(kIncoherent);
  return record;
}

Result<std::vector<Record>> delivery_events_read_journal(const fs::path& home) {
  std::size_t budget = kDeliveryEventsEntryBudget;
  auto deliveries = delivery_events_scan_dir(delivery_root(home), budget);
  if (!deliveries) return std::unexpected(deliveries.error());
  std::vector<Record> records;
  for (const auto& delivery : *deliveries) {
    if (!delivery_is_id(delivery.name)) continue;
    auto exports = delivery_events_scan_dir(delivery.path / "exports", budget);
    if (!exports) return std::unexpected(exports.error());
    for (const auto& exported : *exports) {
      if (!delivery_is_id(exported.name)) continue;
      const fs::path notification = exported.path / std::string(kDeliveryNotificationFile);
      switch (presence_of(notification)) {
        case Presence::Absent: continue;  // an export without a notification is no event
        case Presence::Unknown: return fail(kNotificationUnavailable);
        case Presence::Present: break;
      }
      auto record = delivery_events_read_notification(notification, delivery.name, exported.name);
      if (!record) return std::unexpected(record.error());
      records.push_back(std::move(*record));
    }
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i - 1].sequence == records[i].sequence) return fail("DELIVERY-EVENT: sequence dupliquee");
  }
  return records;
}

fs::path delivery_events_latest_path(const fs::path& home) { return home / std::string(kDeliveryEventsLatestFile); }

namespace {

// The newest notification as its copy names it, when that notification is
// still in place, still valid and still the same as the copy.
std::optional<Record> latest_in_place(const fs::path& home) {
  auto bytes = delivery_read_file_limited(delivery_events_latest_path(home), kDeliveryNotificationMaxBytes);
  if (!bytes) return std::nullopt;
  auto copy = Record::deserialize(*bytes);
  if (!copy || !delivery_is_id(copy->delivery_id) || !delivery_is_id(copy->artifact_sha256)) return std::nullopt;
  const fs::path placed = delivery_root(home) / copy->delivery_id / "exports" / copy->artifact_sha256 /
                          std::string(kDeliveryNotificationFile);
  auto record = delivery_events_read_notification(placed, copy->delivery_id, copy->artifact_sha256);
  if (!record || *record != *copy) return std::nullopt;
  return std::move(*copy);
}

// The greatest published sequence, none for an empty journal.
Result<std::optional<std::uint64_t>> greatest_sequence(const fs::path& home) {
  if (auto latest = latest_in_place(home)) return latest->sequence;
  auto journal = delivery_events_read_journal(home);
  if (!journal) return std::unexpected(journal.error());
  if (journal->empty()) return std::optional<std::uint64_t>();
  return journal->back().sequence;
}

// `given` stands for the clock's reading, which is otherwise taken once the
// sequence is known.
Result<void> publish_ready(const fs::path& home, const fs::path& staging, const fs::path& final_dir,
                           const DeliveryExport& manifest, std::optional<std::uint64_t> given) {
  const fs::path root = delivery_root(home);
  if (auto refused = delivery_refuse_symlink(root); !refused) return refused;
  auto lease = lease_lock_acquire(root, kDeliveryEventsLease);
  if (!lease) return std::unexpected(lease.error());
  auto greatest = greatest_sequence(home);
  if (!greatest) return std::unexpected(greatest.error());
  std::uint64_t sequence = 1;
  if (*greatest) {
    if (**greatest == UINT64_MAX) return fail("DELIVERY-EVENT: sequence epuisee");
    sequence = **greatest + 1;
  }
  const std::uint64_t occurred_at = given ? *given : unix_now_secs();
  // 0 would make the notification unreadable, and with it every later export.
  if (occurred_at == 0) return fail("DELIVERY-EVENT: horloge systeme invalide");
  Record record;
  record.sequence = sequence;
  record.occurred_at = occurred_at;
  record.delivery_id = manifest.delivery_id;
  record.artifact_sha256 = manifest.artifact_sha256;
  record.patch_sha256 = manifest.patch_sha256;
  record.event_id = delivery_events_fixed_json(record);
  // The copy of the newest notification goes before the journal can change
  // and comes back once it has: whatever stops the publication in between,
  // no copy is left that names an older notification as the newest.
  const fs::path latest = delivery_events_latest_path(home);
  if (::unlink(latest.c_str()) == 0) {
    sync_dir(home);
  } else if (errno != ENOENT) {
    return fail(kJournalUnavailable);
  }
  if (auto written = delivery_write_event_json(staging / std::string(kDeliveryNotificationFile), record); !written) {
    return written;
  }
  // A plain rename would silently replace an empty final folder.
  if (!move_no_replace(staging, final_dir)) return fail("DELIVERY-EXPORT: publication locale impossible");
  sync_dir(final_dir.parent_path());
  // Not flushed: a copy lost or torn by a crash is only read as missing.
  (void)write_file_in_place(latest, record.pretty(), 0600, false);
  return {};
}

}  // namespace

Result<void> delivery_events_publish_ready(const fs::path& home, const fs::path& staging, const fs::path& final_dir,
                                           const DeliveryExport& manifest) {
  return publish_ready(home, staging, final_dir, manifest, std::nullopt);
}

Result<void> delivery_events_publish_ready_at(const fs::path& home, const fs::path& staging,
                                              const fs::path& final_dir, const DeliveryExport& manifest,
                                              std::uint64_t occurred_at) {
  return publish_ready(home, staging, final_dir, manifest, occurred_at);
}

Result<void> delivery_events_match_notification(const fs::path& export_dir, const DeliveryExport& manifest) {
  const fs::path notification = export_dir / std::string(kDeliveryNotificationFile);
  switch (presence_of(notification)) {
    case Presence::Absent: return {};
    case Presence::Unknown: return fail(kNotificationUnavailable);
    case Presence::Present: break;
  }
  auto record = delivery_events_read_notification(notification, manifest.delivery_id, manifest.artifact_sha256);
  if (!record) return std::unexpected(record.error());
  if (record->patch_sha256 != manifest.patch_sha256) return fail("DELIVERY-EVENT: patch different");
  return {};
}

}  // namespace corvane
