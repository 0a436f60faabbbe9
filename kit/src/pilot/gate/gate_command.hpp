#pragma once
// The delivery gate command "corvane-delivery <id>": a pilot run names a
// delivery's browser checks as its gate. It lives with the gate filter, which
// must recognise it, below the delivery workspace that builds on the pilot.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::string_view kDeliveryGatePrefix = "corvane-delivery ";

// The delivery id (64 lower-case hexadecimal digits) of an exact gate command,
// or a "DELIVERY-GATE: " text. Does not check that the delivery exists.
inline Result<std::string> delivery_parse_gate_command(std::string_view command) {
  if (!command.starts_with(kDeliveryGatePrefix)) {
    return std::unexpected(std::string("DELIVERY-GATE: commande inconnue"));
  }
  const std::string_view id = command.substr(kDeliveryGatePrefix.size());
  if (id.size() != 64) return std::unexpected(std::string("DELIVERY-GATE: identifiant invalide"));
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::unexpected(std::string("DELIVERY-GATE: identifiant invalide"));
    }
  }
  return std::string(id);
}

}  // namespace corvane
