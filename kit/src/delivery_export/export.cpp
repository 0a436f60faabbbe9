#include "delivery_export/export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "delivery/checks.hpp"
#include "delivery/files.hpp"
#include "delivery/git.hpp"
#include "delivery/status.hpp"
#include "delivery/view.hpp"
#include "delivery_events/events.hpp"
#include "diagnostics/journal.hpp"
#include "platform/clock.hpp"
#include "platform/file_stamp.hpp"
#include "platform/files.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> error(std::string_view text) { return std::unexpected(std::string(text)); }

// Writes each file of `snapshot` over `folder`, replacing what is there.
bool overwrite(const fs::path& folder, const StaticSnapshot& snapshot) {
  for (const auto& [relative, content] : snapshot) {
    const fs::path target = folder / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return false;
    if (!write_file_in_place(target, content, 0600, false)) return false;
  }
  return true;
}

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// "export-<n>": the staging folder of one export attempt.
bool is_export_staging(std::string_view name) {
  constexpr std::string_view kPrefix = "export-";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
         std::ranges::all_of(name.substr(kPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// Without RENAME_NOREPLACE a publication claims the final folder with an
// empty folder before it moves its staging folder onto it: an export killed
// in between left that claim behind. rmdir takes only an empty folder (not a
// link, not a folder holding anything), so a finished export is never
// replaced; the exports folder is reached through no link.
void take_over_empty_claim(const fs::path& delivery_folder, std::string_view artifact_sha256) {
  const UniqueFd exports(open_no_links(delivery_folder / "exports", O_PATH | O_DIRECTORY));
  if (exports.fd >= 0) (void)::unlinkat(exports.fd, std::string(artifact_sha256).c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<DeliveryExport> delivery_build_export(const DeliveryExportContext& c) {
  const fs::path work = c.staging / "work";
  if (auto r = delivery_write_snapshot(work, c.baseline); !r) return std::unexpected(r.error());
  if (auto r = delivery_git_baseline(work, c.baseline); !r) return std::unexpected(r.error());
  if (!overwrite(work, c.candidate)) return error("DELIVERY-EXPORT: copie impossible");

  const std::vector<std::string> diff_args{"diff", "--binary", "--full-index", "--no-ext-diff", "--no-textconv",
                                           "HEAD", "--"};
  auto diff = delivery_git(work, diff_args);
  if (!diff) return std::unexpected(diff.error());
  const std::string& patch = diff->stdout_bytes;
  if (patch.empty() || patch.size() > kDeliveryPatchLimit) {
    return error("DELIVERY-EXPORT: patch vide ou trop volumineux");
  }
  if (!text_is_valid_utf8(patch)) return error("DELIVERY-EXPORT: patch illisible");
  const fs::path patch_path = c.staging / "changes.patch";
  if (auto r = delivery_write_new_file(patch_path, patch); !r) return std::unexpected(r.error());

  if (!overwrite(work, c.baseline)) return error("DELIVERY-EXPORT: base indisponible");
  auto linux_patch = wsl_path_from_windows(patch_path.string());
  if (!linux_patch) return std::unexpected(linux_patch.error());
  for (const bool check : {true, false}) {
    std::vector<std::string> args{"apply"};
    if (check) args.push_back("--check");
    args.push_back("--");
    args.push_back(*linux_patch);
    if (auto r = delivery_git(work, args); !r) return std::unexpected(r.error());
  }
  auto replayed = delivery_read_snapshot(work, c.contract.input);
  if (!replayed) return std::unexpected(replayed.error());
  const std::string replay_sha256 = static_snapshot_sha256(*replayed);
  if (replay_sha256 != c.expected_sha256) return error("DELIVERY-EXPORT: replay different du candidat verifie");
  {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (ec || fs::exists(work, ec)) return error("DELIVERY-EXPORT: nettoyage incomplet");
  }
  if (auto r = delivery_write_snapshot(c.staging / "candidate", c.candidate); !r) return std::unexpected(r.error());

  auto files = delivery_file_list(c.contract.input);
  if (!files) return std::unexpected(files.error());
  DeliveryExport manifest;
  manifest.delivery_id = c.delivery_id;
  manifest.artifact_sha256 = c.expected_sha256;
  manifest.baseline_sha256 = c.contract.baseline_sha256;
  manifest.patch_sha256 = sha256_hex(patch);
  manifest.patch_bytes = patch.size();
  manifest.files = *files;
  manifest.relative_directory = "deliveries/" + c.delivery_id + "/exports/" + c.expected_sha256;
  manifest.apply_check_passed = true;
  manifest.replay_sha256 = replay_sha256;
  manifest.original_modified = false;
  manifest.accepted = c.status == delivery_status::kAccepted;
  if (auto r = delivery_write_manifest(c.staging / "manifest.json", manifest); !r) return std::unexpected(r.error());

  Json checks = Json::object();
  checks["baseline"] = c.baseline_receipt ? c.baseline_receipt->to_value() : Json(nullptr);
  checks["candidate"] = c.candidate_receipt ? c.candidate_receipt->to_value() : Json(nullptr);
  checks["local_review"] = c.local_review ? c.local_review->to_value() : Json(nullptr);
  if (auto r = delivery_verify_export_checks(c.delivery_folder, c.contract, c.delivery_id, c.expected_sha256,
                                             manifest.accepted, checks);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = delivery_write_json_new(c.staging / "checks.json", checks); !r) return std::unexpected(r.error());

  // Nothing may have moved under the export: neither the copy nor the source.
  constexpr std::string_view kMoved = "DELIVERY-EXPORT: fichiers modifies pendant l'export";
  auto candidate_now = delivery_read_candidate(c.delivery_folder, c.contract);
  if (!candidate_now) return std::unexpected(candidate_now.error());
  if (static_snapshot_sha256(*candidate_now) != c.expected_sha256) return error(kMoved);
  auto source_now = delivery_read_source(c.home, c.contract.input);
  if (!source_now) return std::unexpected(source_now.error());
  if (static_snapshot_sha256(*source_now) != c.contract.baseline_sha256) return error(kMoved);

  {
    std::error_code ec;
    fs::create_directories(c.final_dir.parent_path(), ec);
    if (ec) return error("DELIVERY-EXPORT: dossier indisponible");
  }
  if (auto r = delivery_refuse_symlink(c.final_dir); !r) return std::unexpected(r.error());
  if (auto r = delivery_events_publish_ready(c.home, c.staging, c.final_dir, manifest); !r) {
    return std::unexpected(r.error());
  }
  return manifest;
}

Result<DeliveryExport> delivery_export_verified(const fs::path& home, std::string_view delivery_id,
                                                std::string_view expected_sha256) {
  auto opened = delivery_open_locked(home, delivery_id);
  if (!opened) return std::unexpected(opened.error());
  const auto* loaded = &opened->loaded;
  const auto* view = &opened->view;
  // The lease keeps every live export of this delivery out, and a holder
  // older than the lease stale time has lost it: an older staging folder is
  // a killed export's.
  (void)diag_sweep_stale_entries(home, loaded->folder, is_export_staging);
  if (!delivery_copy_checked(*view, expected_sha256)) {
    return error("DELIVERY-EXPORT: copie non verifiee ou perimee");
  }
  take_over_empty_claim(loaded->folder, expected_sha256);
  const fs::path final_dir = loaded->folder / "exports" / std::string(expected_sha256);
  {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(final_dir, ec))) {
      return delivery_verify_stored_export(home, delivery_id, expected_sha256);
    }
  }
  auto baseline = delivery_read_baseline(loaded->folder, loaded->contract);
  if (!baseline) return std::unexpected(baseline.error());
  auto candidate = delivery_read_candidate(loaded->folder, loaded->contract);
  if (!candidate) return std::unexpected(candidate.error());
  if (static_snapshot_sha256(*baseline) != loaded->contract.baseline_sha256 ||
      static_snapshot_sha256(*candidate) != expected_sha256) {
    return error("DELIVERY-EXPORT: copie modifiee");
  }

  DeliveryExportContext context;
  context.staging = loaded->folder / fmt::format("export-{}", unique_timestamp_nanos());
  context.baseline = std::move(*baseline);
  context.candidate = std::move(*candidate);
  context.contract = loaded->contract;
  context.expected_sha256 = std::string(expected_sha256);
  context.delivery_id = std::string(delivery_id);
  context.status = view->status;
  context.baseline_receipt = view->baseline;
  context.candidate_receipt = view->candidate;
  context.local_review = view->local_review;
  context.delivery_folder = loaded->folder;
  context.home = home;
  context.final_dir = final_dir;
  auto built = delivery_build_export(context);
  // Gone after a publication (it was moved); a failed removal is ignored.
  std::error_code ec;
  fs::remove_all(context.staging, ec);
  return built;
}

// Named, not anonymous: the patch reader's state holds these types.
namespace export_proof {

struct VerifiedExport {
  DeliveryExport manifest;
  std::string patch;  // the bytes of changes.patch that the checks proved
  Json checks;        // checks.json as they were proved
};

Result<VerifiedExport> verify_stored(const fs::path& home, std::string_view delivery_id,
                                     std::string_view artifact_sha256) {
  if (!delivery_is_id(artifact_sha256)) return error("DELIVERY-EXPORT: empreinte invalide");
  auto loaded = delivery_load_contract(home, delivery_id);
  if (!loaded) return std::unexpected(loaded.error());
  const fs::path dir = loaded->folder / "exports" / std::string(artifact_sha256);
  auto files = delivery_file_list(loaded->contract.input);
  if (!files) return std::unexpected(files.error());

  std::error_code ec;
  const bool notified = fs::exists(fs::symlink_status(dir / std::string(kDeliveryNotificationFile), ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return error("DELIVERY-EVENT: archive inaccessible");
  std::vector<std::string> expected{"changes.patch", "checks.json", "manifest.json"};
  if (notified) expected.emplace_back(kDeliveryNotificationFile);
  for (const auto& file : *files) expected.push_back("candidate/" + file);
  if (auto r = delivery_scope_check(dir, dir, expected, /*allow_git=*/false); !r) return std::unexpected(r.error());

  auto manifest_bytes = delivery_read_file_limited(dir / "manifest.json", 65'536);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  auto manifest = DeliveryExport::deserialize(*manifest_bytes);
  if (!manifest) return error("DELIVERY-EXPORT: manifeste invalide");
  auto patch = delivery_read_file_limited(dir / "changes.patch", kDeliveryPatchLimit);
  if (!patch) return std::unexpected(patch.error());
  auto checks_bytes = delivery_read_file_limited(dir / "checks.json", 133'120);
  if (!checks_bytes) return std::unexpected(checks_bytes.error());
  auto checks = json_parse_strict(*checks_bytes);
  if (!checks) return error("DELIVERY-EXPORT: controles illisibles");

  if (auto r = delivery_verify_manifest(*manifest, loaded->contract, delivery_id, artifact_sha256, *files, *patch,
                                        dir / "candidate");
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = delivery_verify_export_checks(loaded->folder, loaded->contract, delivery_id, artifact_sha256,
                                             manifest->accepted, *checks);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = delivery_events_match_notification(dir, *manifest); !r) return std::unexpected(r.error());
  return VerifiedExport{std::move(*manifest), std::move(*patch), std::move(*checks)};
}

}  // namespace export_proof

using namespace export_proof;

Result<DeliveryExport> delivery_verify_stored_export(const fs::path& home, std::string_view delivery_id,
                                                     std::string_view artifact_sha256) {
  auto verified = verify_stored(home, delivery_id, artifact_sha256);
  if (!verified) return std::unexpected(verified.error());
  return std::move(verified->manifest);
}

Json DeliveryPatchChunk::to_value() const& { return DeliveryPatchChunk(*this).to_value(); }

Json DeliveryPatchChunk::to_value() && {
  // Added in key order: the object is already sorted.
  Json out = Json::object();
  out["artifact_sha256"] = std::move(artifact_sha256);
  out["delivery_id"] = std::move(delivery_id);
  out["eof"] = eof;
  out["next_offset"] = next_offset;
  out["offset"] = offset;
  out["patch_sha256"] = std::move(patch_sha256);
  out["schema"] = "corvane.delivery-patch-chunk.v1";
  out["text"] = std::move(text);
  out["total_bytes"] = total_bytes;
  return out;
}

namespace export_proof {

// The proof of a stored export whose patch is then read as text.
Result<VerifiedExport> verify_patch_export(const fs::path& home, std::string_view delivery_id,
                                           std::string_view artifact_sha256) {
  auto verified = verify_stored(home, delivery_id, artifact_sha256);
  if (!verified) return std::unexpected(verified.error());
  if (!text_is_valid_utf8(verified->patch)) return error("DELIVERY-EXPORT: patch illisible");
  return verified;
}

Result<DeliveryPatchChunk> cut_chunk(std::string_view delivery_id, std::string_view artifact_sha256,
                                     const VerifiedExport& verified, std::uint64_t offset) {
  const std::string& patch = verified.patch;
  const std::uint64_t total = patch.size();
  if (offset > total || (offset > 0 && offset < total && is_continuation(static_cast<unsigned char>(patch[offset])))) {
    return error("DELIVERY-EXPORT: offset UTF-8 invalide");
  }
  std::uint64_t end = std::min<std::uint64_t>(offset + kDeliveryChunkBytes, total);
  while (end < total && is_continuation(static_cast<unsigned char>(patch[end]))) --end;

  DeliveryPatchChunk chunk;
  chunk.delivery_id = std::string(delivery_id);
  chunk.artifact_sha256 = std::string(artifact_sha256);
  chunk.patch_sha256 = verified.manifest.patch_sha256;
  chunk.offset = offset;
  chunk.next_offset = end;
  chunk.total_bytes = total;
  chunk.eof = end == total;
  chunk.text = patch.substr(offset, end - offset);
  return chunk;
}

// What a watch of one folder looks for.
enum class WatchScope {
  Child,            // only the entry named as given
  DeliveryRecords,  // the delivery folder's records that a proof reads
  Everything,
};

bool concerns(WatchScope scope, std::string_view child, std::string_view name) {
  switch (scope) {
    case WatchScope::Child: return name == child;
    case WatchScope::DeliveryRecords:
      return name.empty() || name == "ready" || name == "contract.json" || name == "exports" ||
             name.starts_with("result-") || name.starts_with("accepted-");
    case WatchScope::Everything: return true;
  }
  return true;
}

std::atomic<bool> g_without_inotify{false};
std::atomic<bool> g_without_leases{false};

// The process's one inotify instance, opened at its first use and kept:
// closing an instance waits for a grace period of the kernel, milliseconds
// that every patch read would pay. One the system refused (its instances
// were all taken) is asked for again at the next watch. Each export watch is
// one subscriber that adds its own folders and files; the queue is read for
// all subscribers under one lock.
class Inotify {
 public:
  static Inotify& instance() {
    static Inotify inotify;
    return inotify;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    changed_[id] = false;
    return id;
  }

  bool add(std::uint64_t id, const fs::path& path, std::uint32_t mask, WatchScope scope, std::string child) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    // What happened before this watch belongs to the subscribers before it.
    drain();
    // A folder or file another subscriber watches keeps one watch with both
    // masks.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    interests_[wd].push_back({id, scope, std::move(child)});
    return true;
  }

  // Whether anything the subscriber watches may have changed since it began.
  bool changed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    drain();
    return changed_[id];
  }

  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = interests_.begin(); it != interests_.end();) {
      std::erase_if(it->second, [&](const Interest& i) { return i.id == id; });
      if (!it->second.empty()) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->first);
      it = interests_.erase(it);
    }
    changed_.erase(id);
  }

 private:
  struct Interest {
    std::uint64_t id;
    WatchScope scope;
    std::string child;
  };

  // Reads the whole queue; the caller holds the lock.
  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // The queue cannot be read: nothing is vouched for any more.
        for (auto& [id, changed] : changed_) changed = true;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        note(*event);
      }
    }
  }

  void note(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      for (auto& [id, changed] : changed_) changed = true;
      return;
    }
    const auto it = interests_.find(event.wd);
    if (it == interests_.end()) return;  // a watch already given back
    const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
    const bool gone = event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF);
    for (const auto& interest : it->second) {
      if (gone || concerns(interest.scope, interest.child, name)) changed_[interest.id] = true;
    }
    if (event.mask & IN_IGNORED) interests_.erase(it);  // the kernel dropped the watch
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t last_id_ = 0;
  std::map<int, std::vector<Interest>> interests_;
  std::map<std::uint64_t, bool> changed_;
};

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kContentEvents = kEntryEvents | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// A watch on a file is a watch on its inode: it hears a write by any path,
// a hard link made elsewhere included, which the folder's watch never does.
// It hears every opening too: a write through a shared mapping raises no
// event, but the mapping needs the file opened for writing first.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_OPEN;

// Notice of any change to what the proof of one export reads: every entry of
// the export folder and of its candidate copy, the delivery's own records
// (contract, ready marker, receipts, acceptance), each folder on the way
// down from the root, which a link or another folder could replace, and,
// once the proof named them, each file it read, opened from then on by
// anyone. Looking costs one read of the inotify queue. A write through a
// shared mapping made before the files were watched raises no notice: the
// witness tells whether the files are open for writing then.
class ExportWatch {
 public:
  // None when inotify or one of the watches is unavailable.
  static std::unique_ptr<ExportWatch> start(const fs::path& delivery_folder, std::string_view artifact_sha256);
  ExportWatch(const ExportWatch&) = delete;
  ExportWatch& operator=(const ExportWatch&) = delete;
  ~ExportWatch() { Inotify::instance().unsubscribe(id_); }

  // The files the proof read, by their paths under `folder`.
  bool watch_files(const fs::path& folder, std::span<const std::string> files) {
    return std::all_of(files.begin(), files.end(), [&](const std::string& file) {
      return add(folder / file, kFileEvents, WatchScope::Everything);
    });
  }

  bool changed() { return Inotify::instance().changed(id_); }

 private:
  ExportWatch() : id_(Inotify::instance().subscribe()) {}
  bool add(const fs::path& path, std::uint32_t mask, WatchScope scope, std::string child = {}) {
    return Inotify::instance().add(id_, path, mask, scope, std::move(child));
  }

  std::uint64_t id_;
};

std::unique_ptr<ExportWatch> ExportWatch::start(const fs::path& delivery_folder, std::string_view artifact_sha256) {
  if (g_without_inotify.load()) return nullptr;
  std::error_code ec;
  const fs::path folder = fs::absolute(delivery_folder, ec).lexically_normal();
  if (ec) return nullptr;
  std::unique_ptr<ExportWatch> watch(new ExportWatch());
  // From the root down, each folder watched before the next is looked up:
  // a swap of the next one after that is in the parent's queue.
  fs::path above;
  for (const auto& part : folder) {
    if (!above.empty() && !watch->add(above, kEntryEvents | IN_ONLYDIR, WatchScope::Child, part.string())) {
      return nullptr;
    }
    above /= part;
  }
  const fs::path exports = folder / "exports";
  const fs::path export_dir = exports / std::string(artifact_sha256);
  const fs::path candidate = export_dir / "candidate";
  if (!watch->add(folder, kContentEvents | IN_ONLYDIR, WatchScope::DeliveryRecords) ||
      !watch->add(exports, kEntryEvents | IN_ONLYDIR, WatchScope::Child, std::string(artifact_sha256)) ||
      !watch->add(export_dir, kContentEvents | IN_ONLYDIR, WatchScope::Everything) ||
      !watch->add(candidate, kContentEvents | IN_ONLYDIR, WatchScope::Everything)) {
    return nullptr;
  }
  fs::recursive_directory_iterator it(candidate, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) &&
        !watch->add(it->path(), kContentEvents | IN_ONLYDIR, WatchScope::Everything)) {
      return nullptr;
    }
  }
  if (ec) return nullptr;
  return watch;
}

// `relative` below the folder open in `dir`, its last component not
// followed; none when absent.
std::optional<FileStamp> stamp_at(int dir, const std::string& relative) {
  struct stat st {};
  if (::fstatat(dir, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileStamp::of(st);
}

// The clock the kernel stamps changes with; a finer stamp is never behind it.
std::int64_t change_clock_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return timespec_nanos(now);
}

// Whether every change after `began` gives the entry another change time
// than `changed`: it does once `changed` is behind that clock's reading. A
// file system that rounds its times (to whole milliseconds or coarser) gives
// a change within the same step the same time, so there the entry must be
// older by two seconds.
bool settled(std::int64_t changed, std::int64_t began) {
  constexpr std::int64_t kRoundedTo = 1'000'000;
  constexpr std::int64_t kRoundingMargin = 2'000'000'000;
  return changed % kRoundedTo == 0 ? changed + kRoundingMargin <= began : changed < began;
}

// A page that a shared mapping wrote stays writable in it until the kernel
// writes the page back, and writes through it until then move no time of the
// file. Starting the write-back of every file a proof may read, before it
// reads them, takes that right back: the next write through any mapping
// faults and the kernel stamps the file then, which the stamps looked at
// see when no one can tell whether the files have writers. Nothing to take
// back where there is no write-back (tmpfs): such a page stays writable.
void take_back_mapped_writes(const fs::path& delivery_folder, std::string_view artifact_sha256) {
  const UniqueFd dir(open_no_links(delivery_folder, O_PATH | O_DIRECTORY));
  if (dir.fd < 0) return;  // the proof fails as well
  const auto write_back = [&](const fs::path& relative) {
    const UniqueFd file(open_no_links_at(dir.fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (file.fd >= 0) ::sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE);
  };
  std::error_code ec;
  for (fs::directory_iterator it(delivery_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->symlink_status(ec).type() == fs::file_type::regular && concerns(WatchScope::DeliveryRecords, {}, name)) {
      write_back(name);
    }
  }
  const fs::path export_dir = fs::path("exports") / std::string(artifact_sha256);
  ec.clear();
  for (fs::recursive_directory_iterator it(delivery_folder / export_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::regular) {
      write_back(export_dir / it->path().lexically_relative(delivery_folder / export_dir));
    }
  }
}

// Processes holding a file a proof read open for writing.
enum class Writers { None, Some, Unknown };

// What one proof of an export read, as it stood once the proof was done:
// the delivery folder reached without a link (the same folder), the exports
// folder (no link in its place), the export folder and the folders of its
// copy (the same entries in them) and every file the proof read (the same
// bytes). While it holds, a proof made now would read what that one read.
// Looking costs a system call per entry the proof read, and two more.
class ProofWitness {
 public:
  // Before the proof: the clock, then the delivery folder.
  explicit ProofWitness(const fs::path& delivery_folder) : began_(change_clock_now()), folder_(delivery_folder) {
    UniqueFd dir;
    folder_stamp_ = open_folder(dir);
  }

  // Once, after the proof that gave `proved`. The delivery folder must be
  // the one it went through, and every entry it read must have been changed
  // last before it began: a change within the same tick of the clock could
  // otherwise keep the entry's stamp.
  void proved(const VerifiedExport& proved) {
    UniqueFd dir;
    const auto folder_then = open_folder(dir);
    if (!folder_stamp_ || !folder_then || !folder_then->same_entry(*folder_stamp_)) return;
    auto checks = ExportChecks::from_value(proved.checks);
    if (!checks) return;
    const std::string export_dir = "exports/" + proved.manifest.artifact_sha256;
    const std::string candidate = export_dir + "/candidate";
    std::vector<std::pair<std::string, bool>> read{{"ready", true},    {"contract.json", true},
                                                   {"exports", false}, {export_dir, true},
                                                   {candidate, true}};
    std::set<std::string> copy_folders;
    for (const auto& file : proved.manifest.files) {
      for (auto slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        copy_folders.insert(file.substr(0, slash));
      }
    }
    for (const auto& sub : copy_folders) read.emplace_back(candidate + "/" + sub, true);
    for (const auto& file : proved.manifest.files) read.emplace_back(candidate + "/" + file, true);
    for (const std::string_view name :
         std::array<std::string_view, 4>{"manifest.json", "changes.patch", "checks.json", kDeliveryNotificationFile}) {
      read.emplace_back(export_dir + "/" + std::string(name), true);
    }
    for (auto& name : delivery_export_checks_files(*checks, proved.manifest.artifact_sha256)) {
      read.emplace_back(std::move(name), true);
    }
    bool settled_all = true;
    for (auto& [relative, whole] : read) {
      auto stamp = stamp_at(dir.fd, relative);
      if (stamp && whole) settled_all = settled_all && settled(stamp->changed, began_);
      if (stamp && S_ISREG(stamp->mode)) {
        files_.push_back(relative);
        auto& kept = kept_.emplace_back(open_no_links_at(dir.fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY), *stamp);
        settled_all = settled_all && kept.holds();
      }
      looks_.push_back({std::move(relative), stamp, whole});
    }
    settled_ = settled_all;
  }

  // Whether nothing the proof read has changed since. Each entry is looked
  // at below the delivery folder as a proof reaches it now: another folder
  // there would show other entries.
  bool holds() const {
    if (!settled_) return false;
    const UniqueFd dir(open_no_links(folder_, O_PATH | O_DIRECTORY));
    if (dir.fd < 0) return false;
    return std::all_of(looks_.begin(), looks_.end(), [&](const Look& look) {
      const auto now = stamp_at(dir.fd, look.path);
      if (!now || !look.stamp) return !now && !look.stamp;
      return look.whole ? *now == *look.stamp : now->same_entry(*look.stamp);
    });
  }

  // Whether the files it read still have the stamps they had, each looked
  // at through the descriptor kept since: a system call per file, no walk.
  // Only the content counts here, for a caller that hears of any change of
  // an entry otherwise (inotify).
  bool files_hold() const {
    return settled_ && std::all_of(kept_.begin(), kept_.end(), [](const KeptFile& f) { return f.holds(); });
  }

  // Whether any process holds a file it read open for writing, which a
  // shared mapping does for as long as it lives, the descriptor closed or
  // not: a read lease is refused then. Asked through the descriptors kept,
  // which open nothing more: a watch of the files hears the opening of
  // every writer after it. The lease lives for two system calls; an opening
  // for writing meanwhile waits for its end, and the notice of it comes as
  // SIGURG, which is ignored, instead of SIGIO, which would end the process.
  Writers writers() const {
    if (g_without_leases.load()) return Writers::Unknown;
    Writers found = Writers::None;
    for (const auto& file : kept_) {
      if (file.fd.fd < 0 || ::fcntl(file.fd.fd, F_SETSIG, SIGURG) != 0) return Writers::Unknown;
      if (::fcntl(file.fd.fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(file.fd.fd, F_SETLEASE, F_UNLCK);
      } else if (errno == EAGAIN) {
        found = Writers::Some;
      } else {
        return Writers::Unknown;  // no lease on this file system, or not ours
      }
    }
    return found;
  }

  // The regular files among them, relative to the delivery folder.
  std::span<const std::string> files() const { return files_; }

 private:
  struct Look {
    std::string path;                // relative to the delivery folder
    std::optional<FileStamp> stamp;  // none: absent
    bool whole;                      // content and entries count, not only the entry
  };

  // The delivery folder as a proof reaches it, without a link on the way,
  // left open in `dir`.
  std::optional<FileStamp> open_folder(UniqueFd& dir) const {
    dir.fd = open_no_links(folder_, O_PATH | O_DIRECTORY);
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) return std::nullopt;
    return FileStamp::of(st);
  }

  std::int64_t began_;
  fs::path folder_;
  std::optional<FileStamp> folder_stamp_;
  // A regular file the proof read, kept open with its stamp.
  struct KeptFile {
    KeptFile(int opened, const FileStamp& proved) : fd(opened), stamp(proved) {}
    bool holds() const {
      struct stat st {};
      return fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && FileStamp::of(st) == stamp;
    }
    UniqueFd fd;
    FileStamp stamp;
  };

  std::vector<Look> looks_;
  std::vector<std::string> files_;
  std::deque<KeptFile> kept_;  // a deque: a descriptor is never moved
  bool settled_ = false;
};

}  // namespace export_proof

DeliveryPatchReadersWithoutInotify::DeliveryPatchReadersWithoutInotify() { g_without_inotify.store(true); }
DeliveryPatchReadersWithoutInotify::~DeliveryPatchReadersWithoutInotify() { g_without_inotify.store(false); }
DeliveryPatchReadersWithoutLeases::DeliveryPatchReadersWithoutLeases() { g_without_leases.store(true); }
DeliveryPatchReadersWithoutLeases::~DeliveryPatchReadersWithoutLeases() { g_without_leases.store(false); }

struct DeliveryPatchReader::State {
  fs::path home;
  std::string delivery_id;
  std::string artifact_sha256;
  VerifiedExport proved;
  // What the last proof read; none after a proof that failed.
  std::optional<ProofWitness> witness;
  // Notice of changes to it, when inotify serves: once the witness has held
  // after it watched the files too, the notice vouches for the entries and
  // the stamps of the files read for their content.
  std::unique_ptr<ExportWatch> watch;
  bool confirmed = false;
  // Once the files were watched. A writer's mapping, made before, may
  // change a file unheard: a proof then vouches for no chunk but its own.
  // When nobody can tell, the stamps of the files are looked at.
  Writers writers = Writers::Unknown;

  // The watch and the witness begin before the proof, so a change made while
  // it runs is noticed at the next chunk.
  Result<VerifiedExport> prove() {
    witness.reset();
    watch.reset();
    confirmed = false;
    writers = Writers::Unknown;
    if (!delivery_is_id(delivery_id) || !delivery_is_id(artifact_sha256)) {
      return verify_patch_export(home, delivery_id, artifact_sha256);
    }
    std::error_code ec;
    const fs::path folder = fs::absolute(delivery_root(home) / delivery_id, ec).lexically_normal();
    watch = ExportWatch::start(folder, artifact_sha256);
    ProofWitness looked(folder);
    take_back_mapped_writes(folder, artifact_sha256);
    auto verified = verify_patch_export(home, delivery_id, artifact_sha256);
    if (!verified) {
      watch.reset();
      return verified;
    }
    looked.proved(*verified);
    if (watch && !watch->watch_files(folder, looked.files())) watch.reset();
    writers = looked.writers();
    witness = std::move(looked);
    return verified;
  }

  // Whether nothing the last proof read has changed since.
  bool unchanged() {
    if (!witness || writers == Writers::Some) return false;
    if (!watch) return witness->holds();
    if (watch->changed()) return false;
    if (!confirmed) return confirmed = witness->holds();
    // A write through a shared mapping raises no notice; it moves the times
    // of the file it wrote once it faults (see take_back_mapped_writes).
    return writers == Writers::None || witness->files_hold();
  }
};

DeliveryPatchReader::DeliveryPatchReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeliveryPatchReader::DeliveryPatchReader(DeliveryPatchReader&&) noexcept = default;
DeliveryPatchReader& DeliveryPatchReader::operator=(DeliveryPatchReader&&) noexcept = default;
DeliveryPatchReader::~DeliveryPatchReader() = default;

Result<DeliveryPatchReader> DeliveryPatchReader::open(const fs::path& home, std::string_view delivery_id,
                                                      std::string_view artifact_sha256) {
  auto state = std::make_unique<State>();
  state->home = home;
  state->delivery_id = std::string(delivery_id);
  state->artifact_sha256 = std::string(artifact_sha256);
  auto proved = state->prove();
  if (!proved) return std::unexpected(proved.error());
  state->proved = std::move(*proved);
  return DeliveryPatchReader(std::move(state));
}

const DeliveryExport& DeliveryPatchReader::manifest() const { return state_->proved.manifest; }

Result<DeliveryPatchChunk> DeliveryPatchReader::chunk(std::uint64_t offset) {
  State& s = *state_;
  if (!s.unchanged()) {
    auto again = s.prove();
    if (!again) return std::unexpected(again.error());
    // Proved again, but another patch than the chunks already given; that
    // proof vouches for nothing the reader serves.
    if (again->manifest != s.proved.manifest || again->patch != s.proved.patch) {
      s.witness.reset();
      return error("DELIVERY-EXPORT: artefact conserve modifie");
    }
  }
  return cut_chunk(s.delivery_id, s.artifact_sha256, s.proved, offset);
}

Result<DeliveryPatchChunk> delivery_read_patch_chunk(const fs::path& home, std::string_view delivery_id,
                                                     std::string_view artifact_sha256, std::uint64_t offset) {
  // Cut from the very bytes that were proved, never from a second read that
  // could meet a file swapped in between.
  auto verified = verify_patch_export(home, delivery_id, artifact_sha256);
  if (!verified) return std::unexpected(verified.error());
  return cut_chunk(delivery_id, artifact_sha256, *verified, offset);
}

}  // namespace corvane
