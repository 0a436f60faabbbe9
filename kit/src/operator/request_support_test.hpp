#pragma once
// Hand-built Operator requests with correct fingerprints, for the record,
// queue and transition tests.
#include <string>

#include "operator/request.hpp"
#include "platform/clock.hpp"

namespace corvane::testing {

// A pending "consult_only" request of project "app" for fable and qwen,
// created at `created_at` and open 600 s.
inline OperatorRequest pending_request(std::string id, std::string task = "Relire la page d'accueil du site",
                                       std::uint64_t created_at = 1'800'000'000) {
  OperatorRequest r;
  r.schema = std::string(kOperatorRequestSchema);
  r.request_id = std::move(id);
  r.project_id = "app";
  r.intent = "consult_only";
  r.task = std::move(task);
  r.task_sha256 = sha256_hex(r.task);
  r.selected_agents = {"fable", "qwen"};
  r.created_at = created_at;
  r.updated_at = created_at;
  r.expires_at = created_at + 600;
  r.status = "pending";
  r.revoke_token_sha256 = sha256_hex("rv-token");
  r.dedupe_sha256 = operator_dedupe_fingerprint(r.project_id, r.intent, r.task_sha256, r.selected_agents,
                                                r.hermes_consultant, r.public_handoff);
  r.request_sha256 = operator_request_fingerprint(r);
  return r;
}

// The same record with its two fingerprints computed again.
inline OperatorRequest refingerprinted(OperatorRequest r) {
  r.task_sha256 = sha256_hex(r.task);
  r.dedupe_sha256 = operator_dedupe_fingerprint(r.project_id, r.intent, r.task_sha256, r.selected_agents,
                                                r.hermes_consultant, r.public_handoff);
  r.request_sha256 = operator_request_fingerprint(r);
  return r;
}

// The same record carrying a valid public handoff of workflow
// "review_artifact" (for a "consult_only" request), fingerprints redone.
inline OperatorRequest with_binding(OperatorRequest r) {
  PublicHandoffBinding b;
  b.schema = std::string(kPublicHandoffSchema);
  b.source_schema = std::string(kPublicHandoffSourceSchema);
  b.public_contract_version = std::string(kPublicHandoffContractVersion);
  b.public_plan_sha256 = sha256_hex("plan");
  b.handoff_id = "handoff-" + b.public_plan_sha256.substr(0, 24);
  b.workflow = "review_artifact";
  b.objective_sha256 = sha256_hex(r.task);
  b.target_sha256 = sha256_hex("cible");
  b.expires_at = "2026-08-15T10:30:00.000Z";
  b.local_revalidation_completed = b.local_plan_rebuilt = true;
  r.public_handoff = b;
  return refingerprinted(std::move(r));
}

}  // namespace corvane::testing
