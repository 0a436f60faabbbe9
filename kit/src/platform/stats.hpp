#pragma once
// Small statistics shared by the usage ranking and the arena report.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace corvane {

// Wilson score interval at 95 % (z = 1.96) for `successes` out of `trials`,
// as fractions clamped to [0, 1]; {0, 0} for no trial.
inline std::pair<double, double> wilson_interval(std::uint32_t successes, std::uint32_t trials) {
  if (trials == 0) return {0.0, 0.0};
  constexpr double z = 1.96;
  constexpr double z2 = z * z;
  const double n = trials;
  const double p = successes / n;
  const double d = 1.0 + z2 / n;
  const double c = (p + z2 / (2.0 * n)) / d;
  const double m = z * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / d;
  return {std::clamp(c - m, 0.0, 1.0), std::clamp(c + m, 0.0, 1.0)};
}

}  // namespace corvane
