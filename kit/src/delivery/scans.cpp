#include "delivery/scans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "delivery/status.hpp"
#include "platform/files.hpp"
#include "platform/parallel.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::size_t kCollectLimit = 500;
// The views that make another loading thread worth it.
constexpr std::size_t kViewsPerWorker = 32;

}  // namespace

bool delivery_visit_entries(int dir, const std::function<bool(std::string_view, unsigned char)>& visit) {
  alignas(dirent64) char buffer[32'768];
  while (true) {
    const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (!visit(name, entry->d_type)) return true;
    }
  }
}

Result<DeliveryListing> delivery_list_folder(const std::filesystem::path& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(IoError::last().display());
  return delivery_list_folder_at(dir.fd, folder);
}

Result<DeliveryListing> delivery_list_folder_at(int dir, const std::filesystem::path& folder) {
  if (dir < 0) return delivery_list_folder(folder);
  DeliveryListing listing{folder, {}};
  const bool complete = delivery_visit_entries(dir, [&](std::string_view name, unsigned char) {
    listing.entries.push_back({true, std::string(name)});
    return true;
  });
  // A failure in the middle: the rest of the folder counts as unreadable.
  if (!complete) listing.entries.push_back({false, {}});
  return listing;
}

std::vector<std::filesystem::path> delivery_json_files_with_prefix(const DeliveryListing& listing,
                                                                   std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : listing.entries) {
    if (!entry.readable || !entry.name.starts_with(prefix) || !entry.name.ends_with(".json")) continue;
    if (!text_is_valid_utf8(entry.name)) continue;
    out.push_back(listing.folder / entry.name);
  }
  return out;
}

std::optional<DeliveryCheckJobFile> delivery_latest_check_job(const DeliveryListing& listing) {
  constexpr std::string_view kPrefix = "check-queued-";
  constexpr std::string_view kSuffix = ".json";
  const DeliveryListingEntry* best = nullptr;
  std::uint64_t best_number = 0;
  for (const auto& entry : listing.entries) {
    const std::string_view name = entry.name;
    if (!entry.readable || name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    // A valid number is ASCII, so the name is UTF-8 exactly when it parses.
    const auto number = text_parse_u64(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    if (!number) continue;
    if (!best || *number >= best_number) {
      best = &entry;
      best_number = *number;
    }
  }
  if (!best) return std::nullopt;
  return DeliveryCheckJobFile{best_number, listing.folder / best->name};
}

std::optional<std::filesystem::path> delivery_latest_mission_file(const DeliveryListing& listing) {
  const DeliveryListingEntry* best = nullptr;
  for (const auto& entry : listing.entries) {
    const std::string_view name = entry.name;
    if (!entry.readable || name.size() < 8 || !name.starts_with("mission-") || !name.ends_with(".json")) continue;
    if (!text_is_valid_utf8(name)) continue;
    // std::string compares as unsigned bytes.
    if (!best || entry.name >= best->name) best = &entry;
  }
  if (!best) return std::nullopt;
  return listing.folder / best->name;
}

const Receipt* delivery_latest_running_receipt(const std::optional<Receipt>& baseline,
                                               const std::optional<Receipt>& candidate) {
  const Receipt* best = nullptr;
  for (const auto* receipt : {baseline ? &*baseline : nullptr, candidate ? &*candidate : nullptr}) {
    if (!receipt || receipt->status != delivery_status::kRunning) continue;
    if (!best || receipt->started_at >= best->started_at) best = receipt;
  }
  return best;
}

std::vector<DeliveryView> delivery_collect_views(const DeliveryListing& listing, const DeliveryViewLoader& load_view) {
  std::vector<std::string_view> ids;
  std::size_t counted = 0;
  for (const auto& entry : listing.entries) {
    if (!entry.readable) continue;
    if (++counted > kCollectLimit) break;
    if (!text_is_valid_utf8(entry.name)) continue;
    ids.push_back(entry.name);
  }
  // Each view reads its own folder: a few at once, then kept in listing order.
  std::vector<std::optional<DeliveryView>> loaded(ids.size());
  parallel_for_each(ids.size(), parallel_workers(ids.size(), kViewsPerWorker), [&](std::size_t i) {
    if (auto view = load_view(ids[i])) loaded[i] = std::move(*view);
  });
  std::vector<DeliveryView> views;
  views.reserve(loaded.size());
  for (auto& view : loaded) {
    if (view) views.push_back(std::move(*view));
  }
  return views;
}

std::vector<std::string> delivery_eligibility_summary(std::span<const OperatorAgentEligibility> rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.id + ": " + row.state);
  return out;
}

namespace {

std::string_view advice_for(const OperatorAgentEligibility& row) {
  if (row.state == "user_draft") return "Conserver ou terminer le brouillon humain dans le client avant la mission.";
  if (row.state == "auth_dialog" || row.state == "authentication") return "Se connecter dans le client, puis rafraichir.";
  if (row.state == "trust_dialog") return "Confirmer la confiance de cette copie dans le client, puis rafraichir.";
  if (row.state == "quota_dialog") {
    return "Traiter le dialogue de quota du fournisseur ; aucun forfait modifie automatiquement.";
  }
  if (row.state == "approval_dialog") return "Traiter la demande d'approbation deja affichee dans le client.";
  if (row.consultation_ready && row.write_ready && row.managed_worker && row.project_bound) {
    return "Client pret ; verifier les autres prerequis de l'equipe.";
  }
  return "Verifier le client dedie et son rattachement a cette copie, puis rafraichir.";
}

using Row = OperatorAgentEligibility;
constexpr RecordField kAdviceFields[] = {
    record_field<&Row::id>("agent"),
    CORVANE_RECORD_FIELDS(Row, state, consultation_ready, write_ready, managed_worker, project_bound)};
constexpr RecordTable<Row> kAdvice{
    {.fields = kAdviceFields, .name = "OperatorAgentEligibility", .partial = true}};

}  // namespace

std::vector<Json> delivery_worker_advice(std::span<const OperatorAgentEligibility> rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Json advice = record_to_json(kAdvice, row);
    advice["next_action"] = advice_for(row);
    advice["injection_performed"] = false;
    out.push_back(json_sorted_keys(advice));
  }
  return out;
}

Json optional_text_value(const std::optional<std::string>& text) { return json_optional(text); }

std::string delivery_join_check_details(std::span<const Check> checks) {
  std::string out;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i > 0) out += " ; ";
    out += checks[i].detail;
  }
  return out;
}

}  // namespace corvane
