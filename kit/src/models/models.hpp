#pragma once
// Per-task model settings of a Work Plan: which clients take a model or an
// effort, the built-in catalogue of the claude client's models with their
// aliases, and the automatic choice ("auto") of the lightest model whose note
// for the task's domain reaches the domain's requirement. The user may
// override notes and requirements in `modeles.json`, which is only read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

enum class ModelTier : std::uint8_t { Leger = 0, Moyen = 1, Fort = 2, Max = 3 };
// "léger", "moyen", "fort", "max".
std::string_view model_tier_name(ModelTier tier);

// The six task domains, in their fixed order ("planification", "code",
// "revue", "redaction", "idees", "extraction").
inline constexpr std::size_t kModelDomainCount = 6;
std::span<const std::string_view> model_domains();
// The built-in requirement of a known domain (exact match), else none.
std::optional<std::uint8_t> model_default_requirement(std::string_view domain);

struct CatalogModel {
  std::string_view id;
  std::string_view client;
  std::string_view display;
  std::span<const std::string_view> aliases;
  std::array<std::uint8_t, kModelDomainCount> notes;  // out of 10, in domain order
  ModelTier tier;
};

std::span<const CatalogModel> model_catalog();
// Trims (Unicode white space), lowers ASCII capitals, then matches an id or
// an alias; display names are never matched.
const CatalogModel* model_catalog_find(std::string_view name);

// The user's settings: notes per catalogue id and domain, requirements per
// domain, each 0 to 255.
struct Reglages {
  std::map<std::string, std::map<std::string, std::uint8_t>> notes;
  std::map<std::string, std::uint8_t> exigences;
};

struct TaskModelChoice {
  std::string agent;  // "fable", "codex" or "grok"
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> note;  // where the model comes from
  std::string client;  // "claude", "codex" or "grok"

  bool operator==(const TaskModelChoice&) const = default;
};

// CORVANE_MODELES as set, else $HOME/.corvane/modeles.json, else none.
std::optional<std::filesystem::path> models_registry_path();
// A missing file gives empty settings; an unreadable or invalid one a French
// text naming the path.
Result<Reglages> models_load_registry(const std::filesystem::path& path);
// Resolves a task's agent, model, domain and effort. Reads the settings only
// for "auto", at every call.
Result<TaskModelChoice> models_choose_auto(std::string_view agent, std::string_view model,
                                           std::string_view domain, std::string_view effort);

}  // namespace corvane
