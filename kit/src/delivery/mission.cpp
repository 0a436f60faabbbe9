#include "delivery/mission.hpp"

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
  if (!request || request->project_id != delivery_copy_project_id(delivery_id)) return std::nullopt;
  const Json* sha = json_find(*value, "request_sha256");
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
  mission["execution_id"] = nullptr;
  mission["execution_status"] = nullptr;
  if (auto execution = operator_execution_find_for_request(home, request->request_id)) {
    mission["execution_id"] = execution->execution_id;
    mission["execution_status"] = execution->status;
  } else if (request->consultation_id) {
    // Without an execution, the journey bound to exactly this request shows
    // the progress.
    auto journey = journey_load(home, *request->consultation_id);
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

}  // namespace corvane
