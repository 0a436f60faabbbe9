#pragma once
// The built-in agent catalog: the one fixed list of agents the program knows.
// Every place that accepts an agent id checks it here and reads its kind.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class AgentKind {
  Cloud,      // an official vendor client driven by the program
  Local,      // a model served by Ollama on the user's machine
  GpuWorker,  // never a participant of a consultation
};

// "Cloud", "Local" or "GpuWorker".
std::string_view agent_kind_name(AgentKind kind);

struct CatalogAgent {
  std::string id;       // lowercase ASCII, unique
  std::string display;  // name shown to the user
  AgentKind kind = AgentKind::Cloud;
  std::optional<std::string> model;  // Ollama tag, Local entries only

  bool operator==(const CatalogAgent&) const = default;
};

// Local models and the GPU worker cost nothing; cloud agents are paid plans.
inline bool agent_is_free(const CatalogAgent& agent) { return agent.kind != AgentKind::Cloud; }

// The eight agents in their fixed order (fable, grok, codex, kimi, qwen, phi,
// mistral, cuda). The list belongs to the caller.
std::vector<CatalogAgent> agent_catalog();

// Exact, byte-for-byte lookup: no trimming, no case folding. Callers that take
// user input normalise it first.
std::optional<CatalogAgent> agent_catalog_find(std::string_view id);

}  // namespace corvane
