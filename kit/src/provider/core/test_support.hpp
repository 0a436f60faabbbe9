#pragma once
// The lot the contribution tests hand to an agent: the second of three.
#include "runner/core/work_lots.hpp"

namespace corvane::testing {

inline WorkAssignment core_lot(bool solo = false) {
  return {.agent = "fable", .role = "cœur fonctionnel", .scope = "la logique du jeu",
          .deliverable = "le module de jeu", .ordinal = 2, .total = 3, .solo = solo};
}

}  // namespace corvane::testing
