#pragma once
// A delivery's copy is written by its own mission only: every command that
// starts work in a project folder asks here first, before it writes
// anything. The page's workshop chooser follows the same rule.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryCopyRefused =
    "copie de livraison protégée : seule la mission de cette livraison peut y travailler";

// The Operator request a piece of work runs for, as its own binding proved it.
struct WorkMission {
  std::string request_id;
  std::string request_sha256;
};

// Refuses `folder` when a delivery's folder holds it (or it is the
// deliveries folder itself) and `mission` is not that delivery's own
// mission; any other folder passes.
Result<void> orch_check_delivery_copy(const std::filesystem::path& home, const std::filesystem::path& folder,
                                      const std::optional<WorkMission>& mission = std::nullopt);

}  // namespace corvane
