/*
 * Links a delivery to the operator request working on it, and tells which delivery a folder
 * belongs to. The mission file supplies only a request id and a hash; the details come from the
 * stored request once both agree, and progress comes from its execution or, failing that, its
 * journey. Anything missing or inconsistent reads as no mission at all, without an error text.
 */
#include "delivery/mission.hpp"

#include <algorithm>
#include <iterator>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "journey/queries.hpp"
#include "operator/request.hpp"
#include "operator_execution/store.hpp"

namespace corvane {

std::optional<Json> delivery_load_mission(const std::filesystem::path& home, const DeliveryListing& listing,
                                          std::string_view delivery_id) {
  const auto file = delivery_latest_mission_file(listing);
  if (!file) return std::nullopt;
  auto bytes = delivery_read_file_limited(*file, 2'048);
  if (!bytes) return std::nullopt;
  auto value = json_parse_strict(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* request_id = json_find(*value, "request_id");
  if (!request_id || !request_id->is_string()) return std::nullopt;
  auto request = operator_request_load(home, request_id->get_ref<const std::string&>());
  // The request must belong to this delivery's own copy project, so a mission file naming another
  // project's request is ignored.
  if (!request || request->project_id != delivery_copy_project_id(delivery_id)) return std::nullopt;
  const Json* sha = json_find(*value, "request_sha256");
  // The hash ties the mission to one exact content: a request that no longer has it is not shown.
  if (!sha || !sha->is_string() || sha->get_ref<const std::string&>() != request->request_sha256) {
    return std::nullopt;
  }
  Json mission = Json::object();
  mission["request_id"] = request->request_id;
  mission["request_sha256"] = request->request_sha256;
  mission["status"] = request->status;
  mission["expires_at"] = request->expires_at;
  mission["task"] = request->task;
  mission["agents"] = request->selected_agents;
  // Both members start as null so that they are present even when nothing has run yet.
  mission["execution_id"] = nullptr;
  mission["execution_status"] = nullptr;
  if (auto execution = operator_execution_find_for_request(home, request->request_id)) {
    mission["execution_id"] = execution->execution_id;
    mission["execution_status"] = execution->status;
  } else if (request->consultation_id) {
    // Without an execution, the journey bound to exactly this request shows
    // the progress.
    auto journey = journey_load(home, *request->consultation_id);
    // If one of these three does not match, the status stays null rather than showing another
    // request's progress.
    if (journey && journey->operator_request_id == request->request_id &&
        journey->operator_request_sha256 == request->request_sha256 && journey->project_id == request->project_id) {
      mission["execution_status"] = journey->status;
    }
  }
  return json_sorted_keys(mission);
}

std::optional<Json> delivery_load_mission(const std::filesystem::path& home, const std::filesystem::path& folder,
                                          std::string_view delivery_id) {
  auto listing = delivery_list_folder(folder);
  if (!listing) return std::nullopt;
  return delivery_load_mission(home, *listing, delivery_id);
}

// There are three answers. With the root at /h/deliveries, the folder /h gives nullopt, being
// outside; /h/deliveries/tmp gives an empty string, being inside but in no delivery; and
// /h/deliveries/<id>/candidate gives the id. A path that cannot be resolved also counts as
// outside.
std::optional<std::string> delivery_holding_folder(const std::filesystem::path& home,
                                                   const std::filesystem::path& folder) {
  std::error_code ec;
  // The weak form accepts paths whose last parts do not exist yet, so a folder can be placed
  // before it is created.
  const auto root = std::filesystem::weakly_canonical(delivery_root(home), ec);
  if (ec) return std::nullopt;
  const auto place = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Comparing whole components keeps a neighbour such as `deliveries2` from passing as part of
  // `deliveries`, which a text prefix would allow.
  auto [in_root, in_place] = std::mismatch(root.begin(), root.end(), place.begin(), place.end());
  // A trailing separator reads as one empty last component.
  if (in_root != root.end() && !(std::next(in_root) == root.end() && in_root->empty())) return std::nullopt;
  while (in_place != place.end() && in_place->empty()) ++in_place;
  if (in_place == place.end()) return std::string();
  const std::string id = in_place->string();
  return delivery_is_id(id) ? id : std::string();
}

bool delivery_mission_is_request(const std::filesystem::path& home, std::string_view delivery_id,
                                 std::string_view request_id, std::string_view request_sha256) {
  // The id is checked before it becomes part of a path, since a text such as `..` would lead out
  // of the root.
  if (!delivery_is_id(delivery_id) || request_id.empty()) return false;
  const auto mission = delivery_load_mission(home, delivery_root(home) / std::string(delivery_id), delivery_id);
  if (!mission) return false;
  const Json* id = json_find(*mission, "request_id");
  const Json* sha = json_find(*mission, "request_sha256");
  // The id alone is not enough: the hash must match too, so the same request with other content is
  // a different one.
  return id && sha && id->is_string() && sha->is_string() && id->get_ref<const std::string&>() == request_id &&
         sha->get_ref<const std::string&>() == request_sha256;
}

}  // namespace corvane
