#pragma once
// Folder scans of a delivery: one pass over a listing, keeping only the best
// entry so far; on equal keys the entry met later wins. Plus the renderings
// of a mission's per-client eligibility rows. Nothing here fails or writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records.hpp"
#include "operator/eligibility.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// One folder's entries in the order the system returns them.
struct DeliveryListingEntry {
  bool readable = true;  // false: the entry could not be read, only counted as met
  std::string name;      // raw bytes
};
struct DeliveryListing {
  std::filesystem::path folder;
  std::vector<DeliveryListingEntry> entries;
};

// The listing of `folder` ("." and ".." left out); the system's error text
// when it cannot be opened.
Result<DeliveryListing> delivery_list_folder(const std::filesystem::path& folder);
// The same through `dir`, which holds `folder` open and has not been read
// yet (-1: by path).
Result<DeliveryListing> delivery_list_folder_at(int dir, const std::filesystem::path& folder);
// Hands each entry of the open folder `dir` ("." and ".." left out) and its
// d_type to `visit` until it answers false; false when the reading failed.
bool delivery_visit_entries(int dir, const std::function<bool(std::string_view, unsigned char)>& visit);

// Paths of the entries named <prefix>...".json", in listing order.
std::vector<std::filesystem::path> delivery_json_files_with_prefix(const DeliveryListing& listing,
                                                                   std::string_view prefix);

struct DeliveryCheckJobFile {
  std::uint64_t number = 0;
  std::filesystem::path path;
};
// The check-queued-<n>.json with the greatest n ("+" and leading zeros
// allowed, at most 2^64-1).
std::optional<DeliveryCheckJobFile> delivery_latest_check_job(const DeliveryListing& listing);

// The mission-*.json whose name sorts greatest byte-wise.
std::optional<std::filesystem::path> delivery_latest_mission_file(const DeliveryListing& listing);

// Among the present receipts whose status is exactly "running", the one with
// the greatest started_at; the candidate on a tie.
const Receipt* delivery_latest_running_receipt(const std::optional<Receipt>& baseline,
                                               const std::optional<Receipt>& candidate);

// The views of the deliveries of a deliveries folder listing, in listing
// order: at most the first 500 readable entries are looked at; an entry whose
// view cannot be loaded is left out. `load_view` is called from several
// threads at once.
using DeliveryViewLoader = std::function<Result<DeliveryView>(std::string_view delivery_id)>;
std::vector<DeliveryView> delivery_collect_views(const DeliveryListing& listing, const DeliveryViewLoader& load_view);

// "<id>: <state>" per row.
std::vector<std::string> delivery_eligibility_summary(std::span<const OperatorAgentEligibility> rows);
// One advice object per row, keys sorted.
std::vector<Json> delivery_worker_advice(std::span<const OperatorAgentEligibility> rows);

Json optional_text_value(const std::optional<std::string>& text);

// The checks' details joined by " ; ", empty ones included.
std::string delivery_join_check_details(std::span<const Check> checks);

}  // namespace corvane
