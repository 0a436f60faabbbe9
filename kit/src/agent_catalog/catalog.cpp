/*
 * Keeps the agents in a compile-time table and hands out copies of its rows, either the whole list
 * in table order or one row by id. The rows are views of string literals; each copy owns its
 * strings, so callers may change or keep it without touching the table.
 */
#include "agent_catalog/catalog.hpp"

#include <array>

namespace corvane {
namespace {

struct Entry {
  std::string_view id;
  std::string_view display;
  AgentKind kind;
  std::string_view model;  // empty: none
};

// The order is part of the contract: probes, default teams and the roster walk it.
constexpr std::array<Entry, 8> kCatalog{{
    {"fable", "Claude Code", AgentKind::Cloud, ""},
    {"grok", "Grok (xAI)", AgentKind::Cloud, ""},
    {"codex", "Codex (OpenAI)", AgentKind::Cloud, ""},
    {"kimi", "Kimi (Moonshot)", AgentKind::Cloud, ""},
    {"qwen", "Qwen 2.5", AgentKind::Local, "qwen2.5:latest"},
    {"phi", "Phi-4", AgentKind::Local, "phi4:14b"},
    {"mistral", "Mistral-Nemo", AgentKind::Local, "mistral-nemo:12b"},
    {"cuda", "Worker CUDA/GPU", AgentKind::GpuWorker, ""},
}};

CatalogAgent to_agent(const Entry& e) {
  CatalogAgent agent{std::string(e.id), std::string(e.display), e.kind, std::nullopt};
  // An empty model in the table becomes an absent one, so callers test for presence and never meet
  // an empty tag.
  if (!e.model.empty()) agent.model = std::string(e.model);
  return agent;
}

}  // namespace

std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Cloud: return "Cloud";
    case AgentKind::Local: return "Local";
    case AgentKind::GpuWorker: return "GpuWorker";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "Cloud";
}

std::vector<CatalogAgent> agent_catalog() {
  std::vector<CatalogAgent> out;
  out.reserve(kCatalog.size());
  for (const auto& e : kCatalog) out.push_back(to_agent(e));
  return out;
}

std::optional<CatalogAgent> agent_catalog_find(std::string_view id) {
  for (const auto& e : kCatalog) {
    if (e.id == id) return to_agent(e);
  }
  // An unknown or empty id ends here, since no row has an empty id.
  return std::nullopt;
}

}  // namespace corvane
