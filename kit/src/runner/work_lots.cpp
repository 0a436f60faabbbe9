#include "runner/work_lots.hpp"

namespace corvane {

Json work_assignments_json(std::span<const WorkAssignment> assignments) {
  Json out = Json::array();
  for (const auto& a : assignments) {
    Json j = Json::object();
    j["agent"] = a.agent;
    j["ordinal"] = a.ordinal;
    j["total"] = a.total;
    j["role"] = a.role;
    j["scope"] = a.scope;
    j["deliverable"] = a.deliverable;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace corvane
