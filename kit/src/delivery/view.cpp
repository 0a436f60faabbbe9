#include "delivery/view.hpp"

#include "delivery/files.hpp"
#include "delivery/status.hpp"

namespace corvane {

std::string delivery_view_task(std::string_view objective, std::string_view delivery_id,
                               std::span<const std::string> files) {
  std::string task(objective);
  task += "\n\nLivraison ";
  task += delivery_id;
  task += ". Corrige uniquement ces fichiers dans cette copie : ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) task += ", ";
    task += files[i];
  }
  task +=
      ". Les gates externes sont les criteres de reception : ne les modifie pas. Conserve les fonctions existantes. "
      "Aucun deploiement ni modification du projet original.";
  return task;
}

std::vector<std::string> delivery_view_remaining(std::string_view status) {
  std::vector<std::string> out;
  if (status != delivery_status::kAccepted) out.emplace_back("Acceptation locale du rendu et de la pertinence");
  out.emplace_back("Integration au projet original et publication non effectuees");
  out.emplace_back("Recette statique sur fichiers selectionnes ; pas de backend ni de dependances a installer");
  return out;
}

std::optional<LocalReview> delivery_view_review(const std::filesystem::path& folder, std::string_view delivery_id,
                                                const std::optional<std::string>& current_sha256) {
  if (!current_sha256) return std::nullopt;
  auto bytes = delivery_read_file_limited(folder / delivery_review_name(*current_sha256), 2'048);
  if (!bytes) return std::nullopt;
  auto review = LocalReview::deserialize(*bytes);
  if (!review || review->delivery_id != delivery_id || review->artifact_sha256 != *current_sha256) {
    return std::nullopt;
  }
  return std::move(*review);
}

std::string delivery_view_text(const DeliveryView& view) { return json_compact(view.to_json()); }

std::string delivery_views_text(std::span<const DeliveryView> views) {
  Json list = Json::array();
  for (const auto& view : views) list.push_back(view.to_json());
  return json_compact(list);
}

}  // namespace corvane
