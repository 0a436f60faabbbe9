// The page commands of the Operator lane.
#include "lib/command_registry.hpp"
#include "operator_lane/operator_lane.hpp"
#include "platform/home.hpp"

namespace corvane {
namespace {

// Turns an answer of the lane into the page's answer. A failure passes through with its text
// unchanged; on success the type of the value picks the to_json overload, so a request summary and
// a lane state share this one helper.
template <class T>
Result<Json> as_json(Result<T> value) {
  if (!value) return std::unexpected(value.error());
  return to_json(*value);
}

// Runs `fn(home)` on the prepared state home, its answer as JSON.
template <class F>
Result<Json> on_home(F&& fn) {
  // The home is prepared again for each command. When that fails, the error returns before `fn`
  // runs, so neither the lane nor the request queue is touched.
  auto home = state_home_prepared();
  if (!home) return std::unexpected(home.error());
  return as_json(fn(*home));
}

}  // namespace

void register_operator_lane_commands(CommandRegistry& registry) {
  // These bodies leave out the clock and inventory parameters, so commands from the page run on
  // lane_system_clock and operator_agent_inventory; tests that call the lane functions directly
  // pass their own.
  registry.set_body("operator_lane_status",
                    [](const CommandArgs&) { return on_home([](const auto& h) { return oplane_expire_active(h); }); });
  registry.set_body("operator_lane_disable", [](const CommandArgs&) {
    return on_home([](const auto& h) { return operator_lane_disable(h); });
  });
  // The inner lambda borrows `a` by reference. That holds because on_home calls it before
  // returning; keeping it for later, or running it on another thread, would leave the reference
  // dangling.
  registry.set_body("operator_lane_enable", [](const CommandArgs& a) {
    return on_home([&](const auto& h) { return operator_lane_enable(h, a.text("requestId"), a.text("requestSha256")); });
  });
  registry.set_body("operator_lane_claim", [](const CommandArgs& a) {
    return on_home([&](const auto& h) { return operator_lane_claim(h, a.text("requestId"), a.text("requestSha256")); });
  });
  registry.set_body("operator_lane_mark_claim_blocked", [](const CommandArgs& a) {
    return on_home([&](const auto& h) {
      return operator_lane_mark_claim_blocked(h, a.text("requestId"), a.text("requestSha256"), a.text("reason"));
    });
  });
  registry.set_body("operator_lane_decline", [](const CommandArgs& a) {
    return on_home([&](const auto& h) {
      return operator_lane_decline(h, a.text("requestId"), a.text("requestSha256"), a.text("reason"));
    });
  });
  registry.set_body("operator_lane_mark_consulted", [](const CommandArgs& a) {
    return on_home([&](const auto& h) {
      return operator_lane_mark_consulted(h, a.text("requestId"), a.text("requestSha256"), a.text("consultationId"),
                                          a.text("teamSha256"));
    });
  });
  registry.set_body("operator_lane_mark_failed", [](const CommandArgs& a) {
    return on_home([&](const auto& h) {
      return operator_lane_mark_failed(h, a.text("requestId"), a.text("requestSha256"), a.text("reason"));
    });
  });
  registry.set_body("operator_lane_abort_active", [](const CommandArgs&) {
    return on_home([](const auto& h) { return operator_lane_abort_active(h); });
  });
}

}  // namespace corvane
