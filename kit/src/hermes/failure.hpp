#pragma once
// The error of every Hermes operation: a fixed French message and its class.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane {

enum class HermesState : std::uint8_t {
  ready, busy, approval_dialog, quota_dialog, authentication, timeout, cancelled, unknown,
};

// The label under which the diagnostic documents show a state ("quota_dialog").
std::string_view hermes_state_label(HermesState state);

struct HermesFailure {
  std::string message;
  HermesState state = HermesState::unknown;
  bool operator==(const HermesFailure&) const = default;
};

template <class T>
using HermesResult = std::expected<T, HermesFailure>;

inline std::unexpected<HermesFailure> hermes_fail(std::string message,
                                                  HermesState state = HermesState::unknown) {
  return std::unexpected(HermesFailure{std::move(message), state});
}

inline constexpr std::string_view kHermesNotDetected =
    "Hermes Agent non détecté ; commande hermes absente";

}  // namespace corvane
