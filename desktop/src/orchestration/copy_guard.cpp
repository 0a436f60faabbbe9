/*
 * Lets work start in a folder that no delivery holds; inside one, passes only a mission whose id
 * and hash both match, while an empty delivery id is refused for everyone.
 */
#include "orchestration/copy_guard.hpp"

#include "delivery/mission.hpp"

namespace corvane {

Result<void> orch_check_delivery_copy(const std::filesystem::path& home, const std::filesystem::path& folder,
                                      const std::optional<WorkMission>& mission) {
  const auto delivery = delivery_holding_folder(home, folder);
  if (!delivery) return {};
  if (mission && !delivery->empty() &&
      delivery_mission_is_request(home, *delivery, mission->request_id, mission->request_sha256))
    return {};
  return std::unexpected(std::string(kDeliveryCopyRefused));
}

}  // namespace corvane
