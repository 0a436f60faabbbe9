#pragma once
// The Work Plan a build writes for itself: who implements, reviews and
// validates, the hand-off files between them, the plan text line by line,
// and the write that never replaces an existing file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "workplan/workplan.hpp"

namespace corvane {

inline constexpr std::string_view kBuildNoReviewer =
    "construction refusée : raccorde une seconde session forfait pour une relecture indépendante";
inline constexpr std::string_view kBuildPlanNotTranscribable =
    "plan de construction invalide : gate ou chemin autorisé non transcriptible dans le Work Plan";

// Agent (trimmed, ASCII-lowercased) -> session target (trimmed).
using BoundSessions = std::map<std::string, std::string>;

struct BuildRoles {
  std::string builder;
  std::string reviewer;
  std::optional<std::string> validator;  // none: the plan has no validation task
};

// The four files of one build, relative to the project folder.
struct BuildHandoffNames {
  std::string spec;
  std::string implemented;
  std::string review;
  std::string validated;
};
BuildHandoffNames build_handoff_names(std::uint64_t n);

std::string build_pick_builder(const BoundSessions& bound);
std::optional<std::string> build_pick_reviewer(const BoundSessions& bound, std::string_view builder);
Result<std::string> build_require_reviewer(const std::optional<std::string>& reviewer);
std::optional<std::string> build_pick_validator(const BoundSessions& bound, std::string_view builder,
                                                std::string_view reviewer);
std::vector<std::string> build_fallback_agents(const BoundSessions& bound, std::string_view agent);
// Builder, then the reviewer (or its refusal), then the optional validator.
Result<BuildRoles> build_pick_roles(const BoundSessions& bound);

// One line: NUL, CR and LF become blanks, double quotes single quotes, then
// the words joined by single blanks.
std::string plan_text_single_line(std::string_view text);
// ["a", "b"] with each element single-line; "[]" when empty.
std::string plan_text_string_array(const std::vector<std::string>& items);

std::string build_plan_text(std::string_view mission, const std::vector<std::string>& allowed_paths,
                            const std::vector<std::string>& gates, const BuildRoles& roles,
                            const BuildHandoffNames& names, const BoundSessions& bound);

// The Work Plan reader has no escapes and splits lists at every comma, so a
// gate or path may come back other than written: true only when every list
// of `parsed` holds exactly the rendered entries the generator wrote.
bool build_plan_lists_survive(const WorkPlan& parsed, const std::vector<std::string>& allowed_paths,
                              const std::vector<std::string>& gates, const BuildRoles& roles,
                              const BuildHandoffNames& names);

// Creates `path` holding `content`; anything already there (a dangling link
// included) is refused and left untouched.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace corvane
