#pragma once
// The rules a project profile must satisfy: no path that leaves the project,
// nothing that looks like a credential, a logical SSH alias rather than an
// address or a login.
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/file_stamp.hpp"
#include "projects/project.hpp"

namespace corvane {

// The French text of the first broken rule. Reads the file system once, to
// see that the local folder exists.
Result<void> project_validate(const ProjectProfile& profile);
// Every rule of project_validate but the local folder's existence: a function
// of the fields alone. A profile is valid exactly when this passes and
// project_local_folder_exists holds.
Result<void> project_validate_fields(const ProjectProfile& profile);
// Whether the local path names an existing folder now.
bool project_local_folder_exists(const ProjectProfile& profile);
// The folder the local path names, as the looks here see it.
std::string project_local_folder_path(const ProjectProfile& profile);
// The same look, giving the folder's stamp (links followed) when it is one.
std::optional<FileStamp> project_local_folder_stamp(const ProjectProfile& profile);
// 1 to 80 bytes of ASCII letters, digits, ".", "_" or "-";
// else "identifiant invalide : {text}".
Result<void> project_identifier_check(std::string_view text);
// A relative path that stays inside the project: refused when empty, when it
// begins with "/" or "\", with a drive prefix ("C:"), or holds a ".."
// component; the text is "chemin autorisé invalide : {path}".
Result<void> project_allowed_path_check(std::string_view path);
// A credential of the shared table (control/credentials.hpp), or one of its
// profile words ("api_key", "apikey", "bearer ", "private key", "password=",
// in any ASCII case) at the start of a word.
bool text_has_secret_marker(std::string_view text);

}  // namespace corvane
