/*
 * Turns control categories into readable labels, either for all of them or, as prefixed refusals,
 * for secrets and validation bypasses alone; both keep the input order and repeat a label when its
 * category is repeated.
 */
#include "pilot/gates/screening.hpp"

namespace corvane {

std::vector<std::string> pilot_objective_refusals(const std::vector<ControlCategory>& categories) {
  std::vector<std::string> refusals;
  for (const auto category : categories) {
    if (category == ControlCategory::SecretToken ||
        category == ControlCategory::HumanValidationBypass) {
      refusals.push_back("diagnostic du gate : " + std::string(control_category_label(category)));
    }
  }
  return refusals;
}

std::vector<std::string> risk_category_labels(const std::vector<ControlCategory>& categories) {
  std::vector<std::string> labels;
  labels.reserve(categories.size());
  for (const auto category : categories) labels.emplace_back(control_category_label(category));
  return labels;
}

}  // namespace corvane
