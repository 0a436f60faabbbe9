#pragma once
// The GTK side of the desktop shell (the window, native dialogs) lives in the
// module libcorvane_gtk.so beside the executable and is loaded on first need:
// the headless and loopback front ends never pay for GTK and WebKit unless a
// dialog has to be shown on a display.
#include <memory>
#include <string>

#include "lib/app.hpp"
#include "lib/native_dialogs.hpp"
#include "platform/error.hpp"

namespace corvane {

struct WindowOptions {
  // Test programs only: a script injected after the page API, and dialogs
  // in place of GTK's.
  std::string extra_user_script;
  std::shared_ptr<NativeDialogs> dialogs;
};

// What the module exports, through `corvane_gtk_shell_v1()`.
struct GtkShell {
  // Runs the window until "main" closes; the exit status.
  int (*app_run)(const AppContext& context, const WindowOptions& options);
  // GTK dialogs, shown on the module's GTK thread.
  std::shared_ptr<NativeDialogs> (*make_dialogs)();
};

// Loads the module once; the French reason when it cannot.
Result<const GtkShell*> gtk_shell();

// Dialogs for the loopback and headless front ends: GTK dialogs when a
// display is present (the module is loaded at the first dialog), otherwise
// the refusal text.
std::shared_ptr<NativeDialogs> make_display_dialogs();

}  // namespace corvane
