#pragma once
// A managed worker session per cloud client of a delivery, running in the
// delivery's candidate copy.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

struct DeliveryWorkerReport {
  std::string agent;  // as the caller gave it
  std::string state;
  bool consultation_ready = false;
  bool write_ready = false;
  bool managed_worker = false;
  bool injection_performed = false;  // never types into the client
  // Keys in ascending order.
  Json to_value() const;
};

// "corvane-<agent>-worker-delivery-<first 24 of the id>-corvane".
std::string delivery_worker_session_name(std::string_view agent, std::string_view delivery_id);

// Opens (or finds) the agent's worker session in candidate/, proves it sits
// there and reports what its screen shows.
Result<DeliveryWorkerReport> delivery_open_worker(const std::filesystem::path& home, std::string_view delivery_id,
                                                  std::string_view agent);

}  // namespace corvane
