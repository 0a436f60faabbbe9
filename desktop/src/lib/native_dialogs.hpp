#pragma once
// Native dialogs, owned by the native process and never by the page. A body
// opens one from the thread that runs its command; the call blocks that
// thread until the user answers. The desktop window shows GTK dialogs; the
// loopback and headless front ends show the same dialogs when a display is
// present, and otherwise every dialog is refused with a French text.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// A message box with a warning icon and two buttons.
struct ConfirmDialog {
  std::string title;
  std::string text;
  std::string accept_label;  // "Construire"
  std::string refuse_label;  // "Annuler"
};

struct FolderDialog {
  std::string title;
};

struct SaveDialog {
  std::string title;
  std::string proposed_name;              // "changes.patch"
  std::string filter_name;                // "Patch Git"
  std::vector<std::string> extensions;    // {"patch"}
};

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // true when the user accepted, false when refused or closed.
  virtual Result<bool> confirm(const ConfirmDialog& dialog) = 0;
  // The chosen folder, or nullopt when cancelled.
  virtual Result<std::optional<std::filesystem::path>> choose_folder(const FolderDialog& dialog) = 0;
  // The chosen file, or nullopt when cancelled.
  virtual Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& dialog) = 0;
};

// The provider installed by the running front end; without one, every dialog
// is refused ("boîte de dialogue native indisponible : aucun affichage").
NativeDialogs& native_dialogs();
void set_native_dialogs(std::shared_ptr<NativeDialogs> dialogs);

inline constexpr std::string_view kNoDisplayDialogText =
    "boîte de dialogue native indisponible : aucun affichage graphique";

}  // namespace corvane
