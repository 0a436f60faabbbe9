#pragma once
// Opening a delivery: the input checks, its file list, static snapshots of a
// copy and the contract load ladder every operation on a delivery starts with.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "projects/project.hpp"

namespace corvane {

// "delivery-" + the first 24 characters of the id + "-corvane".
std::string delivery_copy_project_id(std::string_view delivery_id);

// The entrypoint and the assets, each once, in ascending byte order.
Result<std::vector<std::string>> delivery_file_list(const DeliveryInput& input);

// The first rule the input breaks, as its French text.
Result<void> delivery_check_input(const DeliveryInput& input);

// Relative path to content, in ascending byte order of the paths.
using StaticSnapshot = std::map<std::string, std::string>;

std::string static_snapshot_sha256(const StaticSnapshot& snapshot);

// The listed files of `folder`, each read with the bounded reader.
Result<StaticSnapshot> delivery_read_snapshot(const std::filesystem::path& folder, const DeliveryInput& input);

// The source project's listed files: the project must be registered and
// configured.
Result<StaticSnapshot> delivery_read_source(const std::filesystem::path& home, const DeliveryInput& input);

// The registered projects as one pass over many deliveries sees them: each
// project is looked up once, and the fingerprint of a source project's files
// is read once per folder and file list, as no delivery can see it differ.
class DeliverySourceProjects {
 public:
  explicit DeliverySourceProjects(std::filesystem::path home) : home_(std::move(home)) {}
  // Both may be called from several threads at once.
  // As projects_find, at the first look for `id`.
  const ProjectProfile* find(std::string_view id);
  // static_snapshot_sha256 of delivery_read_source; none when that fails.
  const std::optional<std::string>& source_sha256(const DeliveryInput& input);

 private:
  const ProjectProfile* find_locked(std::string_view id);

  std::filesystem::path home_;
  std::mutex mutex_;
  std::map<std::string, std::optional<ProjectProfile>, std::less<>> found_;
  std::map<std::string, std::optional<std::string>, std::less<>> fingerprints_;
};

// baseline-files/ when the input lists assets, else baseline.html alone under
// the entrypoint's path.
Result<StaticSnapshot> delivery_read_baseline(const std::filesystem::path& folder, const Contract& contract);
// candidate/ after its scope check, its top-level .git allowed.
Result<StaticSnapshot> delivery_read_candidate(const std::filesystem::path& folder, const Contract& contract);
// Both through `dir`, which holds the delivery folder open, opened without a
// link (-1: by path).
Result<StaticSnapshot> delivery_read_baseline_at(int dir, const std::filesystem::path& folder,
                                                 const Contract& contract);
Result<StaticSnapshot> delivery_read_candidate_at(int dir, const std::filesystem::path& folder,
                                                  const Contract& contract);
// Each file created write-once under `folder`, its parent folders made.
Result<void> delivery_write_snapshot(const std::filesystem::path& folder, const StaticSnapshot& snapshot);

// The hand-off files a build writes at the top of its project folder
// ("CORVANE-SPEC-<n>.md", "CORVANE-IMPLEMENTED-<n>.md", "CORVANE-REVIEW-<n>.md",
// "CORVANE-VALIDATED-<n>.md").
bool delivery_is_handoff_name(std::string_view name);

// Proves that `folder` (inside the copy `root`) holds only the listed files
// and the folders on their way, no link, at most 101 entries per folder. In
// the working copy (`allow_git`) a top-level .git folder and the build's
// hand-off files at the top level are skipped: neither is ever read as the
// copy's content. Reads no content.
Result<void> delivery_scope_check(const std::filesystem::path& root, const std::filesystem::path& folder,
                                  std::span<const std::string> files, bool allow_git);
// The same for the whole copy held open in `root`.
Result<void> delivery_scope_check_at(int root, std::span<const std::string> files, bool allow_git);

inline constexpr std::size_t kDeliveryContractLimit = 65'536;

struct LoadedContract {
  std::filesystem::path folder;
  Contract contract;
};

// The id, the `ready` marker, contract.json, its identity and its input, in
// that order; the first failure ends the load.
Result<LoadedContract> delivery_load_contract(const std::filesystem::path& home, std::string_view delivery_id);
// The same, the delivery folder left open in `dir` for the reads that follow
// (-1 when it could not be opened without a link: the load went by path). A
// pass over many deliveries gives the deliveries folder it holds open, opened
// without a link, in `root`.
Result<LoadedContract> delivery_load_contract(const std::filesystem::path& home, std::string_view delivery_id,
                                              UniqueFd& dir, int root = -1);

}  // namespace corvane
