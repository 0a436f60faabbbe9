#include "delivery/create.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/git.hpp"
#include "delivery/view.hpp"
#include "diagnostics/journal.hpp"
#include "pilot/gate/gate_command.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// What creation writes into a delivery folder before its `ready` marker; a
// marker is among them only when it is cut short (see finished).
bool written_by_creation(std::string_view name) {
  return name == ".delivery.lease" || name == "contract.json" || name == "candidate" || name == "baseline-files" ||
         name == "baseline.html" || name == "ready" || name.ends_with(".tmp");
}

// `ready` holds the whole id once creation finished. An earlier creator
// killed inside its in-place write left it empty or a beginning of the id:
// that creation never finished. Anything else, unreadable included, is left
// alone as finished.
bool finished(const fs::path& folder, std::string_view id) {
  struct stat st {};
  const fs::path marker = folder / "ready";
  if (::lstat(marker.c_str(), &st) != 0) return errno != ENOENT;
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) >= id.size()) return true;
  auto bytes = delivery_read_file_limited(marker, id.size());
  return !bytes || bytes->size() >= id.size() || !id.starts_with(*bytes);
}

// Removes one delivery whose creation was cut short; false when it is not
// one (or no longer one) or cannot go.
bool remove_half_made(const fs::path& home, const std::string& id, const fs::path& folder) {
  struct stat st {};
  // Looked at before the lease is taken: taking it touches the folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !changed_longer_ago_than(st, std::chrono::seconds(kLeaseStaleSecs))) {
    return false;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!written_by_creation(it->path().filename().string())) return false;
  }
  if (ec) return false;
  // A creation still running holds the lease; a killed one's is stale and broken here.
  auto lease = lease_lock_try_acquire(folder, "delivery");
  if (!lease || finished(folder, id)) return false;
  const fs::path candidate = folder / "candidate";
  const bool project_removed = project_remove_registered(home, delivery_copy_project_id(id), candidate.string());
  if (!remove_tree(folder)) return false;
  (void)diag_append_event(
      home, diag_event_new("delivery", "info", "delivery_half_made_removed",
                           fmt::format("Livraison inachevée (création interrompue) supprimée{} : {}",
                                       project_removed ? " avec sa copie projet" : "", id)));
  return true;
}

}  // namespace

std::size_t delivery_sweep_leftovers(const fs::path& home) {
  const fs::path root = delivery_root(home);
  if (!delivery_refuse_symlink(root)) return 0;
  std::vector<std::string> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (delivery_is_id(name) && it->symlink_status(kind_ec).type() == fs::file_type::directory) ids.push_back(name);
  }
  std::size_t removed = 0;
  for (const auto& id : ids) {
    const fs::path folder = root / id;
    if (finished(folder, id)) {
      removed += diag_sweep_stale_temps(home, folder, kDeliveryTempPrefixes);
    } else if (remove_half_made(home, id, folder)) {
      ++removed;
    }
  }
  return removed;
}

Result<DeliveryView> delivery_create(const std::filesystem::path& home, const DeliveryInput& input) {
  if (auto r = delivery_check_input(input); !r) return std::unexpected(r.error());
  auto source = delivery_read_source(home, input);
  if (!source) return std::unexpected(source.error());
  Contract contract;
  contract.nonce = unique_timestamp_nanos();
  contract.input = input;
  contract.baseline_sha256 = static_snapshot_sha256(*source);
  auto compact = contract.serialize();
  if (!compact) return std::unexpected(std::string("DELIVERY-JSON"));
  // The stored form is indented: a compact input near its limit can make a
  // contract.json that would never be read back. Refuse it before any folder.
  if (contract.pretty().size() > kDeliveryContractLimit) {
    return std::unexpected(std::string("DELIVERY-SIZE: contrat trop volumineux"));
  }
  const std::string id = sha256_hex(*compact);
  auto folder = delivery_dir_for_id(home, id);
  if (!folder) return std::unexpected(folder.error());
  if (!ensure_dirs(*folder)) return std::unexpected(std::string("DELIVERY-WRITE: dossier indisponible"));
  {  // the lease is held to the end, the view included
    auto lease = lease_lock_acquire(*folder, "delivery");
    if (!lease) return std::unexpected(lease.error());
    const auto candidate = *folder / "candidate";
    if (auto r = delivery_write_snapshot(candidate, *source); !r) return std::unexpected(r.error());
    if (!input.assets.empty()) {
      if (auto r = delivery_write_snapshot(*folder / "baseline-files", *source); !r) return std::unexpected(r.error());
    } else if (auto r = delivery_write_new_file(*folder / "baseline.html", source->at(input.entrypoint)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = delivery_write_json_new(*folder / "contract.json", contract); !r) return std::unexpected(r.error());
    if (auto r = delivery_git_baseline(candidate, *source); !r) return std::unexpected(r.error());
    auto files = delivery_file_list(input);
    if (!files) return std::unexpected(files.error());
    ProjectProfile profile;
    profile.id = delivery_copy_project_id(id);
    profile.name = "Livraison " + id.substr(0, 8);
    profile.kind = "site";
    profile.local_path = candidate.string();
    profile.allowed_paths = std::move(*files);
    profile.gates = {std::string(kDeliveryGatePrefix) + id};
    profile.notes = "Copie HTML privee. Aucun deploiement. Controle externe avant/apres obligatoire.";
    if (auto r = project_save(home, std::move(profile)); !r) return std::unexpected(r.error());
    // Published whole or not at all: a marker cut short by a kill would keep
    // a delivery that no reader loads and the sweep takes for finished.
    if (auto r = delivery_publish_text(*folder / "ready", id); !r) return std::unexpected(r.error());
    return delivery_load_view(home, id);
  }
}

}  // namespace corvane
