#include "projects/validate.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "control/credentials.hpp"
#include "pilot/gate/gate.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKinds[] = {"app", "site", "rust", "other", "research"};

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows rules: a share or device path ("\\x", "//x") or a drive root ("C:\").
bool windows_absolute(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool secret_path(std::string_view path) {
  const std::string l = ascii_lower(path);
  return l == ".env" || l.starts_with(".env.") || l.find("credentials") != std::string::npos ||
         l.find("secrets") != std::string::npos || l.ends_with(".pem") || l.ends_with(".key");
}

}  // namespace

Result<void> project_identifier_check(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 80;
  for (char c : text) {
    if (!(is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) ok = false;
  }
  if (!ok) return fail(fmt::format("identifiant invalide : {}", text));
  return {};
}

Result<void> project_allowed_path_check(std::string_view path) {
  // Root-relative ("/src") and drive-relative ("C:src") forms are refused
  // too: joined to the project folder they would not stay inside it.
  const bool refused = path.empty() || is_separator(path[0]) ||
                       (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') ||
                       has_parent_component(path);
  if (refused) return fail(fmt::format("chemin autorisé invalide : {}", path));
  return {};
}

bool text_has_secret_marker(std::string_view text) {
  return control_names_credential(text, CredentialWords::Profile) || control_holds_credential(text);
}

namespace {

// The rules in their order; the local folder's existence is looked at only
// with `check_folder`.
Result<void> validate(const ProjectProfile& p, bool check_folder) {
  if (auto ok = project_identifier_check(p.id); !ok) return ok;

  if (text_trim_ws(p.name).empty()) return fail("nom de projet vide");

  bool kind_ok = false;
  for (auto kind : kKinds) kind_ok = kind_ok || p.kind == kind;
  if (!kind_ok) return fail("type de projet invalide");

  const bool absolute = windows_absolute(p.local_path) || p.local_path.starts_with('/');
  if (!absolute || (check_folder && !project_local_folder_exists(p))) {
    return fail("le chemin local doit désigner un dossier absolu existant");
  }

  if (p.remote_alias.find_first_of("/:@\\") != std::string::npos) {
    return fail("l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant");
  }
  if (!p.remote_alias.empty() && is_ip_address(p.remote_alias)) {
    return fail("une fiche stocke un alias SSH logique, jamais une adresse IP");
  }

  if (p.remote_path.find_first_of(std::string_view("\n\0", 2)) != std::string::npos ||
      (!p.remote_path.empty() && p.remote_path[0] != '/')) {
    return fail("chemin distant invalide");
  }

  for (const auto& path : p.allowed_paths) {
    if (auto ok = project_allowed_path_check(path); !ok) return ok;
    if (secret_path(path)) return fail(fmt::format("chemin secret interdit dans le périmètre : {}", path));
  }

  for (const auto& gate : p.gates) {
    if (auto ok = pilot_validate_gate_command(gate); !ok) return ok;
  }

  for (const auto& agent : p.preferred_agents) {
    if (auto ok = project_identifier_check(agent); !ok) return ok;
  }

  bool secret = text_has_secret_marker(p.name) || text_has_secret_marker(p.repository) ||
                text_has_secret_marker(p.remote_alias) || text_has_secret_marker(p.remote_path) ||
                text_has_secret_marker(p.notes);
  for (const auto& path : p.allowed_paths) secret = secret || text_has_secret_marker(path);
  for (const auto& gate : p.gates) secret = secret || text_has_secret_marker(gate);
  if (secret) return fail("une fiche projet ne peut pas contenir de secret ou de jeton");
  return {};
}

}  // namespace

Result<void> project_validate(const ProjectProfile& p) { return validate(p, true); }

Result<void> project_validate_fields(const ProjectProfile& p) { return validate(p, false); }

bool project_local_folder_exists(const ProjectProfile& p) { return project_local_folder_stamp(p).has_value(); }

std::string project_local_folder_path(const ProjectProfile& p) {
  return p.local_path.starts_with('/') ? wsl_path_to_windows(p.local_path) : p.local_path;
}

std::optional<FileStamp> project_local_folder_stamp(const ProjectProfile& p) {
  const std::string folder = project_local_folder_path(p);
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FileStamp::of(st);
}

}  // namespace corvane
