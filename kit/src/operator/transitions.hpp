#pragma once
// Every change of a filed Operator request: claim, decline, failure and
// sealing with the consultation's journey, plus the read-only resume of a
// claimed request. Each change names the request by id and `request_sha256`,
// reads and rewrites its file under the Operator request locks, stores the
// whole record only once it validates, and leaves one diagnostic event
// (written after the locks are released; its failure changes nothing).
//
// `now` (whole Unix seconds) is the current time unless the caller passes
// the one it already judged with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "operator/request.hpp"
#include "platform/clock.hpp"

namespace corvane {

// The firewall's refusal of a task, as the preparation words it; none for a
// task it lets through.
std::optional<std::string> operator_firewall_refusal(std::string_view task);

// "pending" to "claimed": the one-shot capability, consumed once and only
// until `expires_at` (inclusive). The stored task must still pass the
// firewall: a request file written by hand never met the preparation.
Result<OperatorRequest> operator_request_claim(const std::filesystem::path& home, std::string_view request_id,
                                               std::string_view request_sha256, std::uint64_t now = unix_now_secs());

// The claimed request, unchanged, for a caller that runs its interrupted
// consultation again. No lock, no write.
Result<OperatorRequest> operator_request_load_claimed(const std::filesystem::path& home,
                                                      std::string_view request_id, std::string_view request_sha256,
                                                      std::uint64_t now = unix_now_secs());

// "pending" or "claimed" to "declined", with the reason redacted; also after
// expiry.
Result<OperatorRequest> operator_request_decline(const std::filesystem::path& home, std::string_view request_id,
                                                 std::string_view request_sha256, std::string_view reason,
                                                 std::uint64_t now = unix_now_secs());

// "claimed" to "failed", with the reason redacted; also after expiry.
Result<OperatorRequest> operator_request_mark_failed(const std::filesystem::path& home,
                                                     std::string_view request_id, std::string_view request_sha256,
                                                     std::string_view reason, std::uint64_t now = unix_now_secs());

// "claimed" to "consulted", linked to the journey named `consultation_id`,
// which must be bound to this very request and ran with this team. Sealing
// again with the same journey changes nothing.
Result<OperatorRequest> operator_request_seal_consultation(const std::filesystem::path& home,
                                                           std::string_view request_id,
                                                           std::string_view request_sha256,
                                                           std::string_view consultation_id,
                                                           std::string_view team_sha256,
                                                           std::uint64_t now = unix_now_secs());
// The same, under the name the Operator lane uses.
Result<OperatorRequest> operator_request_mark_consulted(const std::filesystem::path& home,
                                                        std::string_view request_id,
                                                        std::string_view request_sha256,
                                                        std::string_view consultation_id,
                                                        std::string_view team_sha256,
                                                        std::uint64_t now = unix_now_secs());

}  // namespace corvane
