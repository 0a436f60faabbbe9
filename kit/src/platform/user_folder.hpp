#pragma once
// A project folder or a plan file the user typed. The server's working
// folder means nothing to the user, so a relative text is refused rather
// than resolved against it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

// The French refusal of a non-empty folder text that is not an absolute
// path; nothing for an absolute or an empty text.
std::optional<std::string> user_folder_relative_refusal(std::string_view text);
// The same refusal, naming the Work Plan file instead of the project.
std::optional<std::string> user_plan_file_relative_refusal(std::string_view text);
// The trimmed text, translated to the host's form, refused when relative,
// then the canonical path of an existing folder; otherwise "projet
// introuvable : " and the reason in French.
Result<std::filesystem::path> user_project_folder(std::string_view text);

}  // namespace corvane
