/*
 * Checks a folder or plan-file text typed by the user, with one shared test behind both refusals,
 * and turns an accepted project text into a canonical folder.
 */
#include "platform/user_folder.hpp"

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> relative_refusal(std::string_view text, std::string_view what) {
  const std::string trimmed = text_trim_ws(text);
  // Empty text passes here because it is not relative; user_project_folder then reports it with a
  // message of its own.
  if (trimmed.empty() || fs::path(wsl_path_to_windows(trimmed)).is_absolute()) return std::nullopt;
  return fmt::format("chemin absolu requis pour {} : « {} » est un chemin relatif (il doit commencer par /)", what,
                     trimmed);
}

}  // namespace

std::optional<std::string> user_folder_relative_refusal(std::string_view text) {
  return relative_refusal(text, "le projet");
}

std::optional<std::string> user_plan_file_relative_refusal(std::string_view text) {
  return relative_refusal(text, "le fichier du plan");
}

Result<fs::path> user_project_folder(std::string_view text) {
  if (auto refusal = user_folder_relative_refusal(text)) return std::unexpected(std::move(*refusal));
  const std::string trimmed = text_trim_ws(text);
  if (trimmed.empty()) return std::unexpected(std::string("projet introuvable : aucun dossier indiqué"));
  std::error_code ec;
  fs::path folder = fs::canonical(wsl_path_to_windows(trimmed), ec);
  // An existing plain file leaves `ec` clear while is_directory returns false, so the error is set
  // by hand; otherwise the file would be returned as a folder.
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected("projet introuvable : " + system_error_text(ec));
  return folder;
}

}  // namespace corvane
