/*
 * Loads the GTK module from beside the executable and offers its dialogs to front ends that have
 * no window. A DisplayDialogs object costs nothing until its first dialog: each of its methods
 * goes through target(), which checks for a display once, loads the module through gtk_shell() and
 * keeps the dialogs it makes. A failure is kept as well, and later calls return the same text.
 */
#include "shell/gtk_shell.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/error_text.hpp"

namespace corvane {
namespace {

constexpr const char* kModuleName = "libcorvane_gtk.so";

Result<const GtkShell*> load_module() {
  std::error_code ec;
  // The link gives the executable's real path, so starting it through a symlink still finds the
  // module.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("module graphique introuvable : " + system_error_text(ec));
  const auto path = exe.parent_path() / kModuleName;
  // RTLD_NOW makes an unresolved symbol fail here, with a reason to show, and not later in the
  // middle of a call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected("module graphique indisponible : " + std::string(why ? why : path.string()));
  }
  using Entry = const GtkShell* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvane_gtk_shell_v1"));
  if (!entry) return std::unexpected("module graphique invalide : " + path.string());
  // The table lives inside the module, so the handle is never closed.
  return entry();
}

class DisplayDialogs final : public NativeDialogs {
 public:
  Result<bool> confirm(const ConfirmDialog& d) override {
    auto t = target();
    if (!t) return std::unexpected(t.error());
    return (*t)->confirm(d);
  }
  Result<std::optional<std::filesystem::path>> choose_folder(const FolderDialog& d) override {
    auto t = target();
    if (!t) return std::unexpected(t.error());
    return (*t)->choose_folder(d);
  }
  Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& d) override {
    auto t = target();
    if (!t) return std::unexpected(t.error());
    return (*t)->save_file(d);
  }

 private:
  Result<NativeDialogs*> target() {
    std::call_once(once_, [this] {
      // With neither variable set, the module is not even loaded.
      if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        error_ = std::string(kNoDisplayDialogText);
        return;
      }
      auto shell = gtk_shell();
      if (!shell) {
        error_ = kNoDisplayDialogText;
        error_ += " (";
        error_ += shell.error();
        error_ += ")";
        return;
      }
      inner_ = (*shell)->make_dialogs();
    });
    if (!inner_) return std::unexpected(error_);
    return inner_.get();
  }

  std::once_flag once_;
  std::shared_ptr<NativeDialogs> inner_;
  std::string error_;
};

}  // namespace

Result<const GtkShell*> gtk_shell() {
  // Initialised once even when threads race; a failed load is not tried again.
  static const Result<const GtkShell*> loaded = load_module();
  return loaded;
}

std::shared_ptr<NativeDialogs> make_display_dialogs() { return std::make_shared<DisplayDialogs>(); }

}  // namespace corvane
