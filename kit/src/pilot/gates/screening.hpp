#pragma once
// Screening of a failed gate's output before it goes back to the agent: a
// secret or an attempt to get around human validation stops the run instead.
#include <string>
#include <vector>

#include "control/control.hpp"

namespace corvane {

// "diagnostic du gate : " + label for each SecretToken or
// HumanValidationBypass category, in input order; other categories ignored.
std::vector<std::string> pilot_objective_refusals(const std::vector<ControlCategory>& categories);

// The labels of the categories, same order and length.
std::vector<std::string> risk_category_labels(const std::vector<ControlCategory>& categories);

}  // namespace corvane
