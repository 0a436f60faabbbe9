#pragma once
// Preparation is the only way an Operator request comes into being: the
// project, intent, task, firewall, team, eligibility, consultant and public
// handoff are checked without any lock, then the queue files the request
// under the Operator request locks (deduplication, at most 20 open requests,
// a revoke token handed out once, the purge of old closed requests).
// Nothing runs and nothing is approved here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/inventory.hpp"
#include "operator/request.hpp"

namespace corvane {

inline constexpr std::size_t kOperatorOpenRequestsMax = 20;
inline constexpr std::uint64_t kOperatorTtlMin = 60;
inline constexpr std::uint64_t kOperatorTtlMax = 900;
inline constexpr std::size_t kOperatorRequestsKept = 200;

struct OperatorRequestSubmission {
  std::string dedupe_sha256;
  std::string project_id;
  std::string task;
  std::string task_sha256;
  std::vector<std::string> team;
  std::optional<HermesOperatorConsultant> hermes_consultant;
  std::optional<PublicHandoffBinding> public_handoff;
  std::uint64_t now = 0;  // read once by the preparation
  std::string intent;
  std::uint64_t ttl_secs = kOperatorTtlMin;  // already clamped
};

struct PreparedOperatorRequest {
  OperatorRequest request;
  std::optional<std::string> revoke_token;  // "rv" + 64 hex; only for a new request
  bool deduplicated = false;
};

Result<PreparedOperatorRequest> operator_request_prepare(
    const std::filesystem::path& home, std::string_view project_id, std::string_view task,
    const std::vector<std::string>& agents, std::string_view intent, std::uint64_t ttl_secs,
    const std::optional<HermesOperatorConsultant>& hermes_consultant,
    const std::optional<PublicHandoffBinding>& public_handoff, const OperatorAgentInventory& inventory);

Result<PreparedOperatorRequest> operator_request_enqueue(const std::filesystem::path& home,
                                                         const OperatorRequestSubmission& submission);

}  // namespace corvane
