#include "delivery/create.hpp"

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/git.hpp"
#include "delivery/view.hpp"
#include "pilot/gate/gate_command.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "projects/project.hpp"

namespace corvane {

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
    if (auto r = delivery_write_new_file(*folder / "ready", id); !r) return std::unexpected(r.error());
    return delivery_load_view(home, id);
  }
}

}  // namespace corvane
