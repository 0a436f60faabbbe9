/*
 * Takes an Operator request from stored to claimed in one call, each step relying on the one
 * before it. The id and hash of the same request go to both lane calls, so the claim is for
 * exactly what was armed.
 */
#pragma once
// Test-only: an Operator request stored, armed through the native dialog
// (answered by the test) and claimed against a given inventory.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "operator/inventory.hpp"
#include "operator/transitions.hpp"
#include "operator_lane/operator_lane.hpp"
#include "test_support/scripted_dialogs.hpp"

namespace corvane::testing {

inline void claim_through_dialogs(const std::filesystem::path& home, const OperatorRequest& r,
                                  std::vector<OperatorInventoryRow> rows) {
  ScopedDialogs dialogs;
  if (auto stored = operator_request_store(home, r); !stored) throw std::runtime_error("demande : " + stored.error());
  // Queued before the enable call, which asks its dialog while it runs; the scripted yes must
  // already be there.
  dialogs.dialogs->push(true);
  auto armed = operator_lane_enable(home, r.request_id, r.request_sha256);
  EXPECT_TRUE(armed) << (armed ? "" : armed.error());
  auto claimed = operator_lane_claim(home, r.request_id, r.request_sha256, lane_system_clock(),
                                     [rows = std::move(rows)](const std::filesystem::path&) {
                                       // The path is ignored and `rows` is copied, so each call of
                                       // this provider gives the same inventory.
                                       OperatorAgentInventory inv;
                                       inv.tmux_available = true;
                                       inv.rows = rows;
                                       return inv;
                                     });
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
}

}  // namespace corvane::testing
