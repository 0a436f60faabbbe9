#include "delivery/contract.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <vector>

#include "delivery/files.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/wsl.hpp"
#include "projects/project.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::size_t kReadyLimit = 64;
constexpr std::size_t kCopyFileLimit = 2'000'000;
constexpr std::size_t kCopyTotalLimit = 8'000'000;
constexpr std::size_t kInputLimit = 64'512;
constexpr std::size_t kMaxAssets = 31;

constexpr std::array<std::string_view, 14> kAssetExtensions{
    "js", "css", "mjs", "png", "jpg", "gif", "svg", "ico", "html", "json", "jpeg", "webp", "woff", "woff2"};

bool is_text_file(std::string_view path) {
  return path.ends_with(".html") || path.ends_with(".css") || path.ends_with(".js") || path.ends_with(".mjs");
}

void append_be64(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

}  // namespace

std::string delivery_copy_project_id(std::string_view delivery_id) {
  return "delivery-" + std::string(delivery_id.substr(0, 24)) + "-corvane";
}

Result<std::vector<std::string>> delivery_file_list(const DeliveryInput& input) {
  if (input.assets.size() > kMaxAssets) return std::unexpected(std::string("DELIVERY-SIZE: 32 fichiers maximum"));
  const auto refused = [] {
    return std::unexpected(
        std::string("DELIVERY-PATH: ressource statique explicite requise, sans doublon ni dependance npm"));
  };
  std::vector<std::string> files{input.entrypoint};
  for (const auto& asset : input.assets) {
    if (auto r = delivery_check_html_path(asset + ".html"); !r) return std::unexpected(r.error());
    const auto slash = asset.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(asset)
                                                             : std::string_view(asset).substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return refused();
    if (std::find(kAssetExtensions.begin(), kAssetExtensions.end(), name.substr(dot + 1)) == kAssetExtensions.end()) {
      return refused();
    }
    const auto folded = ascii_lower(asset);
    for (const auto& known : files) {
      if (ascii_lower(known) == folded) return refused();
    }
    if (name == "package.json") return refused();
    files.push_back(asset);
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<void> delivery_check_input(const DeliveryInput& input) {
  if (auto r = delivery_check_html_path(input.entrypoint); !r) return r;
  if (auto files = delivery_file_list(input); !files) return std::unexpected(files.error());
  if (text_trim_ws_view(input.objective).empty() || input.objective.size() > 4000 ||
      input.objective.find('\0') != std::string::npos) {
    return std::unexpected(std::string("DELIVERY-OBJECTIVE: resultat attendu requis (4000 octets maximum)"));
  }
  if (input.scenarios.empty() || input.scenarios.size() > 3) {
    return std::unexpected(std::string("DELIVERY-CHECKS: un a trois scenarios navigateur requis"));
  }
  for (const auto& scenario : input.scenarios) {
    const Json* schema = json_find(scenario, "schema");
    const Json* steps = json_find(scenario, "steps");
    const bool declared = scenario.is_object() && schema && schema->is_string() &&
                          schema->get_ref<const std::string&>() == "corvane.web-tests.v1" && steps &&
                          steps->is_array() && !steps->empty() && steps->size() <= 48;
    if (!declared) return std::unexpected(std::string("DELIVERY-CHECKS: contrat web declaratif requis"));
  }
  if (input.serialize().size() > kInputLimit) {
    return std::unexpected(std::string("DELIVERY-SIZE: contrat trop volumineux"));
  }
  return {};
}

std::string static_snapshot_sha256(const StaticSnapshot& snapshot) {
  if (snapshot.size() == 1) return sha256_hex(snapshot.begin()->second);
  // The name, then each file's path and content, each after its length; the
  // contents are hashed where they lie, never copied into one text.
  std::vector<std::string> frames(snapshot.size());
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * snapshot.size());
  std::size_t i = 0;
  for (const auto& [path, content] : snapshot) {
    std::string& frame = frames[i++];
    if (pieces.empty()) {
      frame = "corvane.static-snapshot.v1";
      frame.push_back('\0');
    }
    append_be64(frame, path.size());
    frame += path;
    append_be64(frame, content.size());
    pieces.push_back(frame);
    pieces.push_back(content);
  }
  return sha256_hex_of(pieces);
}

namespace {

// The listed files, each read with the bounded reader from `folder`, held
// open in `dir` (-1: by path).
Result<StaticSnapshot> read_snapshot_at(int dir, const std::filesystem::path& folder,
                                        std::span<const std::string> files) {
  StaticSnapshot snapshot;
  std::size_t total = 0;
  for (const auto& path : files) {
    auto bytes = delivery_read_file_at(dir, folder, path, kCopyFileLimit);
    if (!bytes) return std::unexpected(bytes.error());
    total += bytes->size();
    if (total > kCopyTotalLimit) return std::unexpected(std::string("DELIVERY-SIZE: copie limitee a 8 Mo"));
    if (is_text_file(path) && !text_is_valid_utf8(*bytes)) {
      return std::unexpected(std::string("DELIVERY-HTML: UTF-8 requis"));
    }
    snapshot.emplace(path, std::move(*bytes));
  }
  return snapshot;
}

Result<StaticSnapshot> read_snapshot_at(int dir, const std::filesystem::path& folder, const DeliveryInput& input) {
  auto files = delivery_file_list(input);
  if (!files) return std::unexpected(files.error());
  return read_snapshot_at(dir, folder, *files);
}

// The subfolder `name` of the folder held open in `dir`, opened without a
// link; -1 when it cannot be, the caller then going by path.
int open_subfolder(int dir, const char* name) {
  return dir < 0 ? -1 : open_no_links_at(dir, name, O_RDONLY | O_DIRECTORY);
}

}  // namespace

Result<StaticSnapshot> delivery_read_snapshot(const std::filesystem::path& folder, const DeliveryInput& input) {
  return read_snapshot_at(-1, folder, input);
}

namespace {

Result<std::string> source_folder(const ProjectProfile* project) {
  if (!project || !project->configured) {
    return std::unexpected(std::string("DELIVERY-PROJECT: projet configure requis"));
  }
  return project->local_path.starts_with('/') ? wsl_path_to_windows(project->local_path) : project->local_path;
}

}  // namespace

Result<StaticSnapshot> delivery_read_source(const std::filesystem::path& home, const DeliveryInput& input) {
  const auto project = projects_find(home, input.source_project_id);
  auto folder = source_folder(project ? &*project : nullptr);
  if (!folder) return std::unexpected(folder.error());
  return delivery_read_snapshot(*folder, input);
}

const ProjectProfile* DeliverySourceProjects::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  return find_locked(id);
}

const ProjectProfile* DeliverySourceProjects::find_locked(std::string_view id) {
  auto it = found_.find(id);
  if (it == found_.end()) it = found_.emplace(std::string(id), projects_find(home_, id)).first;
  return it->second ? &*it->second : nullptr;
}

const std::optional<std::string>& DeliverySourceProjects::source_sha256(const DeliveryInput& input) {
  static const std::optional<std::string> kNone;
  // Held through the first read of a source: the views waiting on it reuse it.
  std::lock_guard lock(mutex_);
  auto folder = source_folder(find_locked(input.source_project_id));
  if (!folder) return kNone;
  auto files = delivery_file_list(input);
  if (!files) return kNone;
  // A path holds no NUL: the key is unambiguous.
  std::string key = *folder;
  for (const auto& file : *files) {
    key.push_back('\0');
    key += file;
  }
  if (auto it = fingerprints_.find(key); it != fingerprints_.end()) return it->second;
  std::optional<std::string> sha;
  if (auto snapshot = delivery_read_snapshot(*folder, input)) sha = static_snapshot_sha256(*snapshot);
  return fingerprints_.emplace(std::move(key), std::move(sha)).first->second;
}

Result<StaticSnapshot> delivery_read_baseline(const std::filesystem::path& folder, const Contract& contract) {
  return delivery_read_baseline_at(-1, folder, contract);
}

Result<StaticSnapshot> delivery_read_baseline_at(int dir, const std::filesystem::path& folder,
                                                 const Contract& contract) {
  if (!contract.input.assets.empty()) {
    const UniqueFd files(open_subfolder(dir, "baseline-files"));
    return read_snapshot_at(files.fd, folder / "baseline-files", contract.input);
  }
  auto bytes = delivery_read_file_at(dir, folder, "baseline.html", kCopyFileLimit);
  if (!bytes) return std::unexpected(bytes.error());
  StaticSnapshot snapshot;
  snapshot.emplace(contract.input.entrypoint, std::move(*bytes));
  return snapshot;
}

Result<StaticSnapshot> delivery_read_candidate(const std::filesystem::path& folder, const Contract& contract) {
  return delivery_read_candidate_at(-1, folder, contract);
}

Result<StaticSnapshot> delivery_read_candidate_at(int dir, const std::filesystem::path& folder,
                                                  const Contract& contract) {
  const auto candidate = folder / "candidate";
  // Opened without a link, the folder needs no look at its path's prefixes
  // and is walked and read through its descriptor; any failure to open it
  // is judged by path, each with its own text.
  const UniqueFd opened(open_subfolder(dir, "candidate"));
  if (opened.fd < 0) {
    if (auto r = delivery_refuse_symlink(candidate); !r) return std::unexpected(r.error());
  }
  auto files = delivery_file_list(contract.input);
  if (!files) return std::unexpected(files.error());
  auto scoped = opened.fd < 0 ? delivery_scope_check(candidate, candidate, *files, true)
                              : delivery_scope_check_at(opened.fd, *files, true);
  if (!scoped) return std::unexpected(scoped.error());
  return read_snapshot_at(opened.fd, candidate, *files);
}

Result<void> delivery_write_snapshot(const std::filesystem::path& folder, const StaticSnapshot& snapshot) {
  for (const auto& [relative, content] : snapshot) {
    const auto target = folder / relative;
    if (auto r = delivery_refuse_symlink(target); !r) return r;
    if (!target.has_parent_path()) return std::unexpected(std::string("DELIVERY-PATH"));
    if (!ensure_dirs(target.parent_path())) return std::unexpected(std::string("DELIVERY-WRITE"));
    if (auto r = delivery_write_new_file(target, content); !r) return r;
  }
  return {};
}

Result<LoadedContract> delivery_load_contract(const std::filesystem::path& home, std::string_view delivery_id) {
  UniqueFd dir;
  return delivery_load_contract(home, delivery_id, dir);
}

Result<LoadedContract> delivery_load_contract(const std::filesystem::path& home, std::string_view delivery_id,
                                              UniqueFd& dir, int root) {
  auto path = delivery_path_for_id(home, delivery_id);
  if (!path) return std::unexpected(path.error());
  std::filesystem::path folder = std::move(*path);
  // One open that meets no link answers for every prefix of the folder's
  // path; when it fails, the path is judged prefix by prefix.
  dir.fd = root >= 0 ? open_no_links_at(root, folder.filename(), O_RDONLY | O_DIRECTORY)
                    : open_no_links(folder, O_RDONLY | O_DIRECTORY);
  if (dir.fd < 0) {
    if (auto r = delivery_refuse_symlink(folder); !r) return std::unexpected(r.error());
  }
  auto ready = delivery_read_file_at(dir.fd, folder, "ready", kReadyLimit);
  if (!ready) return std::unexpected(ready.error());
  if (*ready != delivery_id) return std::unexpected(std::string("DELIVERY-PREPARE: preparation incomplete"));
  auto bytes = delivery_read_file_at(dir.fd, folder, "contract.json", kDeliveryContractLimit);
  if (!bytes) return std::unexpected(bytes.error());
  auto contract = Contract::deserialize(*bytes);
  if (!contract) return std::unexpected(std::string("DELIVERY-CONTRACT: contrat illisible"));
  auto compact = contract->serialize();
  if (!compact) return std::unexpected(std::string("DELIVERY-CONTRACT: contrat invalide"));
  if (sha256_hex(*compact) != delivery_id || contract->schema != kDeliveryContractSchema) {
    return std::unexpected(std::string("DELIVERY-CONTRACT: contrat modifie"));
  }
  if (auto r = delivery_check_input(contract->input); !r) return std::unexpected(r.error());
  return LoadedContract{std::move(folder), std::move(*contract)};
}

}  // namespace corvane
