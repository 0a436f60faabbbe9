#pragma once
// The patch export of a checked delivery copy: a Git patch against the
// baseline, proved by replaying it, published once as exports/<sha>/ with the
// verified candidate, its receipts and the ready notification.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/contract.hpp"
#include "delivery/records.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::size_t kDeliveryPatchLimit = 32'000'000;
inline constexpr std::size_t kDeliveryChunkBytes = 16'384;

// Everything one export attempt builds from.
struct DeliveryExportContext {
  std::filesystem::path staging;
  StaticSnapshot baseline;
  StaticSnapshot candidate;
  Contract contract;
  std::string expected_sha256;
  std::string delivery_id;
  std::string status;
  std::optional<Receipt> baseline_receipt;
  std::optional<Receipt> candidate_receipt;
  std::optional<LocalReview> local_review;
  std::filesystem::path delivery_folder;
  std::filesystem::path home;
  std::filesystem::path final_dir;
};

// Exports the copy the page showed as `expected_sha256`; an existing export
// of that digest is only verified again and its manifest returned. An empty
// folder in its place, left by a publication cut short, is taken over, and
// the staging folders of exports killed longer ago than the lease stale time
// are removed.
Result<DeliveryExport> delivery_export_verified(const std::filesystem::path& home, std::string_view delivery_id,
                                                std::string_view expected_sha256);
// Builds and publishes one export in its staging folder.
Result<DeliveryExport> delivery_build_export(const DeliveryExportContext& context);

// Proves a published export from what is stored and returns its manifest.
Result<DeliveryExport> delivery_verify_stored_export(const std::filesystem::path& home,
                                                     std::string_view delivery_id,
                                                     std::string_view artifact_sha256);

struct DeliveryPatchChunk {
  std::string delivery_id;
  std::string artifact_sha256;
  std::string patch_sha256;
  std::uint64_t offset = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t total_bytes = 0;
  bool eof = false;
  std::string text;
  // "corvane.delivery-patch-chunk.v1", keys sorted; the second form moves
  // the text into the value.
  Json to_value() const&;
  Json to_value() &&;
};

// At most 16,384 bytes of a verified export's patch from `offset`, cut on a
// UTF-8 character boundary. Proves the whole export for this one chunk.
Result<DeliveryPatchChunk> delivery_read_patch_chunk(const std::filesystem::path& home, std::string_view delivery_id,
                                                     std::string_view artifact_sha256, std::uint64_t offset);

// While one lives, the patch readers of this process do without inotify, as
// when the system has no instance or watch left to give; for tests and
// benchmarks.
class DeliveryPatchReadersWithoutInotify {
 public:
  DeliveryPatchReadersWithoutInotify();
  ~DeliveryPatchReadersWithoutInotify();
  DeliveryPatchReadersWithoutInotify(const DeliveryPatchReadersWithoutInotify&) = delete;
  DeliveryPatchReadersWithoutInotify& operator=(const DeliveryPatchReadersWithoutInotify&) = delete;
};

// While one lives, the patch readers of this process cannot tell whether a
// process holds the files of an export open for writing, as on a file
// system without leases; for tests.
class DeliveryPatchReadersWithoutLeases {
 public:
  DeliveryPatchReadersWithoutLeases();
  ~DeliveryPatchReadersWithoutLeases();
  DeliveryPatchReadersWithoutLeases(const DeliveryPatchReadersWithoutLeases&) = delete;
  DeliveryPatchReadersWithoutLeases& operator=(const DeliveryPatchReadersWithoutLeases&) = delete;
};

// The chunks of one export's patch for one reader: the export is proved once
// when the reader opens and every chunk is cut from the bytes proved. Before
// each chunk the reader makes sure nothing the proof read has changed since,
// by whatever path (a hard link included): through inotify when the system
// gives it, which also hears every opening of the files the proof read,
// else by looking at each file and folder the proof read (device, inode,
// size and times). A write through a shared mapping raises no notice: while
// a process held one of those files open for writing when the proof ended,
// every chunk proves the export again. After a change it proves the export
// again, and refuses an export that no longer verifies or whose manifest or
// patch is not the one it holds.
class DeliveryPatchReader {
 public:
  static Result<DeliveryPatchReader> open(const std::filesystem::path& home, std::string_view delivery_id,
                                          std::string_view artifact_sha256);
  DeliveryPatchReader(DeliveryPatchReader&&) noexcept;
  DeliveryPatchReader& operator=(DeliveryPatchReader&&) noexcept;
  ~DeliveryPatchReader();

  const DeliveryExport& manifest() const;
  // As delivery_read_patch_chunk.
  Result<DeliveryPatchChunk> chunk(std::uint64_t offset);

 private:
  struct State;
  explicit DeliveryPatchReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane
