#pragma once
// The two Hermes documents: whether the local agent command is installed
// and passes the version and configuration audit, and whether it serves
// the read-only consultation over its protocol (that one cached for 30 s,
// since it starts the agent).
#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kMcpHermesStatusSchema = "corvane.mcp.hermes-status.v0";
inline constexpr std::string_view kMcpHermesAcpStatusSchema = "corvane.mcp.hermes-acp-status.v1";
inline constexpr std::size_t kMcpHermesVersionChars = 120;
inline constexpr std::size_t kMcpHermesAcpTextChars = 80;
// A cached protocol document younger than this is served again.
inline constexpr std::chrono::seconds kMcpHermesAcpCacheAge{30};

// Runs the version command, and the audit once the command is found.
Json mcp_hermes_status_document(const std::filesystem::path& home);
// One protocol inspection, built afresh.
Json mcp_hermes_acp_status_document();
// The last document while younger than 30 s; the lock is held during a
// build so that concurrent callers wait for one inspection.
Json mcp_hermes_acp_status_cached();
// Makes the cache unusable, as a holder that failed would.
void mcp_poison_hermes_acp_cache_for_tests();

}  // namespace corvane
